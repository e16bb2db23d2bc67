#pragma once
// FIFO mutex usable from coroutines and from blocking threads alike.
// API CONTRACT (implementation pending): keep these signatures.

#include <asio/awaitable.hpp>
#include <optional>

namespace velmora::base {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&&) noexcept;
        Guard& operator=(Guard&&) noexcept;
        ~Guard();  // unlocks, handing the mutex to the oldest waiter
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waiters are served in arrival order; a cancelled lock() leaves the queue without
    // taking the mutex.
    asio::awaitable<Guard> lock();
    Guard lock_blocking();
    std::optional<Guard> try_lock();
};

}  // namespace velmora::base
