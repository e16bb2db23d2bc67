/*
 * Exercises an unbounded queue with copyable senders and one receiver that can poll, block, block
 * with a limit or await. Items already queued outlive a close, so a receiver sees Closed only
 * after it has drained them. The tests begin with exact results on a single thread, then move
 * senders to other threads, and last race receives against timers and destruction. Several of them
 * rely on the last sender going away to end a consumer's loop, so where each sender copy lives
 * matters.
 */
#include "velmora/base/queue.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "async_support.hpp"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::IoThread;
using testing::run_here;
using Result = std::expected<int, RecvError>;
const Result kClosed = std::unexpected(RecvError::Closed);

// One signature for all the ways of receiving lets a test loop over them. The unbounded blocking
// and async entries return only when there is an item or the queue is closed.
const std::pair<const char*, std::function<Result(QueueReceiver<int>&)>> kReceives[] = {
    {"try", [](QueueReceiver<int>& rx) { return rx.try_receive(); }},
    {"blocking", [](QueueReceiver<int>& rx) { return rx.blocking_receive(); }},
    {"blocking_for", [](QueueReceiver<int>& rx) { return rx.blocking_receive_for(1h); }},
    {"async",
     [](QueueReceiver<int>& rx) {
         return run_here([&]() -> asio::awaitable<Result> { co_return co_await rx.receive(); });
     }},
};

// Items come out in order from every sender copy; Closed only once the last copy is gone and
// the queue is drained, or once the receiver closed and the queue is drained.
TEST(Queue, DrainsInOrderThenClosed) {
    struct Case {
        const char* name;
        bool close_receiver;
    };
    const Case cases[] = {{"senders gone", false}, {"receiver closed", true}};
    for (const auto& c : cases) {
        for (const auto& [kind, receive] : kReceives) {
            SCOPED_TRACE(std::string(c.name) + " / " + kind);
            auto [tx, rx] = make_unbounded_queue<int>();
            // All three handles feed the same queue, one made by copy construction and one by copy
            // assignment over an inert sender. Each of them keeps the queue open.
            auto copy = tx;
            QueueSender<int> assigned;
            assigned = copy;
            EXPECT_TRUE(tx.send(1));
            EXPECT_TRUE(copy.send(2));
            EXPECT_TRUE(assigned.send(3));
            if (c.close_receiver) {
                rx.close();
                // The close refuses item 4 but leaves 1, 2 and 3 to be received.
                EXPECT_FALSE(tx.send(4));
            } else {
                // Assigning an inert sender releases this handle's hold on the queue; after the
                // next line only assigned keeps it open.
                tx = QueueSender<int>();
                copy = QueueSender<int>();
                EXPECT_EQ(rx.try_receive(), 1);  // one sender left: not closed yet
                EXPECT_EQ(rx.try_receive(), 2);
                EXPECT_EQ(rx.try_receive(), 3);
                EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Empty));
                // The polls above emptied the queue, so it is refilled: both cases reach the
                // shared checks with 1, 2 and 3 queued and no more to come.
                EXPECT_TRUE(assigned.send(1));
                EXPECT_TRUE(assigned.send(2));
                EXPECT_TRUE(assigned.send(3));
                assigned = QueueSender<int>();
            }
            EXPECT_EQ(receive(rx), 1);
            EXPECT_EQ(receive(rx), 2);
            EXPECT_EQ(receive(rx), 3);
            EXPECT_EQ(receive(rx), kClosed);
            // Closed is a lasting state, so a further receive reports it again without waiting.
            EXPECT_EQ(receive(rx), kClosed);
        }
    }
}

