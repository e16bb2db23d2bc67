#pragma once
// The pairing events waiting for `next_pairing`: filled by the pairing bridge, taken one at a
// time by the RPC side. Each carries the number of its session. An event that was taken but
// whose answer never reached the client goes back to the head of the queue.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "velmora/base/async_mutex.hpp"
#include "velmora/base/semaphore.hpp"
#include "velmora/ipc/messages.hpp"

namespace velmora::agent {

struct SessionEvent {
    std::uint64_t session = 0;  // the number of the session that sent it
    ipc::AgentPairingEvent event;
    bool operator==(const SessionEvent&) const = default;
};

// Runs its action when destroyed, unless disarmed first: the way back for a taken event whose
// answer is dropped.
class Reclaim {
  public:
    Reclaim() = default;
    explicit Reclaim(std::function<void()> action) : action_(std::move(action)) {}
    Reclaim(Reclaim&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
    Reclaim& operator=(Reclaim&& other) noexcept {
        if (this != &other) {
            run();
            action_ = std::exchange(other.action_, nullptr);
        }
        return *this;
    }
    ~Reclaim() { run(); }
    void disarm() { action_ = nullptr; }
    explicit operator bool() const { return action_ != nullptr; }

  private:
    void run() {
        if (auto action = std::exchange(action_, nullptr)) action();
    }
    std::function<void()> action_;
};

class ClientEvents {
  public:
    void push(SessionEvent event);
    void push_front(SessionEvent event);
    // No further events will come: waiters see the queue's end once it is empty.
    void close();
    bool closed() const;
    std::size_t size() const;

    // The next event, waiting at most `wait`; nothing on time-out or once closed and empty.
    // Cancellable; a cancelled wait takes nothing.
    asio::awaitable<std::optional<SessionEvent>> take(std::chrono::steady_clock::duration wait);

    // next_pairing calls are served one after another, in arrival order.
    base::AsyncMutex& order() { return order_; }

  private:
    mutable std::mutex mutex_;
    std::deque<SessionEvent> queue_;
    bool closed_ = false;
    base::Semaphore ready_{0};
    base::AsyncMutex order_;
};

}  // namespace velmora::agent
