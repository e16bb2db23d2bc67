/*
 * Pins down the IPC wire format by comparing encoded frames with literal hex bytes, decoding
 * hand-made bytes, and sending values through both directions. The golden tests fix the exact
 * layout, while the round-trip tests check that encoder and decoder agree, so a layout change made
 * on both sides is caught by the golden tests alone. Small builders wrap a response or request in
 * a frame, and request tests measure deadlines from one fixed instant, because a deadline travels
 * as time left. The refusal tests compare the decoder's messages word for word, so rewording an
 * error breaks them.
 */
#include "velmora/ipc/codec.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "bytes.hpp"

namespace velmora::ipc {
namespace {

using namespace std::chrono_literals;
using test::cat;
using test::hex;
using test::text;

// A fixed instant replaces the real clock, so the time left, and with it the encoded bytes, is the
// same on each run. Encode and decode must both be given this value for a deadline to come back
// unchanged.
const Clock::time_point kNow = Clock::time_point(1000h);

// The id is the first field of the frame, so the default of 0 explains the leading 00 in the
// expected bytes below. The next byte is the outcome tag, 00 for a response and 01 for an
// ErrorReport, and after a 00 comes the method index.
std::vector<std::uint8_t> response_body(AgentResponse response, std::uint64_t id = 0) {
    return encode_response_frame(ResponseFrame{id, std::move(response)});
}

// Returns a default AgentResponse when decoding fails or the outcome is an ErrorReport. Only the
// first case records a failure here; the second has to show up in the caller's comparison. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
AgentResponse decoded_response(const std::vector<std::uint8_t>& body) {
    auto frame = decode_response_frame(body);
    EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().display());
    if (!frame || !frame->outcome) return {};
    return *frame->outcome;
}

// The deadline of kNow + 5s has to stay in step with the 05 00 in request_head(), and the frame
// must be encoded with kNow. Changing one without the other breaks the byte comparison in
// MethodsWithArguments.
RequestFrame request_frame(AgentRequest request, std::uint64_t id = 0) {
    RequestFrame::Request r;
    r.context.deadline = kNow + 5s;
    r.id = id;
    r.request = std::move(request);
    return {r};
}

std::expected<RequestFrame, DecodeError> decode_at_now(const std::vector<std::uint8_t>& body) {
    return decode_request_frame(body, kNow);
}

// The request frame head shared by the request tests: Request, 5 s left, zero trace, id 0.
std::vector<std::uint8_t> request_head() {
    // After the 16 trace bytes come span id 0 and sampling byte 01, which is Unsampled, matching
    // the default trace context that request_frame leaves in place. The last 00 is the request id,
    // so a test appends the method index and arguments directly.
    return hex("00 05 00  00000000000000000000000000000000 00 01  00");
}

// Name, wpid, battery, model info and capabilities stay unset, so the device covers the absent
// form of each optional field; full_device() covers the present form.
hid::PairedDevice bare_device() {
    hid::PairedDevice d;
    d.slot = 2;
    d.kind = hid::DeviceType::Mouse;
    d.online = true;
    return d;
}

TEST(ResponseGolden, ProtocolVersionAnswersTen) {
    EXPECT_EQ(response_body(Response::ProtocolVersion{10}), hex("00 00 00 0A"));
}

TEST(ResponseGolden, StatusOfATrustedHookedEnumeratedAgent) {
    AgentStatus status;
    status.accessibility_trusted = true;
    status.hook_active = true;
    status.launch_at_login = false;
    status.inventory_state = InventoryState::Enumerated;
    // The three booleans take one byte each, then 01 is Enumerated. The 0A and the text 0.6.22
    // with its length 06 are not set by this test, so changing the values a fresh AgentStatus is
    // encoded with means updating these bytes too.
    EXPECT_EQ(response_body(Response::Status{status}),
              cat(hex("00 00 01 01 01 00 01 0A 06"), text("0.6.22")));
}

TEST(ResponseGolden, ReadDpiWithThreeValues) {
    const auto body = response_body(Response::ReadDpi{hid::DpiReading{800, {400, 800, 1600}}});
    // Small integers take one byte; FB announces two little-endian bytes, so 800 (0x0320) becomes
    // FB 20 03. After method 07, 00 marks success, then come the current value, the list count 03
    // and the values 400, 800 and 1600.
    EXPECT_EQ(body, hex("00 00 07 00 FB 20 03 03 FB 90 01 FB 20 03 FB 40 06"));
}

TEST(ResponseGolden, APairedDeviceWithoutOptionalRecordsEndsInThreeZeroTags) {
    hid::InventoryEntry entry;
    entry.name = "Bolt Receiver";
    entry.receiver.vendor_id = 0x046D;
    entry.receiver.product_id = 0xC548;
    entry.receiver.receiver_uid = "AB12";
    entry.receiver.devices = {bare_device()};
    const auto body = response_body(Response::Inventory{{entry}});
    // The entry count 01 and name length 0D come first, then both ids in FB form and 01 04 for a
    // present uid of four characters. The device follows as count 01, slot 02, zeros for the
    // absent name and wpid and for Mouse, 01 for online, and one zero each for battery, model info
    // and capabilities.
    const auto expected = cat(
        cat(hex("00 00 02 01 0D"), text("Bolt Receiver")),
        cat(cat(hex("FB 6D 04 FB 48 C5 01 04"), text("AB12")), hex("01 02 00 00 00 01 00 00 00")));
    EXPECT_EQ(body, expected);
    EXPECT_EQ(decoded_response(body), AgentResponse(Response::Inventory{{entry}}));
}

TEST(ResponseGolden, IdleNextPairingIsOneZeroTag) {
    EXPECT_EQ(response_body(Response::NextPairing{}), hex("00 00 0D 00"));
}

TEST(ResponseGolden, ScrollEventOfTheMonitor) {
    const auto body = response_body(
        Response::PollEventMonitor{{MonitorEvent{MonitorEvent::Scroll{0.0f, -1.5f}}}});
    // One event, variant 01 for Scroll, then two raw four-byte little-endian floats. -1.5f has the
    // bits 0xBFC00000, hence 00 00 C0 BF.
    EXPECT_EQ(body, hex("00 00 0F 01 01 00 00 00 00 00 00 C0 BF"));
}

TEST(ResponseGolden, ErrorReportKindsOutsideTheTableReadAsOther) {
    // Each frame is id 5, outcome tag 01, the kind, then the text abc with its length. Kind 0x0D
    // reads as TimedOut and 0x11 as UnexpectedEof, while 0x28 is accepted and read as Other
    // instead of failing the decode.
    const struct {
        const char* bytes;
        IoErrorKind kind;
    } cases[] = {{"05 01 0D 03 61 62 63", IoErrorKind::TimedOut},
                 {"05 01 28 03 61 62 63", IoErrorKind::Other},
                 {"05 01 11 03 61 62 63", IoErrorKind::UnexpectedEof}};
    for (const auto& c : cases) {
        auto frame = decode_response_frame(hex(c.bytes));
        ASSERT_TRUE(frame) << c.bytes;
        EXPECT_EQ(frame->request_id, 5u);
        ASSERT_FALSE(frame->outcome);
        EXPECT_EQ(frame->outcome.error(), (ErrorReport{c.kind, "abc"}));
    }
    EXPECT_EQ(encode_response_frame(
                  ResponseFrame{5, std::unexpected(ErrorReport{IoErrorKind::TimedOut, "abc"})}),
              hex("05 01 0D 03 61 62 63"));
}

TEST(RequestGolden, TheTakeoverProbe) {
    RequestFrame::Request r;
    r.context.deadline = kNow + 9s + 500ms;
    r.context.trace_context.span_id = 0x1234;
    r.context.trace_context.sampling_decision = SamplingDecision::Unsampled;
    r.request = Request::ProtocolVersion{};
    const auto body = encode_request_frame({r}, kNow);
    // The 9.5 s left are split into 09 seconds and FC 00 65 CD 1D, where FC announces four
    // little-endian bytes: 0x1DCD6500 is 500,000,000 ns. Then come the trace id, span id 0x1234 as
    // FB 34 12, 01 for Unsampled, request id 0 and method 0.
    EXPECT_EQ(body, hex("00 09 FC 00 65 CD 1D 00000000000000000000000000000000 FB 34 12 01 00 00"));
    auto back = decode_request_frame(body, kNow);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, RequestFrame{r});
}