TEST(Queue, SendFailsOnceReceiverGone) {
    const std::pair<const char*, std::function<void(QueueReceiver<int>&)>> cases[] = {
        {"dropped", [](QueueReceiver<int>& rx) { QueueReceiver<int> gone = std::move(rx); }},
        {"closed", [](QueueReceiver<int>& rx) { rx.close(); }},
        {"replaced", [](QueueReceiver<int>& rx) { rx = make_unbounded_queue<int>().second; }},
    };
    for (const auto& [name, end] : cases) {
        SCOPED_TRACE(name);
        auto [tx, rx] = make_unbounded_queue<int>();
        auto copy = tx;
        EXPECT_FALSE(tx.is_closed());
        end(rx);
        EXPECT_TRUE(tx.is_closed());
        // Closing belongs to the queue, not to one handle, so the copy sees it too.
        EXPECT_TRUE(copy.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
    QueueSender<int> inert;
    EXPECT_TRUE(inert.is_closed());
    EXPECT_FALSE(inert.send(1));
    QueueReceiver<int> inert_rx;
    // No sender could ever reach an inert receiver, so it reports Closed and not Empty.
    EXPECT_EQ(inert_rx.try_receive(), kClosed);
}

TEST(Queue, NothingYet) {
    auto [tx, rx] = make_unbounded_queue<int>();
    // The live tx is what makes this Empty and the next result Timeout; without it both would be
    // Closed.
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Empty));
    EXPECT_EQ(rx.blocking_receive_for(1ms), std::unexpected(RecvError::Timeout));
}

// Several producer threads into a coroutine on another context: every item arrives, each
// producer's items in order, then Closed when the producers are gone.
TEST(Queue, ProducersOnThreadsConsumerCoroutine) {
    constexpr int kProducers = 4;
    constexpr int kItems = 2000;
    IoThread io;
    auto [tx, rx] = make_unbounded_queue<std::pair<int, int>>();
    auto consumed = io.spawn([&]() -> asio::awaitable<std::vector<int>> {
        // Holds, for each producer, the sequence number expected next, which is also the count of
        // its items received so far.
        std::vector<int> next(kProducers, 0);
        while (auto item = co_await rx.receive()) {
            EXPECT_EQ(std::this_thread::get_id(), io.id());
            auto [producer, seq] = *item;
            // Items of different producers may interleave freely, so order is checked per
            // producer. After 0 and 1 from producer 2, next[2] is 2 and only sequence number 2 is
            // accepted from it.
            EXPECT_EQ(seq, next[producer]) << "producer " << producer;
            next[producer] = seq + 1;
        }
        co_return next;
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each thread owns its own copy of the sender and gives it up when its function ends.
        producers.emplace_back([p, tx = tx] {
            for (int i = 0; i < kItems; ++i) EXPECT_TRUE(tx.send({p, i}));
        });
    }
    // The test's own sender has to go as well, or the consumer would never see Closed and
    // consumed.get() would hang.
    tx = {};
    for (auto& t : producers) t.join();
    // The last sequence number is 1999, so a complete run leaves 2000 in every entry.
    EXPECT_EQ(consumed.get(), std::vector<int>(kProducers, kItems));
}

TEST(Queue, BlockingConsumerWithoutContext) {
    auto [tx, rx] = make_unbounded_queue<int>();
    // The only sender moves into the thread's function object, so the queue closes when the thread
    // is done, and the receive after the loop can return.
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 1000; ++i) tx.send(i);
    });
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.blocking_receive(), i);
    producer.join();
    EXPECT_EQ(rx.blocking_receive(), kClosed);
}

// A parked receive is woken with Closed when the last sender goes or the receiver closes.
TEST(Queue, ParkedReceiveSeesClose) {
    const std::pair<const char*, bool> cases[] = {{"last sender dropped", false},
                                                  {"receiver closed", true}};
    for (const auto& [name, close_receiver] : cases) {
        SCOPED_TRACE(name);
        IoThread io;
        auto [tx, rx] = make_unbounded_queue<int>();
        // The coroutine signals on this channel just before it awaits, so the close below comes
        // after it has started.
        auto [started_tx, started_rx] = make_oneshot<int>();
        auto got =
            io.spawn([&, started = std::move(started_tx)]() mutable -> asio::awaitable<Result> {
                std::move(started).send(0);
                co_return co_await rx.receive();
            });
        started_rx.blocking_receive();
        std::this_thread::sleep_for(1ms);  // most likely parked by now; correct either way
        if (close_receiver) {
            rx.close();  // from another thread than the waiting coroutine
        } else {
            // No copies were made, so this drops the last sender.
            tx = {};
        }
        EXPECT_EQ(got.get(), kClosed);
    }
}

