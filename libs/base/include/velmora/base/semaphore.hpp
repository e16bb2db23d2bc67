#pragma once
// Counting semaphore: try_acquire from any thread, a timed async acquire.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace velmora::base {

namespace detail {
class SemaphoreCore;
}

class Semaphore {
  public:
    explicit Semaphore(std::size_t permits);
    ~Semaphore();  // safe with acquires pending: they complete with false
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool try_acquire();
    // true once a permit is taken; false when the timeout passes first. Cancellable.
    // Waiters are served in arrival order.
    asio::awaitable<bool> acquire_for(std::chrono::steady_clock::duration timeout);
    void release(std::size_t permits = 1);
    std::size_t available() const;

  private:
    std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace velmora::base
