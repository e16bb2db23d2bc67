// A channel over a transport that carries writes out on its own and reports their outcome
// later: the request waits for both the outcome and the reply, within its deadline.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "fake_transport.hpp"
#include "hidpp/channel.hpp"

namespace hidpp {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeTransport;
using testing::hex;
using testing::RecordingListener;
using testing::run_sync;
using Result = std::expected<HidppMessage, ChannelError>;

// Both messages share their first four bytes and differ only in the fifth, parameter 0: it is 00
// in the request and 07 in the reply. A result whose first parameter is 07 therefore came from the
// reply.
const Bytes kRequest = hex("10 01 05 21 00 00 00");
const Bytes kReply = hex("10 01 05 21 07 00 00");

HidppMessage request_message() {
    return HidppMessage::from_wire(kRequest).value();
}
// Compares only the header, device 01 and bytes 05 21, so a reply matches whatever its parameters
// are.
ResponseMatcher same_header() {
    return [](const HidppMessage& r) {
        return r.device_index() == 0x01 && r.byte2() == 0x05 && r.byte3() == 0x21;
    };
}

struct Rig {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<HidppChannel> channel;

    // The first option is the request deadline. At 5s it cannot expire during the 20ms pause
    // below.
    explicit Rig(ChannelOptions options = ChannelOptions{5s, 1ms}) {
        channel = testing::open_fake_channel(transport, options);
    }
};

TEST(ChannelHandedWrite, AReplyCountsOnlyOnceItsWriteIsOut) {
    const auto error = testing::fake_error("write refused");
    for (const bool write_fails : {false, true}) {
        SCOPED_TRACE(write_fails ? "failed write" : "written");
        Rig rig;
        rig.transport->set_hold_writes(true);
        // The responder answers from within the write, while the outcome is held back, so the
        // reply always comes first.
        rig.transport->set_responder(
            [](std::span<const std::uint8_t>, FakeTransport& t) { t.push_input(kReply); });
        RecordingListener seen;
        auto guard = rig.channel->add_listener(seen.callback());

        std::optional<Result> result;
        // Written on the runner thread and read here while it runs, so it must be atomic. The
        // plain result is read only after the join.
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
        // A failed write decides the result even though a matching reply was already claimed.
        if (write_fails) {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().kind(), ChannelError::Kind::Implementation);
        } else {
            ASSERT_TRUE(*result);
            EXPECT_EQ(result->value().parameters()[0], 0x07);
        }
    }
}

TEST(ChannelHandedWrite, AWriteThatNeverCompletesEndsAtTheDeadline) {
    // No responder is set and the write stays held, so only the 30ms deadline can end the request.
    Rig rig(ChannelOptions{30ms, 1ms});
    rig.transport->set_hold_writes(true);
    auto result = run_sync(rig.channel->request(request_message(), same_header()));
    EXPECT_EQ(result, std::unexpected(ChannelError::timeout()));
    // The outcome that comes after all finds nobody waiting.
    EXPECT_EQ(rig.transport->release_held_writes(), 1u);
}

}  // namespace
}  // namespace hidpp
