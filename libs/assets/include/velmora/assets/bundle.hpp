#pragma once
// Which of a device's catalogued files the settings application needs (its bundle files),
// in which order they are handled, and the catalogue's total bundle size.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/assets/catalogue.hpp"

namespace velmora::assets {

// The required names, in the order metadata, manifest, front render.
std::vector<std::string_view> required_files(std::span<const FileEntry> files);

// `preferred` when an entry bears it, else `fallback` when one does, else nothing.
std::optional<std::string_view> find_file_entry(std::span<const FileEntry> files,
                                                std::string_view preferred,
                                                std::string_view fallback);

// Walks one device's file list in catalogue order, yielding its bundle files.
class BundleFiles {
  public:
    explicit BundleFiles(std::span<const FileEntry> files);
    // The next bundle file, or null at the end.
    const FileEntry* next_bundle_file();

  private:
    bool is_bundle_file(const FileEntry& entry) const;
    std::span<const FileEntry> files_;
    std::vector<std::string_view> required_;
    std::size_t pos_ = 0;
};

// The listed sizes of every bundle file of every device (saturating).
std::uint64_t sync_total_bytes(const Index& index);

}  // namespace velmora::assets
