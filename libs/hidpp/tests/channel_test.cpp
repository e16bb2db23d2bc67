/*
 * Drives a HidppChannel over a FakeTransport and checks channel creation, request matching,
 * deadlines, logging and shutdown. A test usually scripts input through a responder that runs on a
 * write, sends a request built by msg() with a matcher from same_header(), and compares the result
 * with what a RecordingListener saw. The channel reads on its own thread, so tests wait for a
 * listener count or a read count before they assert. The use count of the shared transport serves
 * as a probe for whether the channel and its reader have let go.
 */
#include "hidpp/channel.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fake_transport.hpp"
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

// The first value is the request deadline, the second the pause after a failed read. A test that
// expects a timeout therefore costs about 50 ms; tests that must not run into the deadline pass
// their own options.
ChannelOptions fast_options() {
    return ChannelOptions{50ms, 1ms};
}

// Text that is no valid message is recorded as a test failure, but the test goes on with a default
// message, because the fatal ASSERT macros cannot be used in a function that returns a value.
HidppMessage msg(const char* text) {
    auto m = HidppMessage::from_wire(hex(text));
    EXPECT_TRUE(m) << text;
    return m.value_or(HidppMessage{});
}

// Gives the serialized form as a plain byte vector, so that messages can be compared with hex()
// literals through ==.
Bytes wire(const HidppMessage& m) {
    auto w = m.to_wire();
    return Bytes(w.span().begin(), w.span().end());
}

// Accepts messages with the same first three header bytes as `m`.
ResponseMatcher same_header(const HidppMessage& m) {
    // The header bytes are captured by value, so the matcher does not depend on the lifetime of
    // `m`. For "10 01 05 2A 0A 00 00" it accepts device 0x01 with bytes 0x05 and 0x2A, whatever
    // the report id and the parameters are.
    return [d = m.device_index(), b2 = m.byte2(), b3 = m.byte3()](const HidppMessage& r) {
        return r.device_index() == d && r.byte2() == b2 && r.byte3() == b3;
    };
}

// The whole list is pushed again on each write, in the given order. The lambda owns its copy of
// the reports, so the caller's vector may go away.
FakeTransport::Responder answer_with(std::vector<Bytes> reports) {
    return [reports](std::span<const std::uint8_t>, FakeTransport& t) {
        for (const auto& r : reports) t.push_input(r);
    };
}

// The reply repeats the header of what was written, so it satisfies same_header() for the request
// that caused it.
FakeTransport::Responder echo() {
    return [](std::span<const std::uint8_t> report, FakeTransport& t) {
        t.push_input(Bytes(report.begin(), report.end()));
    };
}

// Tests compare transport.use_count() with the number of owners they expect: 1 means that only the
// test still holds the transport, 2 that the channel does too.
struct Rig {
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<HidppChannel> channel;
};

// A channel that fails to open is only recorded as a failure here, since ASSERT cannot leave a
// function with a return value.
Rig make_rig(std::optional<ReportKinds> kinds = ReportKinds{true, true},
             ChannelOptions options = fast_options()) {
    auto transport = std::make_shared<FakeTransport>(kinds);
    auto channel = testing::open_fake_channel(transport, options);
    EXPECT_TRUE(channel);
    return {transport, channel};
}

// Keeps the result of a coroutine that is spawned detached, where it would otherwise be dropped.
// `out` is held by reference across the suspension, so it must outlive the io_context run; it
// stays empty if the awaitable never finishes.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> awaitable, std::optional<T>& out) {
    out = co_await std::move(awaitable);
}

// Runs `awaitable` until it finishes or the caller's own timer runs out; true when the
// caller gave up.
template <class T>
asio::awaitable<bool> give_up_after(asio::awaitable<T> awaitable,
                                    std::chrono::milliseconds patience) {
    // The timer runs on the executor of the calling coroutine, so both sides of the race below are
    // driven by the same context.
    asio::steady_timer timer(co_await asio::this_coro::executor, patience);
    // The || operator cancels the side that loses. If the timer wins, the awaitable is cancelled
    // in mid-wait, which is how the tests abandon a request.
    auto outcome = co_await (std::move(awaitable) || timer.async_wait(asio::use_awaitable));
    // The variant's index follows the operand order: 0 is the awaitable, 1 the timer.
    co_return outcome.index() == 1;
}

