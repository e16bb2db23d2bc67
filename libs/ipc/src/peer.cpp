/*
 * Asks the kernel which user is at the other end of a connected Unix socket, and turns any user
 * but the expected one into a PermissionDenied error.
 */
#include "velmora/ipc/peer.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmora::ipc {

std::expected<uid_t, TransportError> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(
            TransportError::from(std::error_code(errno, std::system_category())));
    // The kernel recorded this uid at connect or listen time, so later changes in the peer don't
    // show.
    return cred.uid;
}

std::expected<void, TransportError> check_peer_uid(int fd, uid_t expected) {
    auto uid = peer_uid(fd);
    if (!uid) return std::unexpected(uid.error());
    if (*uid != expected)
        return std::unexpected(
            TransportError{IoErrorKind::PermissionDenied,
                           fmt::format("the peer runs as uid {}, not as uid {}", *uid, expected)});
    return {};
}

}  // namespace velmora::ipc
