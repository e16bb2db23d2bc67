/*
 * Exercises a channel that carries at most one value from a sender to a receiver, which can poll,
 * block, block with a limit or await. Sending is done on an rvalue, so a sender is spent by its
 * first use, and the receiver then sees the value once and Closed ever after. The first tests run
 * on one thread and pin down exact results; the later ones put the two ends on different threads
 * or race a receive against a timer. Where threads meet, the checks hold for either order of
 * events.
 */
#include "velmora/base/oneshot.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "async_support.hpp"
#include "velmora/base/queue.hpp"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::IoThread;
using testing::run_here;
using Result = std::expected<int, RecvError>;

// Every way of receiving, so each case runs through all of them.
const std::pair<const char*, std::function<Result(OneShotReceiver<int>&)>> kReceives[] = {
    {"try", [](OneShotReceiver<int>& rx) { return rx.try_receive(); }},
    {"blocking", [](OneShotReceiver<int>& rx) { return rx.blocking_receive(); }},
    {"blocking_for", [](OneShotReceiver<int>& rx) { return rx.blocking_receive_for(1h); }},
    {"async",
     [](OneShotReceiver<int>& rx) {
         // The coroutine's result comes back as a plain Result, which gives the await the same
         // shape as the other entries.
         return run_here([&]() -> asio::awaitable<Result> { co_return co_await rx.receive(); });
     }},
};

// Four setups times four ways of receiving give sixteen runs, each receiving twice. The second
// result is Closed throughout: a value is handed out once, and asking again neither waits nor
// reports Empty.
TEST(OneShot, OutcomesForEveryReceiveKind) {
    struct Case {
        const char* name;
        std::function<OneShotReceiver<int>()> setup;
        Result first;
        Result second;
    };
    const Case cases[] = {
        {"value sent",
         [] {
             auto [tx, rx] = make_oneshot<int>();
             EXPECT_TRUE(std::move(tx).send(7));
             return std::move(rx);
         },
         7, std::unexpected(RecvError::Closed)},
        {"sender dropped unsent",
         [] {
             auto [tx, rx] = make_oneshot<int>();
             { auto gone = std::move(tx); }
             // A structured binding names part of the returned pair, not a local variable, so a
             // plain return would not move it; hence the explicit std::move.
             return std::move(rx);
         },
         std::unexpected(RecvError::Closed), std::unexpected(RecvError::Closed)},
        {"closed after the value was sent",
         [] {
             auto [tx, rx] = make_oneshot<int>();
             EXPECT_TRUE(std::move(tx).send(9));
             // Closing does not discard a value that already arrived: the first receive still
             // yields 9 and the next one Closed.
             rx.close();
             return std::move(rx);
         },
         9, std::unexpected(RecvError::Closed)},
        {"inert receiver", [] { return OneShotReceiver<int>(); },
         std::unexpected(RecvError::Closed), std::unexpected(RecvError::Closed)},
    };
    for (const auto& c : cases) {
        for (const auto& [kind, receive] : kReceives) {
            SCOPED_TRACE(std::string(c.name) + " / " + kind);
            // Receiving uses the channel up, so setup runs again for each kind.
            auto rx = c.setup();
            // A wrongly missing value or close would make the blocking and async kinds hang here
            // rather than fail.
            EXPECT_EQ(receive(rx), c.first);
            EXPECT_EQ(receive(rx), c.second);
        }
    }
}

TEST(OneShot, SenderSeesReceiverGone) {
    struct Case {
        const char* name;
        std::function<void(OneShotReceiver<int>&)> end;
    };
    // In the replaced case the old receiver ends through move assignment. The new receiver belongs
    // to another channel, so tx must still see its own as closed.
    const Case cases[] = {
        {"dropped", [](OneShotReceiver<int>& rx) { OneShotReceiver<int> gone = std::move(rx); }},
        {"closed", [](OneShotReceiver<int>& rx) { rx.close(); }},
        {"replaced", [](OneShotReceiver<int>& rx) { rx = make_oneshot<int>().second; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_oneshot<int>();
        EXPECT_FALSE(tx.is_closed());
        c.end(rx);
        EXPECT_TRUE(tx.is_closed());
        // The conversion to bool tells whether the sender is unspent, not whether the other end is
        // there, so it stays true after the receiver has gone.
        EXPECT_TRUE(static_cast<bool>(tx));
        EXPECT_FALSE(std::move(tx).send(1));
        // A refused send spends the sender just as a successful one does.
        EXPECT_FALSE(static_cast<bool>(tx));
    }
}

TEST(OneShot, InertAndSpentSenders) {
    OneShotSender<int> inert;
    EXPECT_FALSE(static_cast<bool>(inert));
    // With no channel behind it, a default-constructed sender counts as closed, the same answer as
    // for a receiver that has gone.
    EXPECT_TRUE(inert.is_closed());
    EXPECT_FALSE(std::move(inert).send(1));

    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(std::move(tx).send(1));
    EXPECT_FALSE(std::move(tx).send(2));  // spent: a second value cannot follow
    // The refused second send must not have overwritten the first value.
    EXPECT_EQ(rx.try_receive(), 1);
}

TEST(OneShot, NothingYet) {
    auto [tx, rx] = make_oneshot<int>();
    // The live sender keeps both of these from being Closed: polling reports Empty, while a
    // bounded wait that runs out reports Timeout.
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Empty));
    EXPECT_EQ(rx.blocking_receive_for(1ms), std::unexpected(RecvError::Timeout));
    EXPECT_TRUE(std::move(tx).send(3));
    // A value that is already there beats even a zero wait.
    EXPECT_EQ(rx.blocking_receive_for(0ms), 3);
}

