/*
 * Periodic ticks for coroutines on the steady clock: tick() waits for a stored deadline and then
 * moves it one period on. Deadline, timer and reset counter sit in one shared state that a
 * suspended tick() co-owns. Both reset() and the destructor reach a waiting tick by cancelling its
 * timer; after a reset it waits again, otherwise it throws the cancellation.
 */
#include "velmora/base/interval.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <system_error>

namespace velmora::base {

using Clock = std::chrono::steady_clock;

struct IntervalTimer::State {
    State(asio::any_io_executor executor, Clock::duration period)
        : timer(std::move(executor)), period(period) {}

    asio::steady_timer timer;
    Clock::duration period;
    Clock::time_point next{};
    bool started = false;
    std::uint64_t resets = 0;  // tells a wait cut short by reset() from a cancellation
};

IntervalTimer::IntervalTimer(asio::any_io_executor executor, Clock::duration period)
    : state_(std::make_shared<State>(std::move(executor), period)) {}

IntervalTimer::~IntervalTimer() {
    // The state is null once the timer has been moved from.
    if (state_) state_->timer.cancel();
}

IntervalTimer::IntervalTimer(IntervalTimer&&) noexcept = default;

IntervalTimer& IntervalTimer::operator=(IntervalTimer&& other) noexcept {
    if (this != &other) {
        if (state_) state_->timer.cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

asio::awaitable<void> IntervalTimer::tick() {
    auto state = state_;  // a pending tick must survive the timer object
    for (;;) {
        auto now = Clock::now();
        if (!state->started || state->next <= now) {
            // First tick, or the caller is late: tick now, the next one a period later.
            state->started = true;
            state->next = now + state->period;
            co_return;
        }
        auto resets = state->resets;
        // The error is caught in a variable, not thrown, because the reset check has to come
        // before it.
        std::error_code ec;
        state->timer.expires_at(state->next);
        co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (state->resets != resets) continue;  // reset() moved the deadline
        if (ec) throw std::system_error(ec);
        // Counting from the old deadline keeps small delays from adding up: with a period of 10, a
        // deadline of 100 and a wake-up at 103, the next is 110.
        state->next += state->period;
        now = Clock::now();
        // With a wake-up at 125 instead, 110 has already passed, so the next tick is due at 135
        // and the missed ones are dropped.
        if (state->next <= now) state->next = now + state->period;
        co_return;
    }
}

// Must not be called on a moved-from timer, whose state is null.
void IntervalTimer::reset() {
    auto& state = *state_;
    ++state.resets;
    state.started = true;
    state.next = Clock::now() + state.period;
    state.timer.cancel();
}

}  // namespace velmora::base
