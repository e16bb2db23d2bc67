/*
 * Provides the file-system steps for storing assets: splitting and joining paths, creating and
 * opening folders, writing a file atomically, listing a folder and removing a tree. Paths go
 * through OsPath, which turns a string_view into the terminated string that system calls need.
 * Descriptors are owned by UniqueFd, except that for_each_entry takes over a raw one. The
 * operations relative to a folder descriptor do not follow a symlink at the given name, so they
 * act on the entry itself and not on what it points to.
 */
#include "velmora/assets/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "velmora/assets/staged_writes.hpp"

namespace velmora::assets {
namespace {

// Both members are views into the caller's path, or string literals for "." and "/", so the path
// must outlive them.
struct SplitPath {
    std::string_view parent;
    std::string_view name;
};

// The parent folder and final name of `path`, read as path components: trailing separators
// and trailing "." components do not count; a root, ".", ".." or an empty path has no name.
std::expected<SplitPath, OsError> split_target(std::string_view path) {
    std::string_view s = path;
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
        // Only the dot is removed; the next round strips the slash, unless it is the root. So
        // "a/b/./" goes through "a/b/." and "a/b/" to "a/b", while "/." ends as "/".
        if (s.size() >= 2 && s.ends_with("/.")) {
            s.remove_suffix(1);
            continue;
        }
        break;
    }
    if (s.empty() || s == "/" || s == "." || s == "..") return std::unexpected(OsError{EISDIR});
    const std::size_t slash = s.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (name == "..") return std::unexpected(OsError{EISDIR});
    std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : s.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // Without a slash the parent is the current folder, and with only a leading one it is the
    // root: "f" gives "." and "/f" gives "/".
    if (parent.empty()) parent = slash == std::string_view::npos ? "." : "/";
    return SplitPath{parent, name};
}

bool is_dir_follow(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlike split_target, a path without a slash gives an empty result, which create_dir_all_depth
// reads as nothing left to create above it. "a/b//" gives "a", and "/" gives "/" again.
std::string_view parent_of(std::string_view path) {
    std::string_view s = path;
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    const std::size_t slash = s.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view parent = s.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? std::string_view("/") : parent;
}

// Tries the deepest folder first and climbs only on ENOENT, so an existing parent costs a single
// mkdir. With only "a" present, "a/b/c" fails, "a/b" is made by the recursive call, and then
// "a/b/c" is tried again.
std::expected<void, OsError> create_dir_all_depth(std::string_view path, int depth) {
    if (path.empty()) return {};
    auto os = OsPath::make(path);
    if (!os) return std::unexpected(os.error());
    if (::mkdir(os->c_str(), 0777) == 0) return {};
    const int first = errno;
    if (first != ENOENT) {
        // An existing folder counts as success, also when reached through a symlink. The first
        // errno was saved because this stat may overwrite it.
        if (is_dir_follow(os->c_str())) return {};
        return std::unexpected(OsError{first});
    }
    const std::string_view parent = parent_of(path);
    // The root is its own parent, so the equality test stops the climb there; the depth limit
    // bounds the recursion.
    if (parent.empty() || parent == path || depth > 4096) return std::unexpected(OsError{first});
    if (auto r = create_dir_all_depth(parent, depth + 1); !r) return r;
    if (::mkdir(os->c_str(), 0777) == 0) return {};
    const int second = errno;
    // Another process may have created the folder between the two attempts, and that is just as
    // good.
    if (is_dir_follow(os->c_str())) return {};
    return std::unexpected(OsError{second});
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed before the new one is taken over, or it would leak. The
        // self-assignment test keeps this from closing the descriptor being moved.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

std::expected<OsPath, OsError> OsPath::make(std::string_view path) {
    // A system call would stop at an embedded NUL and act on a shorter, different path.
    if (path.find('\0') != std::string_view::npos) return std::unexpected(OsError{EINVAL});
    OsPath out;
    char* dst = out.stack_;
    // A path of exactly kStack bytes already needs the heap, since the terminator takes one more
    // byte.
    if (path.size() >= kStack) {
        out.heap_ = std::make_unique<char[]>(path.size() + 1);
        dst = out.heap_.get();
    }
    std::memcpy(dst, path.data(), path.size());
    dst[path.size()] = '\0';
    return out;
}

OsPath::OsPath(OsPath&& other) noexcept : heap_(std::move(other.heap_)) {
    // A heap path moves with its pointer, but a short one lives inside the object and must be
    // copied up to its terminator.
    if (!heap_) std::memcpy(stack_, other.stack_, std::strlen(other.stack_) + 1);
}

std::expected<void, AssetError> write_atomic(std::string_view target, std::string_view bytes) {
    // Errors carry the full target as the caller gave it, not the split name.
    auto fail = [&](OsError e) {
        return std::unexpected(
            AssetError(asset_error::WriteFile{std::string(target), std::move(e)}));
    };
    const auto split = split_target(target);
    if (!split) return fail(split.error());
    auto folder = open_folder(split->parent);
    if (!folder) return fail(folder.error());
    StagedWrites write;
    // The folder descriptor passes into shared ownership for the staged write. Nothing is
    // committed unless staging succeeded.
    if (auto staged = write.stage(std::make_shared<const UniqueFd>(std::move(*folder)), split->name,
                                  std::string(target), bytes);
        !staged)
        return staged;
    return write.commit();
}

std::expected<std::string, AssetError> join_safe_component(std::string_view folder,
                                                           std::string_view component,
                                                           std::string_view label) {
    const bool unsafe =
        component.empty() || component == "." || component == ".." ||
        component.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (unsafe)
        return std::unexpected(
            AssetError(asset_error::UnsafeComponent{std::string(label), std::string(component)}));
    std::string out(folder);
    if (!out.empty() && out.back() != '/') out += '/';
    out += component;
    return out;
}

std::expected<void, OsError> create_dir_all(std::string_view path) {
    return create_dir_all_depth(path, 0);
}

std::expected<UniqueFd, OsError> open_folder(std::string_view path) {
    auto os = OsPath::make(path);
    if (!os) return std::unexpected(os.error());
    // Follows a symlink to a folder, unlike open_or_make_folder_at.
    UniqueFd fd(::open(os->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(OsError::from_errno());
    return fd;
}

std::expected<UniqueFd, OsError> open_or_make_folder_at(int dir_fd, std::string_view name) {
    auto os = OsPath::make(name);
    if (!os) return std::unexpected(os.error());
    // A second round only follows an entry that changed under us; a third would mean someone
    // keeps planting entries, which we do not race.
    for (int round = 0; round < 2; ++round) {
        UniqueFd fd(::openat(dir_fd, os->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() >= 0) return fd;
        // With O_NOFOLLOW and O_DIRECTORY together, a symlink or a plain file at the name ends in
        // one of these two codes. The entry is unlinked and a folder made in its place.
        if (errno == ELOOP || errno == ENOTDIR) {
            if (::unlinkat(dir_fd, os->c_str(), 0) != 0 && errno != ENOENT)
                return std::unexpected(OsError::from_errno());
        } else if (errno != ENOENT) {
            return std::unexpected(OsError::from_errno());
        }
        // EEXIST is accepted because the next open checks what is really there.
        if (::mkdirat(dir_fd, os->c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(OsError::from_errno());
    }
    UniqueFd fd(::openat(dir_fd, os->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(OsError::from_errno());
    return fd;
}

bool is_regular_file_nofollow(std::string_view path) {
    auto os = OsPath::make(path);
    struct stat st {};
    return os && ::lstat(os->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Takes ownership of fd and closes it on every path, by closedir or directly when fdopendir fails;
// callers must not close it again. The visitor may use fd while the listing runs. Its first error
// ends the listing and is returned.
std::expected<void, OsError> for_each_entry(int fd, const EntryVisitor& visit) {
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const OsError e = OsError::from_errno();
        ::close(fd);
        return std::unexpected(e);
    }
    std::expected<void, OsError> result;
    for (;;) {
        // readdir returns null both at the end and on failure. Only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) result = std::unexpected(OsError::from_errno());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        // Some file systems do not report the entry type, so it is looked up here. An entry that
        // vanished in the meantime is skipped.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                result = std::unexpected(OsError::from_errno());
                break;
            }
            is_folder = S_ISDIR(st.st_mode);
        }
        result = visit(name, is_folder);
        if (!result) break;
    }
    ::closedir(listing);
    return result;
}

// Removes children first, since a folder must be empty before it can be removed. Entries already
// gone count as removed, so a missing child does not stop the walk.
std::expected<void, OsError> remove_tree_at(int dir_fd, std::string_view name) {
    auto os = OsPath::make(name);
    if (!os) return std::unexpected(os.error());
    const int fd = ::openat(dir_fd, os->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Not a folder (any more): a link or a file is removed as the entry it is.
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(dir_fd, os->c_str(), 0) == 0 || errno == ENOENT) return {};
        }
        return std::unexpected(OsError::from_errno());
    }
    auto result = for_each_entry(fd, [fd](std::string_view child, bool is_folder) {
        if (is_folder) return remove_tree_at(fd, child);
        // d_name is NUL-terminated; `child` views it whole.
        if (::unlinkat(fd, child.data(), 0) != 0 && errno != ENOENT)
            return std::expected<void, OsError>(std::unexpected(OsError::from_errno()));
        return std::expected<void, OsError>();
    });
    if (!result) return result;
    // for_each_entry has closed the folder's own descriptor by now, so the empty folder is removed
    // by name through its parent.
    if (::unlinkat(dir_fd, os->c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(OsError::from_errno());
    return {};
}

}  // namespace velmora::assets
