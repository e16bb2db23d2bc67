/*
 * Picks the entries of a device's file list that make up its bundle and adds up their sizes. The
 * list is first searched for a few fixed names to settle the required set; BundleFiles then walks
 * the list once and yields entries that are required or match the side and front patterns.
 * sync_total_bytes makes one such walk per device. The lists are borrowed and must outlive the
 * walker.
 */
#include "velmora/assets/bundle.hpp"

#include <algorithm>

namespace velmora::assets {
namespace {

bool has_name(std::span<const FileEntry> files, std::string_view name) {
    return std::any_of(files.begin(), files.end(),
                       [&](const FileEntry& f) { return f.name == name; });
}

// The final component's extension is "png" in any ASCII case. A component that starts with
// its only dot, or "..", has no extension.
bool has_png_extension(std::string_view name) {
    // Trailing separators and "." components do not make a component of their own.
    for (;;) {
        while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
        // "a.png/." loses its dot here and its slash on the next pass.
        if (name.size() >= 2 && name.ends_with("/.")) {
            name.remove_suffix(1);
            continue;
        }
        break;
    }
    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last == ".." || last == ".") return false;
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = last.substr(dot + 1);
    if (ext.size() != 3) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(ext[0]) == 'p' && lower(ext[1]) == 'n' && lower(ext[2]) == 'g';
}

}  // namespace

// The view returned is the caller's own argument, not the entry's name; required_files passes
// literals, so its views stay valid.
std::optional<std::string_view> find_file_entry(std::span<const FileEntry> files,
                                                std::string_view preferred,
                                                std::string_view fallback) {
    if (has_name(files, preferred)) return preferred;
    if (has_name(files, fallback)) return fallback;
    return std::nullopt;
}

// Each pair gives at most one name: with front_core.png and front.png both listed, only the first
// is required. A name that is not listed is left out without an error.
std::vector<std::string_view> required_files(std::span<const FileEntry> files) {
    std::vector<std::string_view> out;
    if (auto m = find_file_entry(files, "core_metadata.json", "metadata.json")) out.push_back(*m);
    if (has_name(files, "manifest.json")) out.push_back("manifest.json");
    if (auto f = find_file_entry(files, "front_core.png", "front.png")) out.push_back(*f);
    return out;
}

BundleFiles::BundleFiles(std::span<const FileEntry> files)
    : files_(files), required_(required_files(files)) {}

bool BundleFiles::is_bundle_file(const FileEntry& entry) const {
    const std::string_view name = entry.name;
    if (std::find(required_.begin(), required_.end(), name) != required_.end()) return true;
    if (name == "side.png" || name == "side_core.png") return true;
    return (name.starts_with("front_ext") || name.starts_with("side_ext")) &&
           has_png_extension(name);
}

// pos_ moves before the test, so no entry is seen twice and a finished walker keeps returning
// null.
const FileEntry* BundleFiles::next_bundle_file() {
    while (pos_ < files_.size()) {
        const FileEntry& entry = files_[pos_++];
        if (is_bundle_file(entry)) return &entry;
    }
    return nullptr;
}

std::uint64_t sync_total_bytes(const Index& index) {
    std::uint64_t total = 0;
    for (const auto& [depot, device] : index.devices) {
        BundleFiles bundle(device.files);
        while (const FileEntry* f = bundle.next_bundle_file()) {
            // Comparing with the room left keeps the sum from wrapping; it sticks at UINT64_MAX
            // instead.
            total = f->bytes > UINT64_MAX - total ? UINT64_MAX : total + f->bytes;
        }
    }
    return total;
}

}  // namespace velmora::assets
