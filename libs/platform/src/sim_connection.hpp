#pragma once
// A client connection to the simulator: JSON lines over a Unix stream socket. Requests
// carry an id and get one answer; lines without an id are events. One reader thread per
// connection dispatches answers and events; it also expires requests that went
// unanswered for too long, so no caller waits forever. The reader sleeps until a line
// arrives or the oldest request's deadline passes, so an idle connection costs no wakeups.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace velmora::platform::detail {

struct SimFailure {
    enum class Kind {
        Remote,      // the simulator answered with an error text
        Connection,  // not connected, or the connection broke
        Timeout,     // no answer in time
    };
    Kind kind;
    std::string text;
};

using SimReply = std::expected<nlohmann::json, SimFailure>;

// A connected socket to the simulator at `path`, checked to belong to our own user; sends
// give up after `timeout`.
std::expected<int, SimFailure> connect_to_simulator(const std::string& path,
                                                    std::chrono::milliseconds timeout);
// What an answer line (an object with an id) carries: its "ok" value or its error text.
SimReply reply_of(nlohmann::json& answer);
// Sends all of `text`; false (errno set) when the socket failed.
bool send_all(int fd, std::string_view text);

class SimConnection {
  public:
    struct Handlers {
        // On the reader thread, in arrival order.
        std::function<void(std::uint64_t generation, const std::string& event,
                           const nlohmann::json& params)>
            on_event;
        // On the reader thread, once per connection, after it was marked lost.
        std::function<void(std::uint64_t generation)> on_lost;
    };
    // Gets the answer with the generation of the connection that carried the request. Runs
    // exactly once: on the reader thread, or on the caller's thread when nothing was sent.
    using Callback = std::move_only_function<void(std::uint64_t generation, SimReply reply)>;

    SimConnection(std::string socket_path, std::chrono::milliseconds timeout, Handlers handlers);
    ~SimConnection();
    SimConnection(const SimConnection&) = delete;
    SimConnection& operator=(const SimConnection&) = delete;

    // The current connection's generation, connecting first when there is none.
    std::expected<std::uint64_t, SimFailure> ensure_connected();
    bool is_connected(std::uint64_t generation) const;
    // Whether `generation` is over or its peer has closed, even if the reader has not seen it
    // yet; asks the socket without waiting.
    bool hung_up(std::uint64_t generation) const;

    // Sends a request on the current connection, or only on `generation` when given.
    void request(const std::string& method, nlohmann::json params, Callback done,
                 std::optional<std::uint64_t> generation = std::nullopt);
    // Blocking form; connects when needed.
    SimReply call(const std::string& method, nlohmann::json params = nlohmann::json::object());

  private:
    struct Pending {
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t generation;
        Callback done;
    };

    void reader_loop(int fd, std::uint64_t generation);
    void handle_line(std::string_view line, std::uint64_t generation);
    void expire_pending(std::uint64_t generation, bool all);
    // Arms the deadline timer for `deadline`; pending_mutex_ held.
    void arm_timer(std::chrono::steady_clock::time_point deadline);

    const std::string path_;
    const std::chrono::milliseconds timeout_;
    const Handlers handlers_;

    std::mutex connect_mutex_;  // serialises connecting; guards reader_
    std::thread reader_;

    mutable std::mutex io_mutex_;  // guards the socket's lifetime and the sends on it
    int fd_ = -1;
    std::uint64_t generation_ = 0;
    bool connected_ = false;
    bool stopping_ = false;

    // A monotonic timerfd, made with the first connection and kept for the object's life.
    // Lazily armed: while requests are pending it fires no later than the oldest deadline;
    // answers leave it armed, and a firing that finds nothing due re-arms or lets it rest.
    int timer_fd_ = -1;

    std::mutex pending_mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Pending> pending_;
    std::optional<std::chrono::steady_clock::time_point> armed_;  // guarded by pending_mutex_
};

}  // namespace velmora::platform::detail
