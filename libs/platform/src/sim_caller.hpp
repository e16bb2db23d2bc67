#pragma once
// A connection to the simulator for services that only ask and are never told anything:
// each call sends its request and reads the answer on the calling thread. No reader thread
// runs, so a call wakes only the thread that waits for its answer. Calls take turns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "sim_connection.hpp"

namespace velmora::platform::detail {

class SimCaller {
  public:
    SimCaller(std::string socket_path, std::chrono::milliseconds timeout);
    ~SimCaller();
    SimCaller(const SimCaller&) = delete;
    SimCaller& operator=(const SimCaller&) = delete;

    // Connects when needed; a lost connection is made again by the next call.
    SimReply call(const std::string& method, nlohmann::json params = nlohmann::json::object());

  private:
    using Clock = std::chrono::steady_clock;

    SimReply exchange(std::uint64_t id, const std::string& text, Clock::time_point deadline);
    bool still_open();
    void drop();

    const std::string path_;
    const std::chrono::milliseconds timeout_;

    std::mutex mutex_;  // guards busy_
    std::condition_variable turn_;
    bool busy_ = false;  // a call runs; only it touches what follows

    int fd_ = -1;
    std::string buffer_;  // what was read past the last whole line
    std::uint64_t next_id_ = 1;
};

}  // namespace velmora::platform::detail
