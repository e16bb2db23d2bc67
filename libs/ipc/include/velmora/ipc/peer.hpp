#pragma once
// The agent's socket is private to its user: each side checks who is at the other end before
// it trusts a byte from it.

#include <sys/types.h>

#include <expected>
#include <string>

#include "velmora/ipc/frame.hpp"

namespace velmora::ipc {

// The effective uid of the process at the other end of a connected Unix socket.
std::expected<uid_t, TransportError> peer_uid(int fd);

// PermissionDenied unless the peer runs as `expected`.
std::expected<void, TransportError> check_peer_uid(int fd, uid_t expected);

}  // namespace velmora::ipc
