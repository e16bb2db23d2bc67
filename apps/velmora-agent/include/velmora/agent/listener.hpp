#pragma once
// The IPC listener: binds the agent's socket, private to its user, and serves every accepted
// connection of that user in a task of its own for the rest of the agent's life. When the
// socket cannot be set up it logs one warning and ends; the agent runs on without IPC.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "velmora/agent/connection.hpp"
#include "velmora/agent/service_state.hpp"
#include "velmora/core/paths.hpp"

namespace velmora::agent {

struct ListenerOptions {
    // Where the socket path comes from; null: the process environment.
    const core::Environment* environment = nullptr;
    ConnectionOptions connection{};
    // Pauses of the accept loop while the system is out of descriptors or memory.
    std::chrono::steady_clock::duration backoff_initial = std::chrono::milliseconds(100);
    std::chrono::steady_clock::duration backoff_max = std::chrono::seconds(1);
    // The accept call (accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC); tests replace it to
    // provoke failures. Returns the descriptor, or -1 with errno set.
    std::function<int(int listening_fd)> accept;
};

// Spawn it on a strand of the runtime; every connection gets a strand of its own. Ends only
// when the socket
// cannot be set up, or when it is cancelled (the runtime going down), which removes the socket
// file while it is still the one this listener bound.
asio::awaitable<void> serve_ipc(ServiceState state, ListenerOptions options = {});

}  // namespace velmora::agent
