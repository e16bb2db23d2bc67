#pragma once
// The socket file of the agent: its private folder, the bind that replaces only a dead socket
// of our own, and the removal that takes away only the file this process bound.

#include <sys/types.h>

#include <expected>
#include <string>

#include "velmora/core/io_error.hpp"

namespace velmora::agent::detail {

inline constexpr std::size_t kMaxSocketPath = 104;

// Creates the folder and its missing ancestors (0700), then refuses a folder that another
// user owns or that group or others may write.
std::expected<void, core::IoError> prepare_socket_folder(const std::string& socket_path);

// The bound file, removed on destruction while it is still the same socket.
class SocketFile {
  public:
    SocketFile() = default;
    SocketFile(std::string path, dev_t dev, ino_t ino)
        : path_(std::move(path)), dev_(dev), ino_(ino) {}
    SocketFile(SocketFile&& other) noexcept { *this = std::move(other); }
    SocketFile& operator=(SocketFile&& other) noexcept;
    ~SocketFile() { remove(); }
    void remove();

  private:
    std::string path_;  // empty: nothing to remove
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

struct BoundSocket {
    int fd = -1;  // listening, close-on-exec, non-blocking
    SocketFile file;
};

// socket, bind (mode 0600 before listen), listen. A path in use is taken over only when it is
// a socket of our uid that refuses connections; otherwise the address-in-use error stands.
std::expected<BoundSocket, core::IoError> bind_socket(const std::string& path);

}  // namespace velmora::agent::detail