// Polls once per millisecond for state that has no signal to wait on, such as a use count. The
// predicate is tested before the clock, so a condition that already holds returns true without
// sleeping, and the limit is spent only when the condition fails to come true.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The transport states its report kinds itself here. One supported kind is enough to open a
// channel; with neither, creation fails.
TEST(ChannelCreate, FromReportKinds) {
    struct Case {
        ReportKinds kinds;
        bool ok;
    };
    const Case cases[] = {{{true, true}, true},
                          {{false, true}, true},
                          {{true, false}, true},
                          {{false, false}, false}};
    for (const auto& c : cases) {
        auto transport = std::make_shared<FakeTransport>(c.kinds, 0x046d, 0xc548);
        auto created = run_sync(HidppChannel::create(transport, fast_options()));
        ASSERT_EQ(created.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(created.error(), ChannelError::hidpp_not_supported());
            // `created` holds an error in this case, so the dereference below must not be reached.
            continue;
        }
        const auto& ch = *created;
        EXPECT_EQ(ch->vendor_id(), 0x046d);
        EXPECT_EQ(ch->product_id(), 0xc548);
        const SoftwareId id = ch->next_software_id();
        // The unary plus promotes a byte-sized id to int, so a failure prints a number instead of
        // a character.
        EXPECT_TRUE(id >= 2 && id <= 15) << +id;
        EXPECT_EQ(ch->short_reports_allowed(), c.kinds.short_reports);
        EXPECT_EQ(ch->long_reports_allowed(), c.kinds.long_reports);
    }
}

// Vendor collections in the usual HID++ shape: report id, 8-bit fields, one usage, Input.
constexpr const char* kShortCollection =
    "06 00 FF 09 01 A1 01 85 10 75 08 95 06 15 00 26 FF 00 09 01 81 00 09 01 91 00 C0";
constexpr const char* kLongCollection =
    "06 00 FF 09 02 A1 01 85 11 75 08 95 13 15 00 26 FF 00 09 02 81 00 09 02 91 00 C0";

// Whether a channel opens, and with which kinds, must follow from the descriptor alone, as the
// transport names no kinds. Cases without `kinds` must be refused with the same error as a
// transport that states neither kind.
TEST(ChannelCreate, DecidesReportKindsFromTheDescriptor) {
    struct Case {
        const char* name;
        std::string descriptor;
        std::optional<ReportKinds> kinds;  // none: HidppNotSupported
    };
    const std::string both = std::string(kShortCollection) + " " + kLongCollection;
    const Case cases[] = {
        {"both", both, ReportKinds{true, true}},
        {"long only", kLongCollection, ReportKinds{false, true}},
        {"short only", kShortCollection, ReportKinds{true, false}},
        // A mouse report 0x02 comes first; the HID++ reports are still found by id.
        {"after a mouse report",
         "05 01 09 02 A1 01 85 02 05 09 19 01 29 05 75 01 95 05 81 02 C0 " + both,
         ReportKinds{true, true}},
        // No report ids: the one input report, usages 1..2 on the vendor page.
        {"no report ids", "06 00 FF 09 01 A1 01 75 08 95 13 19 01 29 02 81 00 C0",
         ReportKinds{true, true}},
        {"no report ids, usage 1", "06 00 FF 09 01 A1 01 75 08 95 06 09 01 81 00 C0",
         ReportKinds{true, false}},
        {"wrong usage", "06 00 FF 09 01 A1 01 85 10 75 08 95 06 09 03 81 00 C0", std::nullopt},
        {"other page", "06 01 FF 09 01 A1 01 85 10 75 08 95 06 09 01 81 00 C0", std::nullopt},
        // The report begins with padding, not with a data field.
        {"padding first", "06 00 FF 09 01 A1 01 85 10 75 08 95 01 81 01 09 01 95 05 81 00 C0",
         std::nullopt},
        {"output only", "06 00 FF 09 01 A1 01 85 10 75 08 95 06 09 01 91 00 C0", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // nullopt means that the transport does not know its report kinds, which leaves the
        // descriptor as the source.
        auto transport = std::make_shared<FakeTransport>(std::nullopt);
        transport->set_descriptor(hex(c.descriptor));
        auto created = run_sync(HidppChannel::create(transport, fast_options()));
        if (!c.kinds) {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error(), ChannelError::hidpp_not_supported());
            continue;
        }
        ASSERT_TRUE(created) << created.error().debug();
        EXPECT_EQ((*created)->short_reports_allowed(), c.kinds->short_reports);
        EXPECT_EQ((*created)->long_reports_allowed(), c.kinds->long_reports);
    }
}