TEST(RequestGolden, Cancel) {
    RequestFrame cancel{RequestFrame::Cancel{TraceContext{{}, 7, SamplingDecision::Sampled}, 300}};
    // A Cancel frame carries no deadline, so its bytes do not depend on the current time and no
    // kNow is passed. The layout is variant 01, trace id, span 07, 00 for Sampled, then the id to
    // cancel, 300 (0x012C), as FB 2C 01.
    const auto body = encode_request_frame(cancel);
    EXPECT_EQ(body, hex("01 00000000000000000000000000000000 07 00 FB 2C 01"));
    EXPECT_EQ(decode_request_frame(body), cancel);
}

TEST(RequestGolden, MethodsWithArguments) {
    // The bytes start at the method index, since request_head() supplies the rest. A bolt or
    // unifying route writes its uid before its slot, although the factory takes the slot first:
    // bolt(2, "AB") is 00 02 41 42 02. Lighting sends its colour as lowercase hex text, so 0xFF,
    // 0x80, 0x00 becomes length 06 and ff8000. The six PairDevice bytes have a fixed size and
    // carry no length.
    const struct {
        AgentRequest request;
        const char* bytes;
    } cases[] = {
        {Request::SetDpi{hid::DeviceRoute::bolt(2, "AB"), 1600}, "04 00 02 41 42 02 FB 40 06"},
        {Request::ReadDpi{hid::DeviceRoute::unifying(1, "x")}, "07 01 01 78 01"},
        {Request::ReadSmartshift{hid::DeviceRoute::direct(0x046D, 0xC08B)},
         "08 02 FB 6D 04 FB 8B C0"},
        {Request::SetSmartshift{hid::DeviceRoute::direct(1, 2), hidpp::SmartShiftMode::Ratchet, 16,
                                50},
         "06 02 01 02 01 10 32"},
        {Request::SetLighting{hid::DeviceRoute::direct(1, 2),
                              core::Lighting{true, core::Colour{0xFF, 0x80, 0x00}, 40}},
         "05 02 01 02 01 06 66 66 38 30 30 30 28"},
        {Request::StartPairing{}, "0A 00"},
        {Request::StartPairing{"ab"}, "0A 01 02 61 62"},
        {Request::PairDevice{{1, 2, 3, 4, 5, 6}}, "0B 01 02 03 04 05 06"},
        {Request::PollEventMonitor{}, "0F"},
    };
    for (const auto& c : cases) {
        const auto body = encode_request_frame(request_frame(c.request), kNow);
        EXPECT_EQ(body, cat(request_head(), hex(c.bytes))) << c.bytes;
        auto back = decode_at_now(body);
        // The error is read only when the assertion fails, because gtest evaluates the streamed
        // message on failure alone. Moving back.error() out of the message would call it on a
        // frame that decoded.
        ASSERT_TRUE(back) << c.bytes << ": " << back.error().display();
        EXPECT_EQ(std::get<RequestFrame::Request>(back->value).request, c.request) << c.bytes;
    }
}

