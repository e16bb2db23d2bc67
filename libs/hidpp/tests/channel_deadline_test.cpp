// Deadlines and writes of requests in flight: the write runs beside the wait for the reply,
// and one thread serves the deadlines of every channel.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "fake_transport.hpp"
#include "hidpp/channel.hpp"
#include "velmora/base/log.hpp"

namespace hidpp {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::Bytes;
using testing::FakeTransport;
using testing::hex;
using testing::RecordingListener;
using testing::run_sync;

const Bytes kRequest = hex("10 01 05 2A 00 00 00");
const Bytes kReply = hex("10 01 05 2A 07 00 00");

HidppMessage request_message() {
    return HidppMessage::from_wire(kRequest).value();
}

ResponseMatcher same_header() {
    return [](const HidppMessage& r) {
        return r.device_index() == 0x01 && r.byte2() == 0x05 && r.byte3() == 0x2A;
    };
}

std::shared_ptr<HidppChannel> open(const std::shared_ptr<FakeTransport>& transport,
                                   std::chrono::steady_clock::duration timeout) {
    auto channel = testing::open_fake_channel(transport, ChannelOptions{timeout, 1ms});
    EXPECT_TRUE(channel);
    return channel;
}

// The context runs dry only once the hanging write has been cancelled: a write left behind
// would keep this test from ending.
TEST(ChannelDeadline, CallerGivingUpCutsAHangingWriteShort) {
    auto transport = std::make_shared<FakeTransport>();
    transport->set_writes_hang(true);
    auto channel = open(transport, 1h);

    velmora::log::CaptureSink capture("trace");
    auto give_up = [&]() -> asio::awaitable<bool> {
        asio::steady_timer patience(co_await asio::this_coro::executor, 10ms);
        auto outcome = co_await (channel->request(request_message(), same_header()) ||
                                 patience.async_wait(asio::use_awaitable));
        co_return outcome.index() == 1;
    };
    EXPECT_TRUE(run_sync(give_up()));
    EXPECT_EQ(transport->write_count(), 1u);
    EXPECT_TRUE(capture.find("hidpp no response").empty());
}

// A reply counts only once the request's write is out, as when sending and then waiting: one
// taken while the write still hangs is consumed, and the deadline ends the request.
TEST(ChannelDeadline, ReplyTakenDuringAHangingWriteWaitsForTheWrite) {
    auto transport = std::make_shared<FakeTransport>();
    transport->set_writes_hang(true);
    auto channel = open(transport, 50ms);
    RecordingListener seen;
    auto guard = channel->add_listener(seen.callback());

    std::thread device([&] {
        ASSERT_TRUE(transport->wait_for_writes(1));
        transport->push_input(kReply);
    });
    auto result = run_sync(channel->request(request_message(), same_header()));
    device.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ChannelError::timeout());
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_TRUE(seen.seen()[0].consumed);
}

// Deadlines of all channels share one thread: a short one armed after a long one must not
// wait for it (the long one would keep this test from ending).
TEST(ChannelDeadline, ShortDeadlineArmedAfterALongOneFires) {
    auto patient_transport = std::make_shared<FakeTransport>();
    auto patient = open(patient_transport, 24h);
    auto hasty_transport = std::make_shared<FakeTransport>();
    auto hasty = open(hasty_transport, 20ms);

    asio::io_context context(1);
    asio::cancellation_signal stop_patient;
    bool patient_ended = false;
    std::optional<std::expected<HidppMessage, ChannelError>> hasty_result;
    asio::co_spawn(context, patient->request(request_message(), same_header()),
                   asio::bind_cancellation_slot(
                       stop_patient.slot(),
                       [&](std::exception_ptr, const std::expected<HidppMessage, ChannelError>&) {
                           patient_ended = true;
                       }));
    auto run_hasty = [&]() -> asio::awaitable<void> {
        hasty_result = co_await hasty->request(request_message(), same_header());
        stop_patient.emit(asio::cancellation_type::terminal);
    };
    asio::co_spawn(context, run_hasty(), asio::detached);
    context.run();

    ASSERT_TRUE(hasty_result);
    ASSERT_FALSE(*hasty_result);
    EXPECT_EQ(hasty_result->error(), ChannelError::timeout());
    EXPECT_TRUE(patient_ended);
}

