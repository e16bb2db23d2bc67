/*
 * Creates folder chains with stat and mkdir, and splits paths by their text alone. create_dir_all
 * tries the wanted folder first and climbs through parent_path only when mkdir reports ENOENT,
 * then creates the folders on the way back down.
 */
#include "fs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace velmora::core::detail {

IoError nul_in_path_error() {
    return IoError(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

bool has_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

// Trailing and doubled slashes are dropped: "a//b/" gives "a", "/a" gives "/", and "/" gives
// itself.
std::string parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return std::string(parent);
}

namespace {
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::expected<void, IoError> create_dir_all(const std::string& path) {
    if (has_nul(path)) return std::unexpected(nul_in_path_error());
    if (path.empty() || is_directory(path)) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int error = errno;
    if (error == ENOENT) {
        const std::string parent = parent_path(path);
        // Ends the recursion, since a bare name has no parent and "/" is its own.
        if (parent.empty() || parent == path) return std::unexpected(IoError::from_errno(error));
        if (auto made = create_dir_all(parent); !made) return made;
        if (::mkdir(path.c_str(), 0777) == 0) return {};
        error = errno;
    }
    // Another process may have created it meanwhile.
    if (is_directory(path)) return {};
    // Also reached when a plain file holds the name; mkdir's EEXIST is then what the caller sees.
    return std::unexpected(IoError::from_errno(error));
}

}  // namespace velmora::core::detail
