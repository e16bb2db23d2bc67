// A channel over a transport that delivers its input reports itself and carries writes out
// on its own: no reader thread, and a request wakes its thread once.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fake_transport.hpp"
#include "hidpp/channel.hpp"
#include "velmora/base/log.hpp"

namespace hidpp {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeTransport;
using testing::hex;
using testing::RecordingListener;
using testing::run_sync;
using Result = std::expected<HidppMessage, ChannelError>;

// All three reports carry device index 0x01 and byte2 0x05 and differ in byte3: 0x21 in the
// request and its reply, 0x00 in the notification. That is why same_header() accepts kReply and
// passes over kNotification.
const Bytes kRequest = hex("10 01 05 21 00 00 00");
const Bytes kReply = hex("10 01 05 21 07 00 00");
const Bytes kNotification = hex("10 01 05 00 01 00 00");

HidppMessage request_message() {
    return HidppMessage::from_wire(kRequest).value();
}
ResponseMatcher same_header() {
    return [](const HidppMessage& r) {
        return r.device_index() == 0x01 && r.byte2() == 0x05 && r.byte3() == 0x21;
    };
}

// Polls once per millisecond for state that another thread changes; gives false only when the
// condition still fails after five seconds.
bool wait_until(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Members are destroyed in reverse order, so the channel goes before the rig's own hold on the
// transport.
struct Rig {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<HidppChannel> channel;

    explicit Rig(ChannelOptions options = ChannelOptions{5s, 1ms}) {
        // Delivery is switched on before the channel is opened, so the channel finds a delivering
        // transport from the start.
        transport->set_delivers(true);
        channel = testing::open_fake_channel(transport, options);
    }
};

TEST(ChannelDelivery, RequestsAndListenersAreServedWithoutAReaderThread) {
    Rig rig;
    ASSERT_TRUE(rig.channel);
    RecordingListener seen;
    auto guard = rig.channel->add_listener(seen.callback());
    rig.transport->set_responder([](std::span<const std::uint8_t>, FakeTransport& t) {
        // The notification goes in ahead of the reply, which fixes the listener's view: index 0 is
        // unclaimed, index 1 is the consumed reply.
        t.push_input(kNotification);
        t.push_input(kReply);
    });

    auto reply = run_sync(rig.channel->request(request_message(), same_header()));
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(reply->parameters()[0], 0x07);
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_FALSE(seen.seen()[0].consumed);
    EXPECT_TRUE(seen.seen()[1].consumed);
    // Zero reads show that both reports came in through delivery and that nobody polled the
    // transport.
    EXPECT_EQ(rig.transport->read_calls(), 0u);

    // This is the last reference to the channel. Afterwards the delivery has been stopped once and
    // only the rig still holds the transport, even though the listener's guard is alive.
    rig.channel.reset();
    EXPECT_EQ(rig.transport->delivery_stops(), 1u);
    EXPECT_EQ(rig.transport.use_count(), 1);
}

// The reply arrives while its write is still held back. It is claimed at once, but the request
// ends only when the outcome of the write is known: success hands over the reply, failure turns
// the result into an Implementation error in spite of it.
TEST(ChannelDelivery, AReplyCountsOnlyOnceItsWriteIsOut) {
    const auto error = testing::fake_error("write refused");
    for (const bool write_fails : {false, true}) {
        SCOPED_TRACE(write_fails ? "failed write" : "written");
        Rig rig;
        rig.transport->set_hold_writes(true);
        rig.transport->set_responder(
            [](std::span<const std::uint8_t>, FakeTransport& t) { t.push_input(kReply); });
        RecordingListener seen;
        auto guard = rig.channel->add_listener(seen.callback());

        std::optional<Result> result;
        // Atomic because the test looks at it while the runner thread is busy; `result` is read
        // only after the join and needs no such care.
        std::atomic<bool> finished{false};
        asio::io_context context(1);
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                result = co_await rig.channel->request(request_message(), same_header());
                finished = true;
            },
            asio::detached);
        std::thread runner([&] { context.run(); });
        ASSERT_TRUE(seen.wait_for(1));  // the reply is in and claimed
        EXPECT_TRUE(seen.seen()[0].consumed);
        // Gives a request that wrongly ends on the reply alone time to show itself.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(finished);
        EXPECT_EQ(rig.transport->release_held_writes(write_fails ? error : nullptr), 1u);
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

TEST(ChannelDelivery, AWriteThatNeverCompletesEndsAtTheDeadline) {
    // The write is held and no reply is scripted, so only this 30 ms deadline can end the request.
    Rig rig(ChannelOptions{30ms, 1ms});
    rig.transport->set_hold_writes(true);
    auto result = run_sync(rig.channel->request(request_message(), same_header()));
    EXPECT_EQ(result, std::unexpected(ChannelError::timeout()));
    // The outcome that comes after all finds nobody waiting.
    EXPECT_EQ(rig.transport->release_held_writes(), 1u);
}

TEST(ChannelDelivery, AFailedDispatchEndsTheChannelAndIsLoggedAtRelease) {
    Rig rig;
    rig.transport->set_responder(
        [](std::span<const std::uint8_t>, FakeTransport& t) { t.push_input(kReply); });
    // The matcher runs when the reply is dispatched. Its exception does not reach the caller: the
    // request ends as closed, the channel stays closed for later requests, and the text is kept
    // until the release.
    auto broken = run_sync(rig.channel->request(request_message(), [](const HidppMessage&) -> bool {
        throw std::runtime_error("matcher broke");
    }));
    EXPECT_EQ(broken, std::unexpected(ChannelError::closed()));
    EXPECT_TRUE(rig.channel->closed());
    auto later = run_sync(rig.channel->request(request_message(), same_header()));
    EXPECT_EQ(later, std::unexpected(ChannelError::closed()));

    // Capturing starts after the failure, so the single error found below was logged by the
    // release itself.
    velmora::log::CaptureSink capture("trace");
    rig.channel.reset();
    auto errors = capture.find("hidpp reader thread failed", "hidpp::channel");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].get("error"), "matcher broke");
}

TEST(ChannelDelivery, LastReleaseInsideAListenerStopsTheDeliveryFromWithin) {
    Rig rig;
    auto holder = std::make_shared<std::shared_ptr<HidppChannel>>(rig.channel);
    auto guard =
        rig.channel->add_listener([holder](const HidppMessage&, bool) { holder->reset(); });
    // Leaves the copy in `holder` as the only reference. The notification then makes the callback
    // drop it, so the channel is destroyed in the middle of its own delivery.
    rig.channel.reset();
    rig.transport->push_input(kNotification);
    EXPECT_TRUE(wait_until([&] { return rig.transport->delivery_stops() == 1; }));
    // Here the guard outlives its channel. Only the rig's reference to the transport may remain in
    // the end, and it is polled for because another may still be on its way out.
    guard.reset();
    EXPECT_TRUE(wait_until([&] { return rig.transport.use_count() == 1; }));
}

}  // namespace
}  // namespace hidpp
