#pragma once
// Periodic timer for coroutines: the first tick completes at once, then one per period;
// missed ticks are not burst (the next tick is one period after the late one).
// API CONTRACT (implementation pending): keep these signatures.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>

namespace velmora::base {

class IntervalTimer {
public:
    IntervalTimer(asio::any_io_executor executor, std::chrono::steady_clock::duration period);
    asio::awaitable<void> tick();  // cancellable
    void reset();                  // the next tick is one period from now
};

}  // namespace velmora::base