TEST(RequestDecoding, LightingIsReadAsTheSettingsStoreReadsColours) {
    // One leading # and uppercase digits are accepted. Text of another form, such as fff, orange
    // or ##ff8000, gives white instead of an error. Brightness above 100 is capped, so 250 reads
    // as 100.
    const struct {
        const char* colour;
        std::uint8_t brightness;
        core::Colour expected;
        std::uint8_t expected_brightness;
    } cases[] = {
        {"ff8000", 50, {0xFF, 0x80, 0x00}, 50}, {"#FF8000", 100, {0xFF, 0x80, 0x00}, 100},
        {"fff", 10, core::kWhite, 10},          {"orange", 10, core::kWhite, 10},
        {"##ff8000", 10, core::kWhite, 10},     {"0080ff", 250, {0x00, 0x80, 0xFF}, 100},
    };
    for (const auto& c : cases) {
        const std::string colour = c.colour;
        // SetLighting for the direct route 1, 2 with enabled off. The colour's length, its text
        // and the brightness are appended by hand, because the encoder could not produce the
        // malformed colours.
        auto body = cat(request_head(), hex("05 02 01 02 00"));
        body.push_back(static_cast<std::uint8_t>(colour.size()));
        body = cat(body, text(colour));
        body.push_back(c.brightness);
        auto frame = decode_at_now(body);
        ASSERT_TRUE(frame) << c.colour;
        const auto& r =
            std::get<Request::SetLighting>(std::get<RequestFrame::Request>(frame->value).request);
        EXPECT_FALSE(r.lighting.enabled);
        EXPECT_EQ(r.lighting.color, c.expected) << c.colour;
        EXPECT_EQ(r.lighting.brightness, c.expected_brightness) << c.colour;
    }
}