// Two failures are kept apart: a descriptor that cannot be fetched yields the transport's own
// error wrapped as an implementation error, and one that is fetched but cannot be parsed yields a
// ReportDescriptor error that carries the parser's error.
TEST(ChannelCreate, DescriptorFailures) {
    auto unreadable = std::make_shared<FakeTransport>(std::nullopt);
    const auto error = testing::fake_error("no descriptor");
    unreadable->set_descriptor_error(error);
    auto a = run_sync(HidppChannel::create(unreadable, fast_options()));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), ChannelError::implementation(error));

    auto garbled = std::make_shared<FakeTransport>(std::nullopt);
    garbled->set_descriptor(hex("06 00"));  // an item cut short
    auto b = run_sync(HidppChannel::create(garbled, fast_options()));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), ChannelError::Kind::ReportDescriptor);
    ASSERT_NE(b.error().descriptor_error(), nullptr);
}

// The notification shares the device and the 0x05 byte with the request and differs only in the
// last header byte, 0x20 against 0x2A. The matcher must pass over it and take the second report,
// while the listener sees both, with the consumed flag telling them apart.
TEST(ChannelRequest, ReplyIsConsumedAndNotificationIsNot) {
    auto [transport, channel] = make_rig();
    RecordingListener seen;
    auto guard = channel->add_listener(seen.callback());
    const auto request = msg("10 01 05 2A 0A 00 00");
    const Bytes notification = hex("10 01 05 20 01 02 03");
    const Bytes reply = hex("10 01 05 2A 04 05 06");
    transport->set_responder(answer_with({notification, reply}));

    // The sink has to exist before the request runs, because the records checked below are emitted
    // during it.
    velmora::log::CaptureSink capture("trace");
    auto result = run_sync(channel->request(request, same_header(request)));
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(wire(*result), reply);
    EXPECT_EQ(transport->written(), std::vector<Bytes>{hex("10 01 05 2A 0A 00 00")});

    // The request may resume before the listener has been called for the reply, so wait for both
    // messages before looking at them.
    ASSERT_TRUE(seen.wait_for(2));
    auto s = seen.seen();
    EXPECT_EQ(wire(s[0].message), notification);
    EXPECT_FALSE(s[0].consumed);
    EXPECT_EQ(wire(s[1].message), reply);
    EXPECT_TRUE(s[1].consumed);

    auto requests = capture.find("hidpp request", "hidpp::channel");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].level, velmora::log::Level::Trace);
    // Header bytes are logged in decimal: 0x2A appears as 42.
    EXPECT_EQ(requests[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                      {"dev", "1"}, {"feat", "5"}, {"func", "42"}}));
    auto responses = capture.find("hidpp response", "hidpp::channel");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"dev", "1"}, {"feat", "5"}}));
    EXPECT_TRUE(capture.find("hidpp no response").empty());
}