TEST(OneShot, MoveOnlyValues) {
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    EXPECT_TRUE(std::move(tx).send(std::make_unique<int>(5)));
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    // The first dereference opens the expected, the second the unique_ptr.
    EXPECT_EQ(**got, 5);
}

// A waiting coroutine on one thread, woken by a send or a drop from another thread, resumes
// on its own context.
TEST(OneShot, CrossThreadWakeResumesOnAwaitingContext) {
    const std::pair<const char*, bool> cases[] = {{"send", true}, {"drop", false}};
    for (const auto& [name, send] : cases) {
        SCOPED_TRACE(name);
        IoThread io;
        auto [tx, rx] = make_oneshot<int>();
        // A second channel serves as a start signal: the coroutine sends on it right before its
        // await, so the main thread does not act until the coroutine is running.
        auto [parked_tx, parked_rx] = make_oneshot<int>();
        auto done = io.spawn([&, parked = std::move(parked_tx)]() mutable
                             -> asio::awaitable<std::pair<Result, std::thread::id>> {
            std::move(parked).send(0);
            auto got = co_await rx.receive();
            co_return std::pair{got, std::this_thread::get_id()};
        });
        ASSERT_EQ(parked_rx.blocking_receive(), 0);
        std::this_thread::sleep_for(1ms);  // most likely parked by now; correct either way
        std::thread([&, tx = std::move(tx)]() mutable {
            if (send) {
                EXPECT_TRUE(std::move(tx).send(42));
            } else {
                // Moving into a local that dies at once drops the sending end without a value,
                // which must wake the receiver with Closed.
                OneShotSender<int> gone = std::move(tx);
            }
        }).join();
        // Waiting here also keeps rx alive for the coroutine, which holds it by reference.
        auto [got, where] = done.get();
        EXPECT_EQ(got, send ? Result(42) : Result(std::unexpected(RecvError::Closed)));
        // The id was read after the await, so it would differ if the coroutine had resumed on the
        // short-lived sending thread.
        EXPECT_EQ(where, io.id());
    }
}

TEST(OneShot, BlockingReceiveFromPlainThread) {
    auto [tx, rx] = make_oneshot<int>();
    // The send may come before or after the receive starts; both orders must give 11.
    std::thread sender([tx = std::move(tx)]() mutable { std::move(tx).send(11); });
    EXPECT_EQ(rx.blocking_receive(), 11);
    sender.join();
}

TEST(OneShot, RaceAgainstTimerBothOutcomes) {
    // The timer wins: the receive is cancelled and a later value waits for the next receive.
    auto [tx, rx] = make_oneshot<int>();
    auto first = run_here([&]() -> asio::awaitable<std::size_t> {
        // The variant's index names the side that finished first, 0 for the receive and 1 for the
        // timer; the other side is cancelled.
        auto r = co_await (rx.receive() || testing::sleep_for(1ms));
        co_return r.index();
    });
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(std::move(tx).send(5));
    EXPECT_EQ(run_here([&]() -> asio::awaitable<Result> { co_return co_await rx.receive(); }), 5);

    // The value wins over a distant deadline.
    auto [tx2, rx2] = make_oneshot<int>();
    EXPECT_TRUE(std::move(tx2).send(6));
    auto second = run_here([&]() -> asio::awaitable<Result> {
        auto r = co_await (rx2.receive() || testing::sleep_for(1h));
        EXPECT_EQ(r.index(), 0u);
        co_return std::get<0>(r);
    });
    EXPECT_EQ(second, 6);
}

// A value sent while the receive is being cancelled is never lost: either the race returns
// it, or it is still there afterwards.
TEST(OneShot, CancelSendRaceLosesNothing) {
    IoThread io;
    auto [jobs_tx, jobs_rx] = make_unbounded_queue<OneShotSender<int>>();
    std::thread sender([rx = std::move(jobs_rx)]() mutable {
        while (auto job = rx.blocking_receive()) std::move(*job).send(1);
    });
    // The queue's sender moves into this closure, so the sender thread's loop ends once the
    // closure is gone, and the join below can return.
    auto won = io.spawn([&, jobs = std::move(jobs_tx)]() mutable -> asio::awaitable<int> {
        int won_by_value = 0;
        for (std::uint32_t i = 0; i < 600; ++i) {
            auto [tx, rx] = make_oneshot<int>();
            jobs.send(std::move(tx));
            auto r = co_await (rx.receive() || testing::sleep_for(testing::jitter(i)));
            if (r.index() == 0) {
                EXPECT_EQ(std::get<0>(r), 1);
                ++won_by_value;
            } else {
                // The value may be stored already or still on its way, so this awaits instead of
                // polling. The sender delivers only once, so a value lost in the cancelled receive
                // would not come again.
                EXPECT_EQ(co_await rx.receive(), 1) << "iteration " << i;
            }
        }
        co_return won_by_value;
    });
    won.get();
    sender.join();
}

TEST(OneShot, ReceiverDestroyedWhileAnotherThreadSends) {
    for (int i = 0; i < 500; ++i) {
        auto [tx, rx] = make_oneshot<std::string>();
        // The send's result is left unchecked because the receiver may go before, during or after
        // it. What is exercised is the teardown of the channel from two threads at once.
        std::thread sender([tx = std::move(tx)]() mutable { std::move(tx).send("value"); });
        { auto gone = std::move(rx); }
        sender.join();
    }
}

}  // namespace
}  // namespace velmora::base
