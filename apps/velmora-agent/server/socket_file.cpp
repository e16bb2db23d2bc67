/*
 * Prepares the agent's socket folder, binds the listening socket inside it and later removes the
 * file. Binding tries once; if the address is in use, it probes the path and retries a single time
 * when nothing live is behind it. The device and inode recorded after the bind are what removal
 * compares, so a file that has since been replaced stays. Errors travel through errno between the
 * helpers, which makes the order of system calls matter.
 */
#include "socket_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace velmora::agent::detail {
namespace {

core::IoError last_error() {
    return core::IoError::from_errno(errno);
}

std::string parent_of(const std::string& path) {
    // "/run/agent/s" gives "/run/agent" and "/s" gives "/". A bare name gives an empty string, for
    // which the folder checks are skipped.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

sockaddr_un address_of(const std::string& path, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No length check here: the caller must have kept the path within kMaxSocketPath.
    std::memcpy(address.sun_path, path.data(), path.size());
    // The length covers the path bytes alone, without a terminating zero.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return address;
}

bool set_flags(int fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One attempt. On failure the descriptor is closed and errno tells why.
int try_bind(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    auto fail = [fd] {
        // close may overwrite errno, and bind_socket decides on its value whether to retry.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    };
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
    socklen_t length = 0;
    const auto address = address_of(path, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno == EEXIST) errno = EADDRINUSE;
        return fail();
    }
    // The socket is the user's alone, whatever the umask made of it.
    if (::chmod(path.c_str(), 0600) != 0) return fail();
    // Connections are refused until this call, so nobody gets in while the file still has the mode
    // the umask gave it. A negative backlog asks for the longest queue the system allows.
    if (::listen(fd, -1) != 0) return fail();
    if (!set_flags(fd)) return fail();
    return fd;
}

// A socket file of ours whose listener is gone: connecting is refused. A live listener
// (connected, or too busy to take us) and anything else are left alone.
bool is_dead_socket_of_ours(const std::string& path) {
    struct stat st {};
    // A file that has vanished since the failed bind counts as dead: the path is free to try
    // again.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    socklen_t length = 0;
    const auto address = address_of(path, length);
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), length);
    const int error = errno;
    ::close(probe);
    // A full queue on a non-blocking probe gives EAGAIN, not ECONNREFUSED, so a busy listener is
    // not mistaken for a dead one.
    return rc != 0 && error == ECONNREFUSED;
}

}  // namespace

std::expected<void, core::IoError> prepare_socket_folder(const std::string& socket_path) {
    const std::string folder = parent_of(socket_path);
    if (folder.empty()) return {};
    // Every missing folder on the way, the socket's own included, is made private.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        // Stops at each slash and at the end: "/run/agent" yields "/run", then "/run/agent".
        // Starting at 1 skips the empty prefix before the leading slash.
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string prefix = folder.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(last_error());
    }
    struct stat st {};
    // stat follows symbolic links, so the checks below judge the folder a link leads to.
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(
            core::IoError(core::IoErrorKind::NotADirectory,
                          fmt::format("socket folder {} is not a folder", folder)));
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(
            core::IoError(core::IoErrorKind::PermissionDenied,
                          fmt::format("socket folder {} is owned by uid {}, not by uid {}", folder,
                                      st.st_uid, ::geteuid())));
    }
    // Mode 0755 passes; 0775 is refused because the group write bit is set.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(
            core::IoError(core::IoErrorKind::PermissionDenied,
                          fmt::format("socket folder {} is writable by group or others (mode {:o})",
                                      folder, st.st_mode & 07777)));
    }
    return {};
}

SocketFile& SocketFile::operator=(SocketFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is removed before its path is overwritten. The move constructor
        // also comes through here, with an empty path, so nothing is removed then.
        remove();
        path_ = std::exchange(other.path_, {});
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

void SocketFile::remove() {
    if (path_.empty()) return;
    // Clearing the path first makes a second call, such as the destructor's, do nothing.
    const auto path = std::exchange(path_, {});
    struct stat st {};
    // Another agent may have replaced the file since; only our own socket goes.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_)
        ::unlink(path.c_str());
}

std::expected<BoundSocket, core::IoError> bind_socket(const std::string& path) {
    int fd = try_bind(path);
    if (fd < 0 && errno == EADDRINUSE) {
        // Kept now because the probe makes system calls that overwrite errno.
        const auto in_use = last_error();
        if (!is_dead_socket_of_ours(path)) return std::unexpected(in_use);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
        fd = try_bind(path);
    }
    if (fd < 0) return std::unexpected(last_error());
    struct stat st {};
    // Without the file's identity a later removal could not recognise it, so the bind is given up.
    if (::lstat(path.c_str(), &st) != 0) {
        const auto error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    return BoundSocket{fd, SocketFile(path, st.st_dev, st.st_ino)};
}

}  // namespace velmora::agent::detail
