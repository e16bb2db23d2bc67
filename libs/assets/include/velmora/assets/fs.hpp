#pragma once
// File-system operations of the asset sync. Paths are byte strings; every one reaches the OS
// through `OsPath`, which refuses an interior NUL (c_str() would cut it short and name
// another file).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/assets/error.hpp"

namespace velmora::assets {

// Owns one file descriptor.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// A NUL-terminated copy of a path: on the stack below 1024 bytes, else on the heap.
class OsPath {
  public:
    static std::expected<OsPath, OsError> make(std::string_view path);  // EINVAL on a NUL
    const char* c_str() const { return heap_ ? heap_.get() : stack_; }

    OsPath(OsPath&& other) noexcept;
    OsPath(const OsPath&) = delete;
    OsPath& operator=(const OsPath&) = delete;
    OsPath& operator=(OsPath&&) = delete;

  private:
    OsPath() = default;
    static constexpr std::size_t kStack = 1024;
    char stack_[kStack];
    std::unique_ptr<char[]> heap_;
};

// Replaces `target` so that a reader finds the old content or the whole new content, never a
// part: a temporary file beside it, written, flushed, renamed over it, the folder flushed.
// The temporary file is removed on every failure before the rename.
std::expected<void, AssetError> write_atomic(std::string_view target, std::string_view bytes);

// `folder` joined with `component` when the component is one plain name (not empty, no '/',
// '\' or NUL, not "." or ".."); otherwise `UnsafeComponent` with `label`.
std::expected<std::string, AssetError> join_safe_component(std::string_view folder,
                                                           std::string_view component,
                                                           std::string_view label);

// Creates `path` and any missing parents (mode 0777 before the umask); an existing folder is
// success.
std::expected<void, OsError> create_dir_all(std::string_view path);

// Opens the folder at `path`, following links: where the destination lies is the caller's
// choice.
std::expected<UniqueFd, OsError> open_folder(std::string_view path);

// Opens the folder `name` inside the folder open as `dir_fd` without ever following a link.
// A missing folder is created (mode 0777 before the umask); a link, file or anything else at
// that name is removed and replaced by a folder, so nothing written below it can land
// outside `dir_fd`.
std::expected<UniqueFd, OsError> open_or_make_folder_at(int dir_fd, std::string_view name);

// True when `path` names a regular file, not following a final symbolic link.
bool is_regular_file_nofollow(std::string_view path);

// Calls `visit(name, is_folder)` for every entry of the folder open as `fd` but "." and "..",
// stopping at the first error; takes ownership of `fd`. Entries are typed without following
// links; one that vanishes before it can be typed is passed over.
using EntryVisitor =
    std::function<std::expected<void, OsError>(std::string_view name, bool is_folder)>;
std::expected<void, OsError> for_each_entry(int fd, const EntryVisitor& visit);

// Removes the entry `name` of the open folder `dir_fd` with everything below it. Symbolic
// links are removed, never followed; every step is relative to an open folder descriptor, so
// a link swapped in mid-way cannot redirect the removal.
std::expected<void, OsError> remove_tree_at(int dir_fd, std::string_view name);

}  // namespace velmora::assets
