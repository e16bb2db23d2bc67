/*
 * Sends feature calls through a real channel over FakeTransport and checks which incoming reports
 * settle them. Each call test scripts the incoming reports with answer_with, runs one call to its
 * end with run_sync, then compares the bytes written and the reply or error. The reports are
 * queued from inside the write, so the script must be in place before the call starts. The ping
 * matcher is tested alone, on parsed messages without a channel.
 */
#include "hidpp/feature_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_transport.hpp"

namespace hidpp {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeTransport;
using testing::hex;
using testing::RecordingListener;
using testing::run_sync;

// The bytes are held in a local because both iterators must come from the same buffer; two
// to_wire() calls would give iterators into different objects.
Bytes wire(const HidppMessage& m) {
    auto w = m.to_wire();
    return Bytes(w.span().begin(), w.span().end());
}

struct Rig {
    std::shared_ptr<FakeTransport> transport;
    FeatureHandle handle;
};

Rig make_rig(DeviceIndex device = 0x01, FeatureIndex feature = 0x05) {
    auto transport = std::make_shared<FakeTransport>();
    auto channel = testing::open_fake_channel(transport, ChannelOptions{50ms, 1ms});
    // Only records a failure, since ASSERT_TRUE cannot be used in a function that returns a value.
    EXPECT_TRUE(channel);
    return {transport, FeatureHandle{channel, device, feature}};
}

// Every written report triggers the whole list, in order. The lambda copies the pointers and not
// the text, so the answers must outlive the transport, as string literals do.
void answer_with(FakeTransport& transport, std::vector<const char*> answers) {
    transport.set_responder([answers](std::span<const std::uint8_t>, FakeTransport& t) {
        for (const char* a : answers) t.push_input(hex(a));
    });
}

TEST(FeatureRequest, CallsAndReplies) {
    struct Case {
        const char* name;
        std::uint8_t function;
        std::vector<const char*> answers;
        std::expected<const char*, std::string> reply;  // reply wire bytes, or error debug
    };
    // The fourth byte holds the function in its high nibble and the software id in its low one:
    // 0x21 is function 2 with id 1, while 0x20 has id 0 and is a notification. An error report
    // puts FF in the feature position and moves the feature and function byte one place on, ahead
    // of the code.
    const Case cases[] = {
        {"short reply", 2, {"10 01 05 21 01 02 03"}, "10 01 05 21 01 02 03"},
        {"function masked", 0x12, {"10 01 05 21 01 02 03"}, "10 01 05 21 01 02 03"},
        {"long reply",
         2,
         {"11 01 05 21 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
         "11 01 05 21 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
        {"notification first",
         2,
         {"10 01 05 20 0E 0E 0E", "10 01 05 21 01 02 03"},
         "10 01 05 21 01 02 03"},
        {"error report", 2, {"10 01 FF 05 21 02 00"}, std::unexpected("Feature(InvalidArgument)")},
        {"error code 0", 2, {"10 01 FF 05 21 00 00"}, std::unexpected("Feature(NoError)")},
        {"long error report, code 10",
         2,
         {"11 01 FF 05 21 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
         std::unexpected("UnsupportedResponse")},
        // Error reports of another function, device or feature, and replies of another
        // feature or software id, leave the call waiting.
        {"foreign reports",
         2,
         {"10 01 FF 05 31 02 00", "10 02 FF 05 21 02 00", "10 01 FF 06 21 02 00",
          "10 01 06 21 0E 0E 0E", "10 01 05 22 0E 0E 0E", "10 01 05 21 01 02 03"},
         "10 01 05 21 01 02 03"},
        {"silence", 2, {}, std::unexpected("Channel(Timeout)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case keeps written() down to one report and stops unread answers from
        // reaching the next case.
        auto [transport, handle] = make_rig();
        answer_with(*transport, c.answers);
        auto result = run_sync(call_feature(handle, c.function, {0x0A, 0x00, 0x00}));
        // Function 0x12 must give the same bytes as 2, because only its low four bits fit in the
        // header.
        EXPECT_EQ(transport->written(), std::vector<Bytes>{hex("10 01 05 21 0A 00 00")});
        if (c.reply) {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_EQ(wire(result->to_message()), hex(*c.reply));
            EXPECT_EQ(result->header, (Hidpp20Header{0x01, 0x05, 2, 1}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().debug(), c.reply.error());
        }
    }
}

TEST(FeatureRequest, NotificationReachesListenersUnconsumed) {
    auto [transport, handle] = make_rig();
    RecordingListener seen;
    auto guard = handle.channel->add_listener(seen.callback());
    answer_with(*transport, {"10 01 05 20 0E 0E 0E", "10 01 05 21 01 02 03"});
    ASSERT_TRUE(run_sync(call_feature(handle, 2, {})));
    // Makes both indices below valid; the call's return does not show that the listener has
    // recorded its reply yet.
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_FALSE(seen.seen()[0].consumed);
    EXPECT_TRUE(seen.seen()[1].consumed);
}

TEST(FeatureRequest, LongCall) {
    auto [transport, handle] = make_rig(0xFF, 0x0B);
    answer_with(*transport, {"10 FF 0B 31 00 00 00"});
    std::array<std::uint8_t, 16> params{};
    // Each byte equals its position, so a shifted or dropped parameter shows in the written
    // report.
    for (std::size_t i = 0; i < params.size(); ++i) params[i] = static_cast<std::uint8_t>(i);
    auto result = run_sync(call_feature_long(handle, 3, params));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->type, MessageType::Short);
    EXPECT_EQ(
        transport->written(),
        std::vector<Bytes>{hex("11 FF 0B 31 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F")});
}

TEST(FeatureRequest, PingMatcher) {
    const auto ping = Hidpp20Message::short_message({0x01, 0x00, 1, 1}, {0, 0, 0x5A});
    const auto matcher = match_response(ping);
    struct Case {
        const char* received;
        bool accepted;
    };
    // A HID++ 1.0 error has 8F in third place, then the request's feature index as sub-id and its
    // function byte 11. It is accepted only as a short report.
    const Case cases[] = {
        {"10 01 00 11 04 05 5A", true},  // HID++ 2.0 answer
        {"11 01 00 11 04 05 5A 00 00 00 00 00 00 00 00 00 00 00 00 00", true},
        {"10 01 8F 00 11 01 00", true},  // HID++ 1.0 device
        {"11 01 8F 00 11 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
        {"10 02 8F 00 11 01 00", false},  // another device
        {"10 01 8F 00 12 01 00", false},  // another function
        {"10 01 8F 81 11 01 00", false},  // another sub-id
        {"10 01 00 10 04 05 5A", false},  // software id 0: a notification
        {"10 01 01 11 04 05 5A", false},  // another feature index
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced unchecked, so each row must be a well-formed report.
        EXPECT_EQ(matcher(*HidppMessage::from_wire(hex(c.received))), c.accepted) << c.received;
    }
}

}  // namespace
}  // namespace hidpp
