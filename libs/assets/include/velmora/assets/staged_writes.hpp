#pragma once
// Files replaced together: each new content is written to a temporary name beside its target,
// and `commit` puts all of them in place with one flush round instead of one per file. After
// a crash at any point every target holds its old content or the whole new one.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/assets/error.hpp"
#include "velmora/assets/fs.hpp"

namespace velmora::assets {

class StagedWrites {
  public:
    StagedWrites() = default;
    ~StagedWrites();  // removes the temporary files of writes never committed
    StagedWrites(const StagedWrites&) = delete;
    StagedWrites& operator=(const StagedWrites&) = delete;

    // Writes `bytes` to a new temporary file beside `name` in the folder open as `folder`,
    // with the mode and owner of the regular file it will replace. The target is untouched
    // until `commit`. `shown` names the target in errors.
    std::expected<void, AssetError> stage(std::shared_ptr<const UniqueFd> folder,
                                          std::string_view name, std::string shown,
                                          std::string_view bytes);

    // Flushes every staged file to the drive, renames each over its target, then flushes
    // each folder once. Afterwards nothing is staged, whatever the outcome.
    std::expected<void, AssetError> commit();

    // True when a write to `name` in `folder` waits for the commit.
    bool holds(const UniqueFd* folder, std::string_view name) const;

    std::size_t size() const { return pending_.size(); }
    std::size_t bytes() const { return bytes_; }
    // When the oldest staged write was made; meaningful only while something is staged.
    std::chrono::steady_clock::time_point first_staged() const { return first_staged_; }

  private:
    struct Pending {
        std::shared_ptr<const UniqueFd> folder;
        UniqueFd file;
        std::string temp_name;
        std::string name;
        std::string shown;
    };
    void discard_all();

    std::vector<Pending> pending_;
    std::size_t bytes_ = 0;
    std::chrono::steady_clock::time_point first_staged_;
};

}  // namespace velmora::assets
