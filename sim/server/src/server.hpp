#pragma once
// The velmora-sim protocol server: one JSON object per line on a Unix stream socket.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace velmora::sim {
class World;
}

namespace velmora::sim::server {

struct ServerOptions {
    // A client whose unsent answers and events pass this is closed.
    std::size_t max_queued_output = std::size_t{16} << 20;
    // Pauses after accept runs out of descriptors or memory: the first, doubling up to the
    // last, until a client is accepted again.
    std::chrono::milliseconds accept_backoff_first{100};
    std::chrono::milliseconds accept_backoff_max{1000};
};

class Server {
  public:
    // Serves `world` on the already listening descriptor; runs on `io`'s thread.
    Server(asio::io_context& io, World& world, int listen_fd, std::string socket_path,
           ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void start();
    // Stops accepting, closes every connection and removes the socket file.
    void stop();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::sim::server
