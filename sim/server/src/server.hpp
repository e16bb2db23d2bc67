#pragma once
// The velmora-sim protocol server: one JSON object per line on a Unix stream socket.

#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace velmora::sim {
class World;
}

namespace velmora::sim::server {

class Server {
  public:
    // Serves `world` on the already listening descriptor; runs on `io`'s thread.
    Server(asio::io_context& io, World& world, int listen_fd, std::string socket_path);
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
