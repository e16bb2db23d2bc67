#pragma once
// Counting semaphore: try_acquire from any thread, a timed async acquire.
// API CONTRACT (implementation pending): keep these signatures.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

namespace velmora::base {

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    bool try_acquire();
    // true once a permit is taken; false when the timeout passes first. Cancellable.
    asio::awaitable<bool> acquire_for(std::chrono::steady_clock::duration timeout);
    void release(std::size_t permits = 1);
    std::size_t available() const;
};

}  // namespace velmora::base