// The encoder writes these small indices in one byte, so a frame accepted here does not come back
// byte for byte when it is encoded again.
TEST(RequestDecoding, AcceptsLongerIntegerFormsOfIndices) {
    // StartPairing's leading value is a variant index, so FC 01 00 00 00 is 1.
    auto frame = decode_at_now(cat(request_head(), hex("0A FC 01 00 00 00 02 61 62")));
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::get<RequestFrame::Request>(frame->value).request,
              AgentRequest(Request::StartPairing{"ab"}));
    // The method index itself, too.
    frame = decode_at_now(cat(request_head(), hex("FB 01 00")));
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::get<RequestFrame::Request>(frame->value).request,
              AgentRequest(Request::Status{}));
}

TEST(RequestDecoding, RefusesMalformedFrames) {
    // Each body breaks one rule and is otherwise well formed up to that point. For example, 01 00
    // is a complete Status request plus one stray byte, and FD 00 00 00 00 01 00 00 00 is an
    // eight-byte integer holding 2^32, one more than the u32 DPI can take.
    const struct {
        std::vector<std::uint8_t> body;
        const char* message;
    } cases[] = {
        {{}, "empty body"},
        {cat(request_head(), hex("10")),
         "variant index 16 of AgentRequest (which has 16 variants)"},
        {cat(request_head(), hex("01 00")), "1 byte(s) left after the request frame"},
        {cat(request_head(), hex("07 03")),
         "variant index 3 of DeviceRoute (which has 3 variants)"},
        {cat(request_head(), hex("06 02 01 02 02 10 32")),
         "variant index 2 of SmartShiftMode (which has 2 variants)"},
        {cat(request_head(), hex("0A 02")),
         "variant index 2 of StartPairing (which has 2 variants)"},
        {cat(request_head(), hex("0B 01 02 03 04 05")),
         "truncated body: fixed-size bytes needs 6 bytes, 5 left"},
        {cat(request_head(), hex("05 02 01 02 02 00 00")), "bool byte 0x02 is neither 0 nor 1"},
        {cat(request_head(), hex("04 02 01 02 FD 00 00 00 00 01 00 00 00")),
         "variable-length integer 4294967296 exceeds u32"},
        {hex("02"), "variant index 2 of RequestFrame (which has 2 variants)"},
        {hex("00 05 00 00"), "truncated body: fixed-size bytes needs 16 bytes, 1 left"},
    };
    for (const auto& c : cases) {
        auto frame = decode_at_now(c.body);
        ASSERT_FALSE(frame) << c.message;
        EXPECT_EQ(frame.error().message, c.message);
    }
}

