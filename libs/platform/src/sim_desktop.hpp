#pragma once
// velmora-sim's desktop (Accessibility trust, the frontmost application) kept here as the
// Mac keeps it for a process: a copy read without asking, which the simulator keeps current.
// The first read watches the desktop (`desktop.watch`: the state and the subscription in one
// answer); pushed events then change the copy in the order they were sent. A lost connection
// drops the copy, so the next read connects and watches again; while the simulator cannot be
// reached a read finds nothing. At rest nothing here wakes.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sim_connection.hpp"

namespace velmora::platform::detail {

class SimDesktop {
  public:
    struct State {
        bool trusted = false;
        std::optional<std::string> frontmost;  // bundle id
    };

    SimDesktop(std::string socket_path, std::chrono::milliseconds timeout);
    // The one of this process for that simulator, made when none is alive: the Accessibility
    // and the Applications services share a connection and a watch.
    static std::shared_ptr<SimDesktop> shared(const std::string& socket_path,
                                              std::chrono::milliseconds timeout);
    SimDesktop(const SimDesktop&) = delete;
    SimDesktop& operator=(const SimDesktop&) = delete;

    // The copy, or why there is none (the simulator cannot be watched).
    std::expected<State, SimFailure> read();
    // A request on the watching connection, for what the copy does not hold.
    SimReply call(const std::string& method, nlohmann::json params = nlohmann::json::object());

  private:
    SimConnection::Handlers handlers();
    // The connection to watch on: the current one unless the simulator has left it.
    std::expected<std::uint64_t, SimFailure> live_connection();
    std::expected<void, SimFailure> watch(std::uint64_t generation);
    // Sends `method` on connection `generation` and waits for the answer, which `take` sees
    // first, on the reader thread, before any event sent after it.
    SimReply exchange(const std::string& method, nlohmann::json params, std::uint64_t generation,
                      std::function<void(std::uint64_t, SimReply&)> take = {});
    // Takes the state a watch answered with as the copy of connection `generation`.
    std::expected<void, SimFailure> keep(std::uint64_t generation, SimReply state);
    void on_event(std::uint64_t generation, const std::string& event, const nlohmann::json& params);
    void on_lost(std::uint64_t generation);

    const std::chrono::milliseconds timeout_;

    std::mutex watching_;  // one reader at a time starts a watch
    std::mutex mutex_;     // guards what follows
    std::condition_variable dropped_;
    std::optional<State> copy_;
    std::uint64_t generation_ = 0;  // the connection `copy_` is kept by
    std::uint64_t lost_ = 0;        // the last connection whose reader has ended

    // Last: its reader thread, which calls back into the members above, ends first.
    SimConnection connection_;
};

}  // namespace velmora::platform::detail
