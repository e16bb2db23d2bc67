#pragma once
// The simulator's input side: the posted-event record (with the Dock and the symbolic hot
// keys), the event tap of a client (events fed in, verdicts collected, posted events looped
// back), and the registry above HID senders. Runs on the server's thread only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace asio {
class io_context;
}

namespace velmora::sim::server {

// The record of posted events keeps at most this many records and this much of their JSON
// text, as the write trace keeps its report bytes: the oldest go first, the newest always stays.
struct PostedLimits {
    std::size_t records = 100000;
    std::size_t bytes = std::size_t{4} << 20;
};

class InputService {
  public:
    using Send = std::function<void(const nlohmann::json& event)>;  // one event line to a client
    using Reply = std::function<void(std::expected<nlohmann::json, std::string> answer)>;

    explicit InputService(asio::io_context& io, PostedLimits limits = {});
    ~InputService();
    InputService(const InputService&) = delete;
    InputService& operator=(const InputService&) = delete;

    // The methods this service answers: post.*, tap.* and its control.* methods.
    static bool handles(std::string_view method);
    // Answers through `reply`, at once or later (a feed waits for its verdicts).
    void handle(std::uint64_t client, const Send& send, const std::string& method,
                const nlohmann::json& params, Reply reply);
    // The client's connection closed: its taps go away.
    void client_gone(std::uint64_t client);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::sim::server