TEST(Deadline, NanosecondsCarryIntoSeconds) {
    // FC 00 2F 68 59 is 1,500,000,000 ns, more than a full second. The decoder accepts it and
    // carries: 1 s + 1.5 s gives 2.5 s after kNow.
    auto body = hex("00 01 FC 00 2F 68 59 00000000000000000000000000000000 00 01 00 00");
    auto frame = decode_at_now(body);
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::get<RequestFrame::Request>(frame->value).context.deadline, kNow + 2500ms);
}

TEST(Deadline, SecondsThatOverflowWithTheCarryAreRefused) {
    // The seconds are the largest u64 and the nanoseconds exactly 1,000,000,000, so the carry of
    // one second no longer fits. That is an error, unlike a deadline that is merely past the
    // clock's range.
    auto body =
        hex("00 FD FF FF FF FF FF FF FF FF FC 00 CA 9A 3B "
            "00000000000000000000000000000000 00 01 00 00");
    auto frame = decode_at_now(body);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message, "deadline's seconds and nanoseconds overflow");
}

TEST(Deadline, FarFutureDeadlinesSaturate) {
    // With 999,999,999 ns, one less than in the overflow test, nothing is carried and the duration
    // is valid. It still lies far beyond what the clock can hold, so the deadline stops at the
    // clock's maximum.
    auto body =
        hex("00 FD FF FF FF FF FF FF FF FF FC FF C9 9A 3B "
            "00000000000000000000000000000000 00 01 00 00");
    auto frame = decode_at_now(body);
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::get<RequestFrame::Request>(frame->value).context.deadline,
              Clock::time_point::max());
    // A saturated deadline writes back as the time left to the clock's end.
    const auto again = encode_request_frame(*frame, kNow);
    EXPECT_EQ(decode_at_now(again), frame);
}

