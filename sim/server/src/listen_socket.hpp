#pragma once
// The listening Unix socket: a private folder, a 0600 socket, stale sockets cleared safely.

#include <expected>
#include <string>

namespace velmora::sim::server {

// Creates the socket's folder when missing (0700), checks that the folder is the user's own
// and not writable by others, clears a stale socket of the user's on which nothing answers,
// and binds and listens. Returns the listening descriptor (close-on-exec).
std::expected<int, std::string> listen_on(const std::string& path);

// The uid of a connected peer, or nothing when it cannot be told.
std::expected<unsigned, std::string> peer_uid(int fd);

}  // namespace velmora::sim::server
