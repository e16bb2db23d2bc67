#pragma once
// FIFO mutex usable from coroutines and from blocking threads alike.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace velmora::base {

namespace detail {
class MutexCore;
}

class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;  // holds nothing (what a cancelled lock() leaves behind)
        Guard(Guard&&) noexcept;
        Guard& operator=(Guard&&) noexcept;
        ~Guard();  // unlocks, handing the mutex to the oldest waiter
        explicit operator bool() const { return core_ != nullptr; }

      private:
        friend class AsyncMutex;
        friend class detail::MutexCore;
        explicit Guard(std::shared_ptr<detail::MutexCore> core);

        std::shared_ptr<detail::MutexCore> core_;
    };

    AsyncMutex();
    // Safe while the mutex is held or waited for: holders and waiters keep the state alive
    // and waiters are still served in order.
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waiters are served in arrival order; a cancelled lock() leaves the queue without
    // taking the mutex.
    asio::awaitable<Guard> lock();
    Guard lock_blocking();
    std::optional<Guard> try_lock();
    // Number of queued waiters (coroutines and threads), for diagnostics.
    std::size_t waiters() const;

  private:
    std::shared_ptr<detail::MutexCore> core_;
};

}  // namespace velmora::base