TEST(Queue, RaceAgainstTimerBothOutcomes) {
    auto [tx, rx] = make_unbounded_queue<int>();
    auto first = run_here([&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (rx.receive() || testing::sleep_for(1ms));
        co_return r.index();
    });
    EXPECT_EQ(first, 1u);
    // The cancelled receive leaves the receiver usable, and an item sent afterwards goes to the
    // next receive.
    tx.send(5);
    auto second = run_here([&]() -> asio::awaitable<Result> {
        auto r = co_await (rx.receive() || testing::sleep_for(1h));
        EXPECT_EQ(r.index(), 0u);
        co_return std::get<0>(r);
    });
    EXPECT_EQ(second, 5);
}

// Of two queues that both hold an item, a race takes exactly one item; the other stays.
TEST(Queue, RaceOfTwoReadyQueuesTakesOneItem) {
    auto [tx1, rx1] = make_unbounded_queue<int>();
    auto [tx2, rx2] = make_unbounded_queue<int>();
    tx1.send(1);
    tx2.send(2);
    auto winner = run_here([&]() -> asio::awaitable<int> {
        auto r = co_await (rx1.receive() || rx2.receive());
        // The two queues hold different values, so the value alone tells which queue was drained.
        co_return r.index() == 0 ? *std::get<0>(r) : *std::get<1>(r);
    });
    auto left1 = rx1.try_receive();
    auto left2 = rx2.try_receive();
    // A sum of 0 would mean that the losing receive had also taken its item, which the race would
    // then have thrown away.
    EXPECT_EQ(left1.has_value() + left2.has_value(), 1);
    // If the winner is 1, the second queue must still hold 2; if it is 2, the first must still
    // hold 1.
    EXPECT_EQ(winner == 1 ? left2 : left1, Result(winner == 1 ? 2 : 1));
}

// Items sent while receives are being cancelled are all delivered, in order, exactly once.
TEST(Queue, CancelSendRaceLosesNothing) {
    constexpr int kItems = 1500;
    IoThread io;
    auto [tx, rx] = make_unbounded_queue<int>();
    auto got = io.spawn([&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> items;
        for (std::uint32_t i = 0;; ++i) {
            auto r = co_await (rx.receive() || testing::sleep_for(testing::jitter(i)));
            // The timer won, so this receive must have taken nothing; an item it had removed would
            // be missing from the final comparison.
            if (r.index() == 1) continue;
            auto item = std::get<0>(r);
            // Closed arrives as an ordinary result on the receive side of the race, not as an
            // exception, and it is the only way out of the loop.
            if (!item) break;
            items.push_back(*item);
        }
        co_return items;
    });
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < kItems; ++i) {
            tx.send(i);
            // Giving way at every eighth item spreads the sends over more of the consumer's
            // cancelled receives.
            if (i % 8 == 0) std::this_thread::yield();
        }
    });
    producer.join();
    std::vector<int> expected(kItems);
    for (int i = 0; i < kItems; ++i) expected[i] = i;
    // Comparing whole vectors catches a lost, a repeated and a misplaced item alike.
    EXPECT_EQ(got.get(), expected);
}

TEST(Queue, ReceiverDestroyedWhileOthersSend) {
    for (int round = 0; round < 50; ++round) {
        auto [tx, rx] = make_unbounded_queue<std::string>();
        std::vector<std::thread> producers;
        for (int p = 0; p < 3; ++p) {
            producers.emplace_back([tx = tx] {
                // Sending stops at the first refusal, since a queue without a receiver accepts
                // nothing more. How many items get through depends on timing, so no count is
                // checked.
                for (int i = 0; i < 100 && tx.send(std::string(40, 'x')); ++i) {
                }
            });
        }
        // From here the producers hold the only senders, so the queue's last users are on other
        // threads while the receiver goes.
        tx = {};
        { auto gone = std::move(rx); }
        for (auto& t : producers) t.join();
    }
}

}  // namespace
}  // namespace velmora::base
