#pragma once
// One accepted connection of the `Agent` service: its requests run concurrently, each in a
// task of its own under its deadline; answers leave in the order the methods finish.
// Cancelled and expired requests get no answer. The connection ends once the client has
// stopped sending and every request is answered, or at once when reading or writing fails.

#include <asio/awaitable.hpp>
#include <cstddef>

#include "velmora/agent/service_state.hpp"
#include "velmora/ipc/frame.hpp"

namespace velmora::agent {

struct ConnectionOptions {
    // Requests in flight at most; while at the cap nothing more is read from the client.
    std::size_t max_in_flight = 1000;
    // Answers waiting to be written; a finished request waits for room.
    std::size_t response_queue = 100;
};

// The socket's executor must be a strand: the connection's reading and writing, and its
// request tasks, run on it. Each request logs in a span of its own.
asio::awaitable<void> serve_connection(ipc::Socket socket, ServiceState state,
                                       ConnectionOptions options = {});

}  // namespace velmora::agent
