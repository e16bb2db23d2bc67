/*
 * Opens the listening Unix socket and tells who is at the other end of a connection. listen_on()
 * works in a fixed order: check the path, create and check its folder, clear a dead socket at the
 * path, then bind and listen. Failures come back as text, and Fd closes descriptors on the way
 * out, so the caller owns one only on success.
 */
#include "listen_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace velmora::sim::server {

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// Closes the descriptor on each way out of a scope. release() hands it over and leaves -1, which
// the destructor skips.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// mkdir -p, with 0700 for every folder it creates.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
    // Ends the recursion for a relative path such as run/sim, whose topmost parent is empty.
    if (dir.empty()) return {};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) return {};
    if (errno != ENOENT)
        return std::unexpected("cannot inspect " + dir.string() + ": " + errno_text(errno));
    if (auto parent = dir.parent_path(); parent != dir) {
        if (auto made = make_private_dirs(parent); !made) return made;
    }
    // EEXIST is fine: another process may have made the folder since the lstat.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("cannot create " + dir.string() + ": " + errno_text(errno));
    return {};
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The ending NUL must fit too: with a 108-byte sun_path, 107 characters pass and 108 do not.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::expected<int, std::string> listen_on(const std::string& path) {
    if (path.empty()) return std::unexpected("the socket path is empty");
    // The system calls below would stop at the NUL and act on a shorter path.
    if (path.find('\0') != std::string::npos)
        return std::unexpected("the socket path contains a NUL byte");
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return std::unexpected("the socket path is too long: " + path);

    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (auto made = make_private_dirs(folder); !made) return std::unexpected(made.error());
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return std::unexpected("cannot inspect " + folder.string() + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
    // Mode 0755 passes and 0775 does not. stat() follows links, so the folder a link points to is
    // the one judged.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return std::unexpected("refusing to serve in " + folder.string() +
                               ": the folder must belong to you and not be writable by others");

    // lstat() does not follow links, so a link at this path is refused as not being a socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            return std::unexpected(path + " exists and is not a socket of yours; not touching it");
        Fd probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (probe.fd < 0) return std::unexpected("socket: " + errno_text(errno));
        if (::connect(probe.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return std::unexpected("another server answers on " + path);
        // A refused connection means the file is there with no listener behind it. Other errors do
        // not show that, so the file stays.
        if (errno != ECONNREFUSED)
            return std::unexpected("cannot probe " + path + ": " + errno_text(errno));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected("cannot remove the stale socket " + path + ": " +
                                   errno_text(errno));
    } else if (errno != ENOENT) {
        return std::unexpected("cannot inspect " + path + ": " + errno_text(errno));
    }

    Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return std::unexpected("socket: " + errno_text(errno));
    // The socket is born 0600: nobody else can connect between bind and chmod.
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) return std::unexpected("cannot bind " + path + ": " + errno_text(bind_errno));
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(sock.fd, 64) != 0) {
        // Saved first, because unlink() may overwrite errno.
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected("cannot listen on " + path + ": " + errno_text(err));
    }
    return sock.release();
}

// The kernel supplies the uid, noted when the connection was made; the peer does not send it.
std::expected<unsigned, std::string> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(errno_text(errno));
    return static_cast<unsigned>(cred.uid);
}

}  // namespace velmora::sim::server
