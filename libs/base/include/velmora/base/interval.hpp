#pragma once
// Periodic timer for coroutines: the first tick completes at once, then one per period;
// missed ticks are not burst (the next tick is one period after the late one).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace velmora::base {

class IntervalTimer {
  public:
    IntervalTimer(asio::any_io_executor executor, std::chrono::steady_clock::duration period);
    ~IntervalTimer();  // a pending tick completes with asio::error::operation_aborted
    IntervalTimer(IntervalTimer&&) noexcept;
    IntervalTimer& operator=(IntervalTimer&&) noexcept;

    asio::awaitable<void> tick();  // cancellable
    void reset();                  // the next tick is one period from now

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::base