// Both matchers accept either reply, so only the order of the queue decides who gets which: AA
// must go to the first request and BB to the second.
TEST(ChannelRequest, IdenticalRequestsAreServedOldestFirst) {
    auto [transport, channel] = make_rig();
    const auto request = msg("10 01 05 2A 00 00 00");
    // Both requests are queued before the second write: answer both then.
    transport->set_responder([n = 0](std::span<const std::uint8_t>, FakeTransport& t) mutable {
        // The first write stays unanswered; the counter lives in the lambda, which is why it is
        // mutable.
        if (++n == 2) {
            t.push_input(hex("10 01 05 2A AA 00 00"));
            t.push_input(hex("10 01 05 2A BB 00 00"));
        }
    });
    std::optional<std::expected<HidppMessage, ChannelError>> first, second;
    // Nothing runs until run() is called, and then on this one thread, so the order of the two
    // spawns is the order in which the requests are queued.
    asio::io_context context(1);
    asio::co_spawn(context, store_into(channel->request(request, same_header(request)), first),
                   asio::detached);
    asio::co_spawn(context, store_into(channel->request(request, same_header(request)), second),
                   asio::detached);
    // Returns once both coroutines have finished, so the optionals can be read afterwards without
    // further waiting.
    context.run();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_TRUE(*first) << first->error().debug();
    ASSERT_TRUE(*second) << second->error().debug();
    EXPECT_EQ((*first)->parameters()[0], 0xAA);
    EXPECT_EQ((*second)->parameters()[0], 0xBB);
}

// Each case sends a malformed report and then a good one that answers the request. The result must
// be the good one, and the listener must count one message, so the bad report is dropped without
// disturbing the reader.
TEST(ChannelRequest, MalformedReportsReachNeitherRequestsNorListeners) {
    const char* good = "10 01 05 2A 01 02 03";
    struct Case {
        const char* name;
        Bytes report;
    };
    Bytes short_as_20 = hex(good);
    // Pads the 7 valid bytes with 13 zeros, so the content is right for id 0x10 and only the
    // length is wrong.
    short_as_20.resize(20, 0);
    const Case cases[] = {
        {"0x10 with 20 bytes", short_as_20},
        {"0x11 with 7 bytes", hex("11 01 05 2A 0E 0E 0E")},
        {"empty read", {}},
        {"report id 0x20", hex("20 01 05 2A 0E 0E 0E")},
        {"0x10 with 6 bytes", hex("10 01 05 2A 0E 0E")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [transport, channel] = make_rig();
        RecordingListener seen;
        auto guard = channel->add_listener(seen.callback());
        transport->set_responder(answer_with({c.report, hex(good)}));
        const auto request = msg("10 01 05 2A 00 00 00");
        auto result = run_sync(channel->request(request, same_header(request)));
        ASSERT_TRUE(result);
        EXPECT_EQ(wire(*result), hex(good));
        ASSERT_TRUE(seen.wait_for(1));
        std::this_thread::sleep_for(5ms);  // nothing else may follow
        ASSERT_EQ(seen.seen().size(), 1u);
        EXPECT_EQ(wire(seen.seen()[0].message), hex(good));
    }
}

// The channel's 10 s deadline lies far beyond the caller's 10 ms, so the request ends by
// cancellation and not by timeout. Its entry stays in the channel and can still claim a reply,
// which keeps listeners from taking that reply for a notification.
TEST(ChannelRequest, AbandonedRequestStillConsumesItsLateReply) {
    auto [transport, channel] = make_rig(ReportKinds{true, true}, ChannelOptions{10s, 1ms});
    RecordingListener seen;
    auto guard = channel->add_listener(seen.callback());
    const auto request = msg("10 FF 81 02 00 00 00");

    velmora::log::CaptureSink capture("trace");
    EXPECT_TRUE(run_sync(give_up_after(channel->request(request, same_header(request)), 10ms)));
    // The caller's own timeout is not the channel's: nothing is logged as unanswered.
    EXPECT_TRUE(capture.find("hidpp no response").empty());

    transport->push_input(hex("10 FF 81 02 00 03 00"));
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_TRUE(seen.seen()[0].consumed);

    // The entry took the reply and is gone: the same reply again is nobody's.
    transport->push_input(hex("10 FF 81 02 00 03 00"));
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_FALSE(seen.seen()[1].consumed);
}

// Counterpart to the test above: an abandoned entry lives on only until another request is made.
TEST(ChannelRequest, NextRequestPrunesAnAbandonedOne) {
    auto [transport, channel] = make_rig(ReportKinds{true, true}, ChannelOptions{10s, 1ms});
    RecordingListener seen;
    auto guard = channel->add_listener(seen.callback());
    const auto abandoned = msg("10 FF 81 02 00 00 00");
    EXPECT_TRUE(run_sync(give_up_after(channel->request(abandoned, same_header(abandoned)), 10ms)));

    const auto next = msg("10 FF 81 05 00 00 00");
    // Both replies are sent on the write of `next`, by which time the old entry must be gone. The
    // first differs from `next` in its last header byte, 0x02 against 0x05, so that request cannot
    // claim it either.
    transport->set_responder(
        answer_with({hex("10 FF 81 02 00 03 00"), hex("10 FF 81 05 07 00 00")}));
    auto result = run_sync(channel->request(next, same_header(next)));
    ASSERT_TRUE(result);
    EXPECT_EQ(wire(*result), hex("10 FF 81 05 07 00 00"));

    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_FALSE(seen.seen()[0].consumed);  // the abandoned entry was pruned before it came
    EXPECT_TRUE(seen.seen()[1].consumed);
}

// Unlike an abandoned request, one that reaches the channel's deadline gives up its claim, so a
// late reply arrives unconsumed.
TEST(ChannelRequest, TimeoutLeavesTheLateReplyToOthers) {
    auto [transport, channel] = make_rig();
    RecordingListener seen;
    auto guard = channel->add_listener(seen.callback());
    const auto request = msg("10 01 05 2A 00 00 00");
    const Bytes late = hex("10 01 05 2A 09 09 09");

    velmora::log::CaptureSink capture("trace");
    // No responder is set, so this runs into the 50 ms deadline of fast_options().
    auto result = run_sync(channel->request(request, same_header(request)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ChannelError::timeout());
    auto traces = capture.find("hidpp no response", "hidpp::channel");
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"dev", "1"}, {"feat", "5"}, {"error", "Timeout"}}));

    // Unclaimed: straight to the listeners.
    transport->push_input(late);
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_FALSE(seen.seen()[0].consumed);

    // Arriving while an identical request waits, it goes to that request, not to the dead
    // entry of the one that timed out.
    transport->set_responder(answer_with({late}));
    auto again = run_sync(channel->request(request, same_header(request)));
    ASSERT_TRUE(again);
    EXPECT_EQ(wire(*again), late);
}

