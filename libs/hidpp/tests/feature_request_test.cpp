/*
 * Runs feature calls over an in-process transport and checks both what was written and how the
 * received reports were sorted into replies, errors and foreign traffic. make_rig opens a channel
 * over a FakeTransport, and a responder then pushes scripted answers from inside the write, so it
 * must be installed before the call starts. Scripts hold 'x' where the software id goes, because
 * the id is picked when the call is made. Comparisons turn the id back into 'x' or read it out of
 * the recorded request. The matcher is also tested directly, with no channel.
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

// The wire form is kept in a local so that both span() calls view one object that lives until the
// copy is done.
Bytes wire(const HidppMessage& m) {
    auto w = m.to_wire();
    return Bytes(w.span().begin(), w.span().end());
}

// The channel shares the transport through its base pointer. The test keeps this typed pointer so
// that it can still script answers and read the recorded writes.
struct Rig {
    std::shared_ptr<FakeTransport> transport;
    FeatureHandle handle;
};

// The defaults appear as bytes 1 and 2 of the reports below, as in "10 01 05 ..". The check is an
// EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
Rig make_rig(DeviceIndex device = 0x01, FeatureIndex feature = 0x05) {
    auto transport = std::make_shared<FakeTransport>();
    auto channel = testing::open_fake_channel(transport, ChannelOptions{50ms, 1ms});
    EXPECT_TRUE(channel);
    return {transport, FeatureHandle{channel, device, feature}};
}

// Every request is answered with `answers`, each with its 'x' filled with the request's id.
void answer_with(FakeTransport& transport, std::vector<const char*> answers) {
    // The list is captured by value since the transport stores the responder beyond this
    // function's return. The answers are pushed in the listed order, which the "first" and
    // "foreign" cases depend on.
    transport.set_responder([answers](std::span<const std::uint8_t> request, FakeTransport& t) {
        for (const char* a : answers) t.push_input(testing::answer_to(request, a));
    });
}

TEST(FeatureRequest, CallsAndReplies) {
    struct Case {
        const char* name;
        std::uint8_t function;
        std::vector<const char*> answers;
        std::expected<const char*, std::string> reply;  // reply wire bytes, or error debug
    };
    // A reply carries the feature index in byte 2 and function plus id in byte 3. An error report
    // has FF in byte 2, which moves those two along by one and puts the code in byte 5: "10 01 FF
    // 05 2x 02 00" is code 2 for feature 5, function 2.
    const Case cases[] = {
        {"short reply", 2, {"10 01 05 2x 01 02 03"}, "10 01 05 2x 01 02 03"},
        {"function masked", 0x12, {"10 01 05 2x 01 02 03"}, "10 01 05 2x 01 02 03"},
        {"long reply",
         2,
         {"11 01 05 2x 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
         "11 01 05 2x 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
        {"notification first",
         2,
         {"10 01 05 20 0E 0E 0E", "10 01 05 2x 01 02 03"},
         "10 01 05 2x 01 02 03"},
        {"error report", 2, {"10 01 FF 05 2x 02 00"}, std::unexpected("Feature(InvalidArgument)")},
        {"error code 0", 2, {"10 01 FF 05 2x 00 00"}, std::unexpected("Feature(NoError)")},
        {"long error report, code 10",
         2,
         {"11 01 FF 05 2x 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
         std::unexpected("UnsupportedResponse")},
        // Error reports of another function, device or feature, and replies of another
        // feature or function, leave the call waiting.
        {"foreign reports",
         2,
         {"10 01 FF 05 3x 02 00", "10 02 FF 05 2x 02 00", "10 01 FF 06 2x 02 00",
          "10 01 06 2x 0E 0E 0E", "10 01 05 3x 0E 0E 0E", "10 01 05 2x 01 02 03"},
         "10 01 05 2x 01 02 03"},
        {"silence", 2, {}, std::unexpected("Channel(Timeout)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [transport, handle] = make_rig();
        answer_with(*transport, c.answers);
        auto result = run_sync(call_feature(handle, c.function, {0x0A, 0x00, 0x00}));
        const auto written = transport->written();
        // One expected request serves all rows, including the one that passes function 0x12: the
        // function has just the upper half of byte 3, so 0x12 is cut to 2 and must not spill into
        // the id or a neighbouring byte.
        EXPECT_EQ(testing::request_texts(written),
                  std::vector<std::string>{testing::report_text("10 01 05 2x 0A 00 00")});
        if (c.reply) {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_EQ(testing::request_text(wire(result->to_message())),
                      testing::report_text(*c.reply));
            // The id differs from call to call, so the expected header takes it from the request
            // that was actually written.
            EXPECT_EQ(result->header,
                      (Hidpp20Header{0x01, 0x05, 2, *testing::software_id_of(written.at(0))}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().debug(), c.reply.error());
        }
    }
}

// Other programs on the same interface (the Linux kernel's driver with id 1, another of our
// processes with an id of the rotation) and the device's notifications (id 0) send reports of
// the same shape as this call's reply: only the one with the call's own id is its answer.
TEST(FeatureRequest, OnlyTheRequestsOwnSoftwareIdAnswersIt) {
    // The three sources of a foreign id: 0, 1, or another id of the rotation.
    enum class Other { Notification, KernelDriver, AnotherRotationId };
    struct Case {
        const char* name;
        Other other;
        bool error_report;
    };
    const Case cases[] = {
        {"notification, id 0", Other::Notification, false},
        {"kernel driver's reply, id 1", Other::KernelDriver, false},
        {"kernel driver's error report, id 1", Other::KernelDriver, true},
        {"another process's reply", Other::AnotherRotationId, false},
        {"another process's error report", Other::AnotherRotationId, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [transport, handle] = make_rig();
        RecordingListener seen;
        auto guard = handle.channel->add_listener(seen.callback());
        const Case here = c;
        transport->set_responder([here](std::span<const std::uint8_t> request, FakeTransport& t) {
            const std::uint8_t own = *testing::software_id_of(request);
            // The rotation case needs an id that differs from the call's own and is neither 0 nor
            // 1. Own id 9 gives 10, while 15, the largest that fits in four bits, goes round to 2.
            const std::uint8_t other = here.other == Other::Notification   ? 0
                                       : here.other == Other::KernelDriver ? 1
                                       : own == 15                         ? 2
                                                                           : own + 1;
            const auto b3 = static_cast<std::uint8_t>(0x20 | other);
            // The foreign report is pushed ahead of the real answer and agrees with it in device,
            // feature and function, so a match that ignored the id would take it. Its 0E
            // parameters, or its error code, then show up in the result checks.
            t.push_input(here.error_report ? Bytes{0x10, 0x01, 0xFF, 0x05, b3, 0x03, 0x00}
                                           : Bytes{0x10, 0x01, 0x05, b3, 0x0E, 0x0E, 0x0E});
            t.push_input(testing::answer_to(request, "10 01 05 2x 01 02 03"));
        });
        auto result = run_sync(call_feature(handle, 2, {0x0A, 0x00, 0x00}));
        ASSERT_TRUE(result) << result.error().debug();
        EXPECT_EQ(result->params[0], 0x01) << "the other program's report was taken";
        EXPECT_EQ(result->header.software_id, *testing::software_id_of(transport->written()[0]));
        // Both reports must be recorded before seen() is indexed, since it returns a copy of what
        // has arrived so far.
        ASSERT_TRUE(seen.wait_for(2));
        EXPECT_FALSE(seen.seen()[0].consumed);
        EXPECT_TRUE(seen.seen()[1].consumed);
    }
}

// The first report has the call's function number but id 0. Listeners get it marked as not
// consumed, and they also get the real reply, marked as consumed by the call.
TEST(FeatureRequest, NotificationReachesListenersUnconsumed) {
    auto [transport, handle] = make_rig();
    RecordingListener seen;
    auto guard = handle.channel->add_listener(seen.callback());
    answer_with(*transport, {"10 01 05 20 0E 0E 0E", "10 01 05 2x 01 02 03"});
    ASSERT_TRUE(run_sync(call_feature(handle, 2, {})));
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_FALSE(seen.seen()[0].consumed);
    EXPECT_TRUE(seen.seen()[1].consumed);
}

// Sixteen parameters fill a 20-byte long report after its four header bytes. The scripted answer
// is a short report, so this also fixes that a reply may be of another length than its request and
// keeps its own type.
TEST(FeatureRequest, LongCall) {
    auto [transport, handle] = make_rig(0xFF, 0x0B);
    answer_with(*transport, {"10 FF 0B 3x 00 00 00"});
    std::array<std::uint8_t, 16> params{};
    for (std::size_t i = 0; i < params.size(); ++i) params[i] = static_cast<std::uint8_t>(i);
    auto result = run_sync(call_feature_long(handle, 3, params));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->type, MessageType::Short);
    EXPECT_EQ(testing::request_texts(transport->written()),
              std::vector<std::string>{testing::report_text(
                  "11 FF 0B 3x 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F")});
}

TEST(FeatureRequest, PingMatcher) {
    // A ping with software id 9: byte 3 (or byte 4 of the 0x8F report) reads 0x19.
    const auto ping = Hidpp20Message::short_message({0x01, 0x00, 1, 9}, {0, 0, 0x5A});
    const auto matcher = match_response(ping);
    struct Case {
        const char* received;
        bool accepted;
    };
    // The 2.0 answer is accepted in short and long form, but the 0x8F rejection just in the short
    // one. In that rejection the echoed feature index is byte 3 and function plus id is byte 4, so
    // rows vary one of these at a time.
    const Case cases[] = {
        {"10 01 00 19 04 05 5A", true},  // HID++ 2.0 answer
        {"11 01 00 19 04 05 5A 00 00 00 00 00 00 00 00 00 00 00 00 00", true},
        {"10 01 8F 00 19 01 00", true},  // HID++ 1.0 device
        {"11 01 8F 00 19 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
        {"10 02 8F 00 19 01 00", false},  // another device
        {"10 01 8F 00 29 01 00", false},  // another function
        {"10 01 8F 81 19 01 00", false},  // another sub-id
        {"10 01 00 10 04 05 5A", false},  // software id 0: a notification
        {"10 01 00 11 04 05 5A", false},  // software id 1: the kernel driver's ping
        {"10 01 8F 00 11 01 00", false},  // ... and its HID++ 1.0 rejection
        {"10 01 00 1A 04 05 5A", false},  // another id of the rotation
        {"10 01 01 19 04 05 5A", false},  // another feature index
    };
    for (const auto& c : cases) {
        // from_wire has to yield a message for every row, so rows are whole reports: 7 bytes after
        // 10, 20 bytes after 11.
        EXPECT_EQ(matcher(*HidppMessage::from_wire(hex(c.received))), c.accepted) << c.received;
    }
}

}  // namespace
}  // namespace hidpp
