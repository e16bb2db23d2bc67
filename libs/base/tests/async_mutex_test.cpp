#include "velmora/base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <optional>
#include <string>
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
using testing::spin_until;

TEST(AsyncMutex, TryLockAndRelease) {
    AsyncMutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_TRUE(*g);
    EXPECT_FALSE(m.try_lock());
    auto moved = std::move(*g);
    EXPECT_FALSE(*g);
    EXPECT_FALSE(m.try_lock());
    moved = AsyncMutex::Guard();  // assigning over a held guard unlocks
    EXPECT_TRUE(m.try_lock());
}

// Waiters of both kinds are served strictly in arrival order.
TEST(AsyncMutex, FifoAcrossCoroutinesAndThreads) {
    AsyncMutex m;
    std::vector<std::string> order;  // guarded by m itself
    IoThread io;
    auto held = m.lock_blocking();

    auto coroutine_waiter = [&](std::string name) {
        return io.spawn([&, name]() -> asio::awaitable<void> {
            auto g = co_await m.lock();
            order.push_back(name);
        });
    };
    auto thread_waiter = [&](std::string name) {
        return std::thread([&, name] {
            auto g = m.lock_blocking();
            order.push_back(name);
        });
    };

    auto a = coroutine_waiter("a");
    spin_until([&] { return m.waiters() == 1; });
    auto b = thread_waiter("b");
    spin_until([&] { return m.waiters() == 2; });
    auto c = coroutine_waiter("c");
    spin_until([&] { return m.waiters() == 3; });
    auto d = thread_waiter("d");
    spin_until([&] { return m.waiters() == 4; });
    { auto release = std::move(held); }
    a.get();
    b.join();
    c.get();
    d.join();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, MutualExclusionUnderLoad) {
    AsyncMutex m;
    long counter = 0;  // plain on purpose: the sanitizers watch it
    constexpr int kRounds = 500;
    IoThread io1, io2;
    auto coroutine_worker = [&](IoThread& io) {
        return io.spawn([&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                auto g = co_await m.lock();
                ++counter;
            }
        });
    };
    auto f1 = coroutine_worker(io1);
    auto f2 = coroutine_worker(io2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (auto g = m.try_lock()) {
                    ++counter;
                } else {
                    auto g2 = m.lock_blocking();
                    ++counter;
                }
            }
        });
    }
    f1.get();
    f2.get();
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4 * kRounds);
}

// A lock() cancelled by a timer leaves the queue and takes nothing.
TEST(AsyncMutex, CancelledLockLeavesQueue) {
    AsyncMutex m;
    auto held = m.lock_blocking();
    auto index = run_here([&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (m.lock() || testing::sleep_for(1ms));
        co_return r.index();
    });
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(m.waiters(), 0u);
    { auto release = std::move(held); }
    EXPECT_TRUE(m.try_lock());

    // And the other outcome: the mutex comes free before a distant deadline.
    auto held2 = m.lock_blocking();
    std::thread releaser([&] {
        spin_until([&] { return m.waiters() == 1; });
        auto release = std::move(held2);
    });
    auto won = run_here([&]() -> asio::awaitable<bool> {
        auto r = co_await (m.lock() || testing::sleep_for(1h));
        co_return r.index() == 0 && std::get<0>(r);
    });
    releaser.join();
    EXPECT_TRUE(won);
    EXPECT_TRUE(m.try_lock());
}

// Ownership handed to a waiter while its lock() is being cancelled passes on: the mutex never
// stays locked with nobody holding it.
TEST(AsyncMutex, CancelHandoffRaceLosesNoHandoff) {
    AsyncMutex m;
    IoThread io;
    auto [drop_tx, drop_rx] = make_unbounded_queue<AsyncMutex::Guard>();
    auto [ack_tx, ack_rx] = make_unbounded_queue<int>();
    std::thread releaser([rx = std::move(drop_rx), ack = std::move(ack_tx)]() mutable {
        while (auto g = rx.blocking_receive()) {
            { auto release = std::move(*g); }
            ack.send(0);
        }
    });
    auto done = io.spawn([&, drop = std::move(drop_tx)]() mutable -> asio::awaitable<void> {
        for (std::uint32_t i = 0; i < 800; ++i) {
            drop.send(co_await m.lock());
            { auto r = co_await (m.lock() || testing::sleep_for(testing::jitter(i))); }
            co_await ack_rx.receive();
            EXPECT_EQ(m.waiters(), 0u);
            if (!m.try_lock()) {
                ADD_FAILURE() << "mutex left locked, iteration " << i;
                co_return;
            }
        }
    });
    done.get();
    ack_rx.close();
    releaser.join();
}

// Destroying the mutex object while it is held and waited for: waiters are still served.
TEST(AsyncMutex, DestroyedWithPendingWaiters) {
    std::optional<AsyncMutex> m(std::in_place);
    IoThread io;
    auto held = m->lock_blocking();
    auto waiter = io.spawn([&m]() -> asio::awaitable<bool> {
        auto g = co_await m->lock();
        co_return static_cast<bool>(g);
    });
    spin_until([&] { return m->waiters() == 1; });
    // The coroutine only touches m before parking; the state lives on in the guards.
    m.reset();
    { auto release = std::move(held); }
    EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace velmora::base