// A refused write ends the request with the transport's error, without waiting for the deadline,
// and is logged like other unanswered requests.
TEST(ChannelRequest, WriteFailureIsAnImplementationError) {
    auto [transport, channel] = make_rig();
    RecordingListener seen;
    auto guard = channel->add_listener(seen.callback());
    const auto error = testing::fake_error("write refused");
    transport->set_write_error(error);
    const auto request = msg("10 01 05 2A 00 00 00");

    velmora::log::CaptureSink capture("trace");
    auto result = run_sync(channel->request(request, same_header(request)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ChannelError::implementation(error));
    auto traces = capture.find("hidpp no response");
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].get("error"), "Implementation(FakeError(write refused))");

    // Its entry is gone.
    transport->push_input(hex("10 01 05 2A 00 00 00"));
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_FALSE(seen.seen()[0].consumed);
}

// The deadline has to start no later than the write. If it covered only the wait for the reply, a
// write that never completes would block the caller forever.
TEST(ChannelRequest, DeadlineCoversAHangingWrite) {
    auto [transport, channel] = make_rig();
    transport->set_writes_hang(true);
    const auto request = msg("10 01 05 2A 00 00 00");
    auto result = run_sync(channel->request(request, same_header(request)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ChannelError::timeout());
    EXPECT_EQ(transport->write_count(), 1u);
}

// A short message widens to a long report when only long ones are allowed: id 0x10 becomes 0x11
// and 13 zero bytes bring 7 bytes up to 20. A long message cannot shrink, so a channel with short
// reports only must refuse it.
TEST(ChannelRequest, ReportKindDecidesTheWireForm) {
    struct Case {
        ReportKinds kinds;
        const char* message;
        std::optional<std::string> written;  // none: MessageTypeNotSupported, nothing written
    };
    const char* long_message = "11 FF 82 B5 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10";
    const Case cases[] = {
        {{true, true}, "10 FF 81 02 01 02 03", "10 FF 81 02 01 02 03"},
        {{true, false}, "10 FF 81 02 01 02 03", "10 FF 81 02 01 02 03"},
        {{false, true},
         "10 FF 81 02 01 02 03",
         "11 FF 81 02 01 02 03 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {{true, true}, long_message, long_message},
        {{false, true}, long_message, long_message},
        {{true, false}, long_message, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto [transport, channel] = make_rig(c.kinds);
        transport->set_responder(echo());
        const auto request = msg(c.message);
        velmora::log::CaptureSink capture("trace");
        // In the widened case the echo comes back with id 0x11 although the request was built with
        // 0x10; it still matches because same_header() ignores the report id.
        auto result = run_sync(channel->request(request, same_header(request)));
        // Sends the same message without waiting for a reply, which is why a successful case
        // expects the wire form twice in written().
        auto sent = run_sync(channel->channel_send(request));
        if (!c.written) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), ChannelError::message_type_not_supported());
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error(), ChannelError::message_type_not_supported());
            EXPECT_EQ(transport->write_count(), 0u);
            // The refusal comes before the request is traced, so not even a "hidpp request" record
            // may appear.
            EXPECT_TRUE(capture.events().empty());
            continue;
        }
        ASSERT_TRUE(result) << result.error().debug();
        EXPECT_TRUE(sent);
        EXPECT_EQ(transport->written(), (std::vector<Bytes>{hex(*c.written), hex(*c.written)}));
    }
}