TEST(Deadline, TimeLeftIsZeroOncePassed) {
    // A deadline already passed gives zero, not a negative or wrapped value.
    EXPECT_EQ(time_left(kNow - 1s, kNow), (TimeLeft{0, 0}));
    EXPECT_EQ(time_left(kNow + 1500ms, kNow), (TimeLeft{1, 500'000'000}));
    // The whole span of the clock is 2^64 - 1 ns, which is 18,446,744,073 s and 709,551,615 ns. A
    // signed 64-bit difference would overflow here, so both functions must handle this span
    // without one; adding it back to the minimum has to land exactly on the maximum.
    EXPECT_EQ(time_left(Clock::time_point::max(), Clock::time_point::min()),
              (TimeLeft{18'446'744'073, 709'551'615}));
    EXPECT_EQ(deadline_after(kNow, {0, 0}), kNow);
    EXPECT_EQ(deadline_after(Clock::time_point::min(), {18'446'744'073, 709'551'615}),
              Clock::time_point::max());
}

// Fills in each optional field that bare_device() leaves empty. The true and false flags are mixed
// so that swapping neighbouring fields on one side of the codec shows up in the round trip, and
// slot 0xFF lies above the FB, FC and FD integer prefixes.
hid::PairedDevice full_device() {
    hid::PairedDevice d;
    d.slot = 0xFF;
    d.name = "MX Master 3S";
    d.wpid = 0xB034;
    d.kind = hid::DeviceType::Headset;
    d.online = false;
    d.battery = hidpp::BatteryState{85, hidpp::BatteryLevel::Good, hidpp::ChargingStatus::Error};
    hid::DeviceModelInfo m;
    m.entity_count = 3;
    m.serial_number = "1234ABCD";
    m.unit_id = {1, 2, 3, 4};
    m.transports = {true, false, true, false};
    m.model_ids = {0xB034, 0, 0x4082};
    m.extended_model_id = 9;
    d.model_info = m;
    d.capabilities = hid::Capabilities{true, false, true, false, true};
    return d;
}

TEST(RoundTrip, EveryResponse) {
    using H = hid::HidError;
    AgentSnapshot snapshot;
    snapshot.status.inventory_state = InventoryState::Unavailable;
    // The receiver has no uid, which covers the absent form that the golden inventory test does
    // not. Both devices sit in one list, so a full device read with the wrong length would also
    // spoil the bare one after it.
    snapshot.inventory = {hid::InventoryEntry{
        "USB Receiver", {0x046D, 0xC52B, std::nullopt, {full_device(), bare_device()}}}};
    // The list holds all 16 methods and several error and pairing variants. An error inside a
    // method, such as a failed SetDpi, is still a successful outcome at frame level, which is why
    // the loop compares frame->outcome with the response itself. A new variant needs its own entry
    // here, as nothing generates the list.
    const AgentResponse cases[] = {
        Response::ProtocolVersion{9},
        Response::Status{AgentStatus{}},
        Response::Inventory{snapshot.inventory},
        Response::ReloadConfig{},
        Response::SetDpi{{}},
        Response::SetDpi{std::unexpected(H::hidpp_feature(hid::HidOperation::WriteDpi, 0x2201,
                                                          hidpp::Hidpp20ErrorCode::OutOfRange))},
        Response::SetLighting{std::unexpected(H::feature_unsupported(0x8070))},
        Response::SetSmartshift{std::unexpected(H::hid("The device was disconnected"))},
        Response::SetSmartshift{std::unexpected(H::device_not_found())},
        Response::SetDpi{std::unexpected(H::device_unreachable(3))},
        Response::SetDpi{std::unexpected(H::empty_dpi_list())},
        Response::SetDpi{std::unexpected(H::hidpp("Timeout"))},
        Response::SetDpi{
            std::unexpected(H::unsupported_response(hid::HidOperation::WriteWheelMode, 0x2121))},
        Response::SetDpi{std::unexpected(H::request_timed_out(hid::HidOperation::Lighting))},
        Response::SetDpi{std::unexpected(H::runtime_init("no threads"))},
        Response::SetDpi{std::unexpected(H::agent_unavailable())},
        Response::ReadDpi{hid::DpiReading{1000, {}}},
        Response::ReadDpi{std::unexpected(H::empty_dpi_list())},
        Response::ReadSmartshift{hidpp::SmartShiftSettings{hidpp::SmartShiftMode::Free, 30, 60}},
        Response::RequestAccessibilityPrompt{},
        Response::StartPairing{std::unexpected(PairingRequestError::CaptureBusy)},
        Response::PairDevice{std::unexpected(PairingRequestError::UnknownDevice)},
        Response::CancelPairing{{}},
        Response::NextPairing{AgentPairingEvent{AgentPairingEvent::Started{}}},
        Response::NextPairing{
            AgentPairingEvent{AgentPairingEvent::Discovered{{1, 2, 3, 4, 5, 6}, "K855"}}},
        Response::NextPairing{AgentPairingEvent{
            AgentPairingEvent::Passkey{PasskeyPrompt{PasskeyPrompt::Digits{"123456"}}}}},
        Response::NextPairing{
            AgentPairingEvent{AgentPairingEvent::Passkey{PasskeyPrompt{PasskeyPrompt::Clicks{
                "42", {false, true, true, false, false, false, false, false, true, false}}}}}},
        Response::NextPairing{AgentPairingEvent{AgentPairingEvent::Paired{4}}},
        Response::NextPairing{AgentPairingEvent{
            AgentPairingEvent::Failed{AgentPairingError{AgentPairingError::Device{5}}}}},
        Response::NextPairing{AgentPairingEvent{AgentPairingEvent::Failed{
            AgentPairingError{AgentPairingError::Hid{"malformed pairing notification (x)"}}}}},
        Response::NextPairing{AgentPairingEvent{
            AgentPairingEvent::Failed{AgentPairingError{AgentPairingError::Register{"r"}}}}},
        Response::Snapshot{snapshot},
        Response::PollEventMonitor{{MonitorEvent{MonitorEvent::Button{"Left Click", true}},
                                    MonitorEvent{MonitorEvent::TapDisabled{}}}},
    };
    for (const auto& response : cases) {
        // A nonzero id shows that the decoder returns the id it read and not a default.
        const auto body = response_body(response, 77);
        auto frame = decode_response_frame(body);
        ASSERT_TRUE(frame) << frame.error().display();
        EXPECT_EQ(frame->request_id, 77u);
        EXPECT_EQ(frame->outcome, response) << "method " << response.index();
    }
}

TEST(RoundTrip, EveryRequestWithoutArguments) {
    // These nine methods consist of the index alone. The other seven, 4 to 8, 10 and 11, carry
    // arguments and are covered by MethodsWithArguments.
    for (std::uint8_t index : {0, 1, 2, 3, 9, 12, 13, 14, 15}) {
        auto frame = decode_at_now(cat(request_head(), {index}));
        ASSERT_TRUE(frame) << int(index);
        const auto& request = std::get<RequestFrame::Request>(frame->value).request;
        EXPECT_EQ(request.index(), index);
        EXPECT_EQ(encode_request_frame(*frame, kNow), cat(request_head(), {index}));
    }
}

TEST(ResponseDecoding, ReservedPairingValuesAreAcceptedAndHigherOnesRefused) {
    // PairingRequestError 4 is reserved; 5 does not exist.
    auto ok = decode_response_frame(hex("00 00 0A 01 04"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(
        *ok->outcome,
        AgentResponse(Response::StartPairing{std::unexpected(PairingRequestError::Reserved)}));
    EXPECT_FALSE(decode_response_frame(hex("00 00 0A 01 05")));
    // Indices 6 to 12 decode to Reserved, which keeps the number so that encoding writes the same
    // byte again. This differs from an unlisted ErrorReport kind, which becomes Other. In the
    // prefix, 01 marks an event as present and 04 is Failed.
    for (std::uint8_t index = 6; index <= 12; ++index) {
        auto frame = decode_response_frame(cat(hex("00 00 0D 01 04"), {index}));
        ASSERT_TRUE(frame) << int(index);
        const auto& event = std::get<Response::NextPairing>(*frame->outcome).event;
        const auto& failed = std::get<AgentPairingEvent::Failed>(event->value);
        EXPECT_EQ(failed.error.value, AgentPairingError::Value(AgentPairingError::Reserved{index}));
        EXPECT_EQ(response_body(*frame->outcome), cat(hex("00 00 0D 01 04"), {index}));
    }
    // 0D is 13, the first index past the reserved range.
    EXPECT_FALSE(decode_response_frame(hex("00 00 0D 01 04 0D")));
}

TEST(ResponseDecoding, RefusesMalformedFrames) {
    // The list case announces 5 elements with 2 bytes left, and the message shows that the count
    // is refused as a whole, before the decoder runs out of input on a single element. In the last
    // case the event is a Button named a whose flag byte is 02.
    const struct {
        const char* bytes;
        const char* message;
    } cases[] = {
        {"", "empty body"},
        {"00 02", "variant index 2 of response outcome (which has 2 variants)"},
        {"00 00 10", "variant index 16 of AgentResponse (which has 16 variants)"},
        {"00 00 00 0A 00", "1 byte(s) left after the response frame"},
        {"00 00 07 00 FB 20 03 05 01 02", "list of 5 elements, 2 bytes left"},
        {"00 00 01 01 01 00 03 0A 00", "variant index 3 of InventoryState (which has 3 variants)"},
        {"00 00 0F 01 00 01 61 02", "bool byte 0x02 is neither 0 nor 1"},
    };
    for (const auto& c : cases) {
        auto frame = decode_response_frame(hex(c.bytes));
        ASSERT_FALSE(frame) << c.bytes;
        EXPECT_EQ(frame.error().message, c.message) << c.bytes;
    }
}

}  // namespace
}  // namespace velmora::ipc
