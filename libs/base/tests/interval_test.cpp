/*
 * Tests when IntervalTimer ticks, either by racing a tick against a 2 ms sleep or by stepping an
 * io_context by hand. Periods of an hour make a tick that is not yet due lose the race without a
 * long wait.
 */
#include "velmora/base/interval.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "async_support.hpp"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run_here;

// Whether a tick completes before a short timer does.
asio::awaitable<bool> ticks_soon(IntervalTimer& t) {
    // The operator cancels whichever side loses, so a false result also means a pending tick was
    // cancelled.
    auto r = co_await (t.tick() || testing::sleep_for(2ms));
    co_return r.index() == 0;
}

TEST(IntervalTimer, FirstTickAtOnceThenOnePerPeriod) {
    run_here([&]() -> asio::awaitable<void> {
        IntervalTimer slow(co_await asio::this_coro::executor, 1h);
        EXPECT_TRUE(co_await ticks_soon(slow));
        EXPECT_FALSE(co_await ticks_soon(slow));
        EXPECT_FALSE(co_await ticks_soon(slow));  // a cancelled tick leaves the timer usable

        IntervalTimer fast(co_await asio::this_coro::executor, 1ms);
        for (int i = 0; i < 5; ++i) co_await fast.tick();
    });
}

TEST(IntervalTimer, ResetPostponesTheNextTick) {
    run_here([&]() -> asio::awaitable<void> {
        IntervalTimer t(co_await asio::this_coro::executor, 1h);
        t.reset();  // even the first tick is now a period away
        EXPECT_FALSE(co_await ticks_soon(t));
    });
}

// A reset while a tick is pending moves its deadline instead of failing it.
TEST(IntervalTimer, ResetDuringPendingTick) {
    asio::io_context ctx;
    IntervalTimer t(ctx.get_executor(), 20ms);
    int ticks = 0;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await t.tick();
            co_await t.tick();
            ++ticks;
        },
        asio::detached);
    // poll() runs only what is ready: the immediate first tick completes and the coroutine parks
    // in the second one, so the reset below meets a pending tick.
    ctx.poll();
    t.reset();
    ctx.run();
    // A tick that threw would skip the increment and leave this at 0.
    EXPECT_EQ(ticks, 1);
}

TEST(IntervalTimer, DestroyedWhileTickPending) {
    asio::io_context ctx;
    std::optional<IntervalTimer> t(std::in_place, ctx.get_executor(), 1h);
    std::optional<std::error_code> failure;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await t->tick();
            try {
                co_await t->tick();
            } catch (const std::system_error& e) {
                failure = e.code();
            }
        },
        asio::detached);
    ctx.poll();
    // This is std::optional's reset: it destroys the timer instead of restarting its period. The
    // parked tick then ends with operation_aborted, thrown as a system_error.
    t.reset();
    ctx.run();
    EXPECT_EQ(failure, std::error_code(asio::error::operation_aborted));
}

}  // namespace
}  // namespace velmora::base