TEST(ChannelLifecycle, ReleaseEndsABlockedReader) {
    auto [transport, channel] = make_rig();
    // Makes sure the reader has entered a read, so that the release has to interrupt it and does
    // not merely win a race against its start.
    ASSERT_TRUE(transport->wait_for_read_calls(1));
    channel.reset();  // returns only once the reader has been joined
    // Only the test's reference is left: neither the channel nor its reader thread may still hold
    // the transport.
    EXPECT_EQ(transport.use_count(), 1);
}

TEST(ChannelLifecycle, GuardsUnsubscribeAndOutliveTheChannel) {
    auto [transport, channel] = make_rig();
    RecordingListener kept, dropped;
    auto keep = channel->add_listener(kept.callback());
    auto drop = channel->add_listener(dropped.callback());
    EXPECT_NE(keep->id(), drop->id());
    drop.reset();
    transport->push_input(hex("10 01 05 20 00 00 00"));
    ASSERT_TRUE(kept.wait_for(1));
    // Leaves time for a wrong delivery to show up; `kept` having its message does not prove that
    // the other callback was skipped.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(dropped.seen().empty());

    channel.reset();
    keep.reset();  // the channel is gone: nothing to do
    EXPECT_EQ(transport.use_count(), 1);
}

TEST(ChannelLifecycle, ReaderPausesAfterAFailedRead) {
    auto transport = std::make_shared<FakeTransport>();
    // Must be set before the channel opens, because the reader starts to read at once.
    transport->set_reads_fail(true);
    auto channel =
        testing::open_fake_channel(transport, ChannelOptions{50ms, std::chrono::hours(1)});
    ASSERT_TRUE(channel);
    ASSERT_TRUE(transport->wait_for_read_calls(1));
    // With a pause of one hour, a second read within these 30 ms would mean that the pause was not
    // kept.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(transport->read_calls(), 1u);  // still pausing, not spinning
    channel.reset();                         // shutdown cuts the pause short
    EXPECT_EQ(transport.use_count(), 1);
}

TEST(ChannelLifecycle, ReadingResumesAfterErrors) {
    auto [transport, channel] = make_rig();
    RecordingListener seen;
    auto guard = channel->add_listener(seen.callback());
    // Three failed reads come before the good one, so the message arrives with the fourth read at
    // the earliest. The count below is a lower bound, as the reader may already be in its next
    // read.
    for (int i = 0; i < 3; ++i) transport->push_read_error();
    transport->push_input(hex("10 01 05 20 01 00 00"));
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.seen()[0].message.parameters()[0], 0x01);
    EXPECT_GE(transport->read_calls(), 4u);
}

// Kills the reader: a matcher runs on the reader thread, and this one throws.
ResponseMatcher throwing_matcher() {
    // The explicit bool is needed: a body that only throws would deduce void, which does not fit a
    // matcher.
    return [](const HidppMessage&) -> bool { throw std::runtime_error("matcher broke"); };
}

