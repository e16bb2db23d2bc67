/*
 * Exercises a counting semaphore whose acquire is a coroutine with a deadline and whose release
 * can come from another thread. Most tests settle a race or a wait first and then read
 * available(), because a permit must end up either with one acquirer or back in the count. The
 * ordering and destruction tests drive an io_context by hand, so that a waiter is known to be
 * parked before the next step.
 */
#include "velmora/base/semaphore.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "async_support.hpp"
#include "velmora/base/queue.hpp"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::IoThread;
using testing::run_here;

TEST(Semaphore, CountsPermits) {
    Semaphore s(2);
    EXPECT_EQ(s.available(), 2u);
    EXPECT_TRUE(s.try_acquire());
    EXPECT_TRUE(s.try_acquire());
    EXPECT_FALSE(s.try_acquire());
    // The initial count is not a ceiling: both permits are out, and releasing three leaves 3
    // available from a start of 2.
    s.release(3);
    EXPECT_EQ(s.available(), 3u);
}

TEST(Semaphore, AcquireForOutcomes) {
    Semaphore s(1);
    EXPECT_TRUE(run_here([&] { return s.acquire_for(1h); }));
    EXPECT_EQ(s.available(), 0u);
    EXPECT_FALSE(run_here([&] { return s.acquire_for(1ms); }));
    EXPECT_FALSE(run_here([&] { return s.acquire_for(0ms); }));

    // Released from another thread while waiting.
    IoThread io;
    auto got = io.spawn([&] { return s.acquire_for(1h); });
    // The release may land before the acquire has started or while it waits; either way the permit
    // is taken and the count ends at 0.
    std::thread([&] { s.release(); }).join();
    EXPECT_TRUE(got.get());
    EXPECT_EQ(s.available(), 0u);
}

TEST(Semaphore, WaitersServedInArrivalOrder) {
    Semaphore s(0);
    asio::io_context ctx;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            ctx,
            [&, i]() -> asio::awaitable<void> {
                if (co_await s.acquire_for(1h)) order.push_back(i);
            },
            asio::detached);
        ctx.poll();  // parks waiter i before the next one arrives
    }
    s.release(2);
    // Two permits wake the two earliest waiters. The third stays parked, so poll returns with work
    // left in the context, and run can be used later without a restart.
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(s.available(), 0u);
    s.release();
    ctx.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// An acquire cancelled from outside takes no permit.
TEST(Semaphore, CancelledAcquireTakesNothing) {
    Semaphore s(0);
    auto index = run_here([&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (s.acquire_for(1h) || testing::sleep_for(1ms));
        co_return r.index();
    });
    EXPECT_EQ(index, 1u);
    s.release();
    // Had the cancelled waiter stayed in line, this release would have gone to it and left 0
    // available.
    EXPECT_EQ(s.available(), 1u);
}

// A permit released while an acquire is being cancelled, or while its deadline passes, is
// either taken by that acquire or still available afterwards: none goes missing.
TEST(Semaphore, ReleaseRacesLoseNoPermit) {
    const std::pair<const char*, bool> cases[] = {{"outer cancel", true}, {"own deadline", false}};
    for (const auto& [name, outer] : cases) {
        SCOPED_TRACE(name);
        Semaphore s(0);
        IoThread io;
        auto [go_tx, go_rx] = make_unbounded_queue<int>();
        std::thread releaser([&s, rx = std::move(go_rx)]() mutable {
            while (rx.blocking_receive()) s.release();
        });
        auto done =
            io.spawn([&, outer = outer, go = std::move(go_tx)]() mutable -> asio::awaitable<void> {
                for (std::uint32_t i = 0; i < 600; ++i) {
                    // Each iteration asks the other thread for exactly one release.
                    go.send(0);
                    bool took = false;
                    if (outer) {
                        auto r =
                            co_await (s.acquire_for(1h) || testing::sleep_for(testing::jitter(i)));
                        // Winning the race is not enough: the acquire may also finish first with
                        // false, which takes no permit.
                        took = r.index() == 0 && std::get<0>(r);
                    } else {
                        took = co_await s.acquire_for(testing::jitter(i));
                    }
                    // The releaser may still be on its way: wait for its permit (the bound only
                    // keeps a lost permit from hanging the test).
                    if (!took && !co_await s.acquire_for(10s)) {
                        ADD_FAILURE() << "permit lost, iteration " << i;
                        co_return;
                    }
                    // One permit came in and one was taken, so anything above 0 means that a
                    // permit was counted twice.
                    EXPECT_EQ(s.available(), 0u) << "iteration " << i;
                }
            });
        done.get();
        go_tx = {};
        // The releaser's loop ends once the queue has no sender left, and only after the join is
        // the final count settled.
        releaser.join();
        EXPECT_EQ(s.available(), 0u);
    }
}

TEST(Semaphore, DestroyedWithPendingAcquire) {
    // The optional lets the semaphore be destroyed while the coroutine is still waiting on it.
    std::optional<Semaphore> s(std::in_place, 0);
    asio::io_context ctx;
    std::optional<bool> got;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { got = co_await s->acquire_for(1h); }, asio::detached);
    ctx.poll();
    s.reset();
    ctx.run();
    // Destruction ends the wait with false. An acquire that never finished would leave got empty,
    // which does not compare equal to false.
    EXPECT_EQ(got, false);
}

}  // namespace
}  // namespace velmora::base