// A write the transport does at once and one the request spawns end a request alike: the
// reply, or the write's error with its entry gone, whichever thread answers first.
TEST(ChannelDeadline, WritesAtOnceAndSpawnedEndRequestsAlike) {
    const auto refused = testing::fake_error("write refused");
    for (const bool at_once : {true, false}) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "at once " << at_once << ", fails " << fails);
            auto transport = std::make_shared<FakeTransport>();
            transport->set_writes_at_once(at_once);
            transport->set_responder(
                [](std::span<const std::uint8_t>, FakeTransport& t) { t.push_input(kReply); });
            if (fails) transport->set_write_error(refused);
            auto channel = open(transport, 5s);
            RecordingListener seen;
            auto guard = channel->add_listener(seen.callback());

            auto result = run_sync(channel->request(request_message(), same_header()));
            EXPECT_EQ(transport->written(), std::vector<Bytes>{kRequest});
            if (fails) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), ChannelError::implementation(refused));
                transport->push_input(kReply);  // no entry left to claim it
                ASSERT_TRUE(seen.wait_for(1));
                EXPECT_FALSE(seen.seen()[0].consumed);
            } else {
                ASSERT_TRUE(result);
                EXPECT_EQ(result->to_wire().span().size(), kReply.size());
                ASSERT_TRUE(seen.wait_for(1));
                EXPECT_TRUE(seen.seen()[0].consumed);
            }
        }
    }
}

// Requests from several threads over one channel, each with its own deadline and write.
TEST(ChannelDeadline, ConcurrentRequestsAllGetTheirReplies) {
    for (const bool at_once : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "at once " << at_once);
        auto transport = std::make_shared<FakeTransport>();
        transport->set_writes_at_once(at_once);
        transport->set_responder(
            [](std::span<const std::uint8_t>, FakeTransport& t) { t.push_input(kReply); });
        auto channel = open(transport, 5s);

        constexpr int kThreads = 3;
        constexpr int kRequests = 100;
        std::vector<int> failures(kThreads, 0);
        std::vector<std::thread> callers;
        for (int i = 0; i < kThreads; ++i) {
            callers.emplace_back([&, i] {
                auto loop = [&]() -> asio::awaitable<void> {
                    for (int n = 0; n < kRequests; ++n) {
                        auto reply = co_await channel->request(request_message(), same_header());
                        if (!reply) ++failures[i];
                    }
                };
                run_sync(loop());
            });
        }
        for (auto& t : callers) t.join();
        EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
        EXPECT_EQ(transport->write_count(), std::size_t{kThreads * kRequests});
    }
}

// A transport that carries the write out on its own reports the outcome later: the request
// waits for both the outcome and the reply, within its deadline.
TEST(ChannelDeadline, HandedOverWriteCountsItsReplyOnlyOnceItIsOut) {
    const auto error = testing::fake_error("write refused");
    for (const bool write_fails : {false, true}) {
        SCOPED_TRACE(write_fails ? "failed write" : "written");
        auto transport = std::make_shared<FakeTransport>();
        auto channel = open(transport, 5s);
        transport->set_hold_writes(true);
        transport->set_responder(
            [](std::span<const std::uint8_t>, FakeTransport& t) { t.push_input(kReply); });
        RecordingListener seen;
        auto guard = channel->add_listener(seen.callback());

        std::optional<std::expected<HidppMessage, ChannelError>> result;
        std::atomic<bool> finished{false};
        asio::io_context context(1);
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                result = co_await channel->request(request_message(), same_header());
                finished = true;
            },
            asio::detached);
        std::thread runner([&] { context.run(); });
        ASSERT_TRUE(seen.wait_for(1));  // the reply is in and claimed
        EXPECT_TRUE(seen.seen()[0].consumed);
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(finished);
        EXPECT_EQ(transport->release_held_writes(write_fails ? error : nullptr), 1u);
        runner.join();

        ASSERT_TRUE(result);
        if (write_fails) {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().kind(), ChannelError::Kind::Implementation);
        } else {
            ASSERT_TRUE(*result);
            EXPECT_EQ(result->value().parameters()[0], 0x07);
        }
    }
}

TEST(ChannelDeadline, HandedOverWriteThatNeverCompletesEndsAtTheDeadline) {
    auto transport = std::make_shared<FakeTransport>();
    auto channel = open(transport, 30ms);
    transport->set_hold_writes(true);
    auto result = run_sync(channel->request(request_message(), same_header()));
    EXPECT_EQ(result, std::unexpected(ChannelError::timeout()));
    // The outcome that comes after all finds nobody waiting.
    EXPECT_EQ(transport->release_held_writes(), 1u);
}

}  // namespace
}  // namespace hidpp