TEST(ChannelLifecycle, ReaderFailureIsLoggedAtRelease) {
    auto [transport, channel] = make_rig();
    transport->set_responder(answer_with({hex("10 01 05 20 00 00 00")}));
    const auto request = msg("10 01 05 2A 00 00 00");
    (void)run_sync(channel->request(request, throwing_matcher()));
    // The two owners left are the test and the channel; the reader held a third reference until it
    // ended.
    ASSERT_TRUE(wait_until([&] { return transport.use_count() == 2; }));  // reader ended

    // Opened only after the reader has ended, so finding the record below shows that it was
    // written by the release and not at the moment of the failure.
    velmora::log::CaptureSink capture("trace");
    channel.reset();
    auto errors = capture.find("hidpp reader thread failed", "hidpp::channel");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, velmora::log::Level::Error);
    EXPECT_EQ(errors[0].get("error"), "matcher broke");
}

// When the reader dies, nobody is left to deliver replies, so requests already waiting must be
// failed as well, including those whose matcher did not throw.
TEST(ChannelLifecycle, ADeadReaderFailsWaitingAndLaterRequestsAtOnce) {
    // A deadline far beyond the test: a request that waits for it has not been failed.
    auto [transport, channel] = make_rig(ReportKinds{true, true}, ChannelOptions{1h, 1ms});
    // The second write brings a report: both requests are queued by then.
    transport->set_responder([](std::span<const std::uint8_t>, FakeTransport& t) {
        // The report's 0x20 does not match the 0x3A of `waiting`, so its matcher declines and the
        // throwing one gets to run.
        if (t.write_count() == 2) t.push_input(hex("10 01 05 20 00 00 00"));
    });
    const auto waiting = msg("10 01 05 3A 00 00 00");  // never answered
    const auto doomed = msg("10 01 05 2A 00 00 00");
    std::optional<std::expected<HidppMessage, ChannelError>> first, second;
    asio::io_context context(1);
    asio::co_spawn(context, store_into(channel->request(waiting, same_header(waiting)), first),
                   asio::detached);
    asio::co_spawn(context, store_into(channel->request(doomed, throwing_matcher()), second),
                   asio::detached);
    context.run();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, std::unexpected(ChannelError::closed()));
    EXPECT_EQ(*second, std::unexpected(ChannelError::closed()));
    EXPECT_TRUE(channel->closed());

    // Later requests are refused before anything is written.
    auto later = run_sync(channel->request(waiting, same_header(waiting)));
    EXPECT_EQ(later, std::unexpected(ChannelError::closed()));
    EXPECT_EQ(transport->write_count(), 2u);
}

// A transport error that says the interface is gone.
struct GoneError : TransportErrorObject {
    std::string display() const override { return "gone"; }
    std::string debug() const override { return "Gone"; }
    bool disconnected() const override { return true; }
};

// The transport's own error becomes the close reason and is handed to pending and later requests
// alike, in contrast to a reader that dies from an exception, which gives the plain closed()
// error.
TEST(ChannelLifecycle, AnInterfaceThatGoesAwayFailsWaitingAndLaterRequestsWithItsError) {
    // A deadline far beyond the test: a request that waits for it has not been failed.
    auto [transport, channel] = make_rig(ReportKinds{true, true}, ChannelOptions{1h, 1ms});
    const BoxedError gone = std::make_shared<GoneError>();
    transport->set_responder(
        [gone](std::span<const std::uint8_t>, FakeTransport& t) { t.push_read_error(gone); });
    EXPECT_TRUE(run_sync(give_up_after(channel->wait_closed(), 20ms)));  // still open
    EXPECT_EQ(channel->close_reason(), std::nullopt);

    const auto request = msg("10 01 05 31 00 00 00");
    std::optional<std::expected<HidppMessage, ChannelError>> waiting;
    std::optional<ChannelError> closed;
    // The coroutine reaches its captures through the lambda object, so that object must stay alive
    // until run() returns. Calling a temporary lambda here would leave the frame with dangling
    // references.
    auto wait_closed = [&]() -> asio::awaitable<void> {
        co_await channel->wait_closed();
        closed = channel->close_reason();
    };
    asio::io_context context(1);
    // Spawned ahead of the request, so it is already waiting when the request's write triggers the
    // error.
    asio::co_spawn(context, wait_closed(), asio::detached);
    asio::co_spawn(context, store_into(channel->request(request, same_header(request)), waiting),
                   asio::detached);
    context.run();
    ASSERT_TRUE(waiting && closed);
    EXPECT_EQ(*waiting, std::unexpected(ChannelError::implementation(gone)));
    EXPECT_EQ(*closed, ChannelError::implementation(gone));
    EXPECT_TRUE(channel->closed());
    EXPECT_EQ(channel->close_reason(), ChannelError::implementation(gone));
    run_sync(channel->wait_closed());        // at once now
    EXPECT_EQ(transport->read_calls(), 1u);  // nothing is read after the interface went away

    auto later = run_sync(channel->request(request, same_header(request)));
    EXPECT_EQ(later, std::unexpected(ChannelError::implementation(gone)));
    EXPECT_EQ(transport->write_count(), 1u);

    // Any other failed read is passing: the reader reads on.
    auto [other, open] = make_rig();
    other->push_read_error();
    // A second read can only begin if the reader survived the first error and its 1 ms pause.
    ASSERT_TRUE(other->wait_for_read_calls(2));
    EXPECT_FALSE(open->closed());
}

// An exception from a listener is contained per call: it must neither keep the message from the
// other listener nor end the reader thread, as a throwing matcher does.
TEST(ChannelLifecycle, AThrowingListenerIsLoggedPerCallAndReadingGoesOn) {
    auto [transport, channel] = make_rig();
    velmora::log::CaptureSink capture("trace");
    auto broken = channel->add_listener(
        [](const HidppMessage&, bool) { throw std::runtime_error("listener broke"); });
    RecordingListener seen;
    auto guard = channel->add_listener(seen.callback());
    transport->push_input(hex("10 01 05 20 01 00 00"));
    transport->push_input(hex("10 01 05 20 02 00 00"));
    ASSERT_TRUE(seen.wait_for(2));
    ASSERT_TRUE(wait_until(
        [&] { return capture.find("hidpp listener failed", "hidpp::channel").size() == 2; }));
    auto errors = capture.find("hidpp listener failed", "hidpp::channel");
    EXPECT_EQ(errors[0].level, velmora::log::Level::Error);
    EXPECT_EQ(errors[0].get("error"), "listener broke");

    // A request that completes now proves that the reader is still delivering.
    transport->set_responder(echo());
    const auto request = msg("10 01 05 2A 00 00 00");
    auto reply = run_sync(channel->request(request, same_header(request)));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(channel->closed());
}

TEST(ChannelLifecycle, LastReleaseInsideAListenerDoesNotJoinTheReader) {
    auto [transport, channel] = make_rig();
    // The pattern add_listener forbids: the callback keeps the channel alive.
    auto holder = std::make_shared<std::shared_ptr<HidppChannel>>(channel);
    auto guard = channel->add_listener([holder](const HidppMessage&, bool) { holder->reset(); });
    // Not the last release yet: the holder still owns the channel. The callback drops that
    // reference, so the destructor runs on the reader thread, which would wait for itself if it
    // tried to join.
    channel.reset();
    transport->push_input(hex("10 01 05 20 00 00 00"));
    // The release happens on another thread, and the reader lets go of the transport only after
    // the callback returns, so the count has to be polled.
    EXPECT_TRUE(wait_until([&] { return transport.use_count() == 1; }));
}

// Waits out the real default deadline, so this test takes about five seconds. A changed default
// must be changed here too.
TEST(ChannelRequest, RealDefaultDeadline) {
    const ChannelOptions defaults;
    EXPECT_EQ(defaults.request_timeout, 5s);
    EXPECT_EQ(defaults.read_error_pause, 10ms);
    auto [transport, channel] = make_rig(ReportKinds{true, true}, defaults);
    const auto request = msg("10 01 05 2A 00 00 00");
    auto result = run_sync(channel->request(request, same_header(request)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ChannelError::timeout());
}

}  // namespace
}  // namespace hidpp
