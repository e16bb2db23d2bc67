/*
 * Checks the HID++ message layer, from raw report bytes up to typed errors. Hex literals are
 * parsed into HidppMessage, then serialized again, viewed as a Hidpp20Message or passed to a reply
 * decoder, and the result is compared with literal bytes, fields or debug texts. The tests open no
 * channel and share no state, so their order does not matter.
 */
#include "hidpp/protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_transport.hpp"

namespace hidpp {
namespace {

using testing::Bytes;
using testing::hex;

// Returns an owned copy that EXPECT_EQ can compare with hex(). The named local keeps the
// serialized bytes alive while both iterators are read; two separate to_wire() calls could yield a
// begin and an end from different buffers.
Bytes wire(const HidppMessage& m) {
    auto w = m.to_wire();
    return Bytes(w.span().begin(), w.span().end());
}

// A report is four header bytes followed by parameters, so 7 bytes carry 3 parameters and 20 bytes
// carry 16. Both sizes must survive parsing and serializing without a byte changed.
TEST(HidppMessage, WireFormRoundTrips) {
    struct Case {
        const char* report;
        MessageType type;
        std::size_t params;
    };
    const Case cases[] = {
        {"10 FF 81 02 00 03 00", MessageType::Short, 3},
        {"11 01 05 21 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10", MessageType::Long, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const Bytes bytes = hex(c.report);
        auto m = HidppMessage::from_wire(bytes);
        // Has to be an ASSERT, because the checks below dereference m.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type(), c.type);
        EXPECT_EQ(m->device_index(), bytes[1]);
        EXPECT_EQ(m->byte2(), bytes[2]);
        EXPECT_EQ(m->byte3(), bytes[3]);
        EXPECT_EQ(Bytes(m->parameters().begin(), m->parameters().end()),
                  Bytes(bytes.begin() + 4, bytes.end()));
        EXPECT_EQ(m->parameters().size(), c.params);
        EXPECT_EQ(wire(*m), bytes);
        // report_byte counts from the start of the whole report, so index 0 is the report id and
        // index 4 the first parameter.
        for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(m->report_byte(i), bytes[i]);
    }
}

// The report id and the length have to agree: 0x10 goes with 7 bytes and 0x11 with 20. Either one
// alone is not enough, and empty input is refused too.
TEST(HidppMessage, FromWireRefusesWrongIdsAndLengths) {
    const std::vector<Bytes> refused = {
        {},
        hex("10 FF 81 02 00 03"),        // short, 6 bytes
        hex("10 FF 81 02 00 03 00 00"),  // short, 8 bytes
        Bytes(20, 0x10),                 // 0x10 with the long length
        hex("11 01 05 21 00 00 00"),     // 0x11 with the short length
        hex("20 01 05 21 00 00 00"),     // another report id
        hex("12 01 05 21 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
    };
    // The size printed on failure narrows down the row but may not identify it, since 7 and 20
    // bytes each occur twice in the table.
    for (const auto& r : refused) EXPECT_FALSE(HidppMessage::from_wire(r)) << r.size();
}

// Widening changes the report id from 10 to 11, keeps the other three header bytes and the 3
// parameters, and fills the remaining 13 parameter bytes with zeros.
TEST(HidppMessage, ShortAsLongPadsWithZeros) {
    auto m = HidppMessage::short_message(0xFF, 0x81, 0x02, {1, 2, 3});
    EXPECT_EQ(wire(m.as_long()),
              hex("11 FF 81 02 01 02 03 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    // Excess parameters given to a short message are not kept.
    const Bytes many = hex("01 02 03 04 05");
    EXPECT_EQ(wire(HidppMessage(MessageType::Short, 1, 2, 3, many)), hex("10 01 02 03 01 02 03"));
}

// The fourth wire byte holds two values: the function in the high nibble and the software id in
// the low one. Function 3 with software id 1 gives 0x31, and 0xF0 reads back as function 15 with
// software id 0.
TEST(Hidpp20Message, ConvertsFunctionAndSoftwareIdNibbles) {
    auto m = Hidpp20Message::short_message({0x01, 0x05, 3, 1}, {0x0A, 0, 0});
    EXPECT_EQ(wire(m.to_message()), hex("10 01 05 31 0A 00 00"));

    // The unchecked dereference relies on the literal being a valid 7-byte short report; a
    // malformed one would be undefined behaviour instead of a failed check.
    auto back = Hidpp20Message::from_message(*HidppMessage::from_wire(hex("10 01 05 31 0A 0B 0C")));
    EXPECT_EQ(back.header, (Hidpp20Header{0x01, 0x05, 3, 1}));
    EXPECT_EQ(Bytes(back.parameters().begin(), back.parameters().end()), hex("0A 0B 0C"));

    auto long_back = Hidpp20Message::from_message(*HidppMessage::from_wire(
        hex("11 02 07 F0 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10")));
    EXPECT_EQ(long_back.type, MessageType::Long);
    EXPECT_EQ(long_back.header, (Hidpp20Header{0x02, 0x07, 15, 0}));
    EXPECT_EQ(long_back.parameters().size(), 16u);
    EXPECT_EQ(long_back.to_message(), *HidppMessage::from_wire(wire(long_back.to_message())));
}

// Pins the last accepted code on both sides of the limit: 0x0C passes and 0x0D does not for
// HID++1.0, 9 passes and 10 does not for HID++2.0.
TEST(ErrorCodes, FromByteBoundsAndNames) {
    EXPECT_EQ(hidpp10_error_code_from_byte(0x00), Hidpp10ErrorCode::Success);
    EXPECT_EQ(hidpp10_error_code_from_byte(0x0C), Hidpp10ErrorCode::WrongPinCode);
    EXPECT_EQ(hidpp10_error_code_from_byte(0x0D), std::nullopt);
    EXPECT_EQ(hidpp10_error_code_from_byte(0xFF), std::nullopt);
    EXPECT_EQ(hidpp20_error_code_from_byte(0), Hidpp20ErrorCode::NoError);
    EXPECT_EQ(hidpp20_error_code_from_byte(9), Hidpp20ErrorCode::Unsupported);
    EXPECT_EQ(hidpp20_error_code_from_byte(10), std::nullopt);

    const char* names10[] = {
        "Success",       "InvalidSubId",   "InvalidAddress",     "InvalidValue",
        "ConnectFail",   "TooManyDevices", "AlreadyExists",      "Busy",
        "UnknownDevice", "ResourceError",  "RequestUnavailable", "InvalidParamValue",
        "WrongPinCode"};
    for (std::uint8_t i = 0; i < 13; ++i) {
        EXPECT_EQ(debug_name(*hidpp10_error_code_from_byte(i)), names10[i]);
    }
    const char* names20[] = {
        "NoError", "Unknown",          "InvalidArgument",     "OutOfRange",
        "HwError", "LogitechInternal", "InvalidFeatureIndex", "InvalidFunctionId",
        "Busy",    "Unsupported",      "Unrecognized"};
    // Casts instead of calling hidpp20_error_code_from_byte because the loop reaches 10. That
    // value has a name in the enum, Unrecognized, but the byte conversion returns nullopt for it.
    for (std::uint8_t i = 0; i < 11; ++i) {
        EXPECT_EQ(debug_name(static_cast<Hidpp20ErrorCode>(i)), names20[i]);
    }
}

// 0x8F in the third byte marks an error report. The next two bytes repeat the failed request, and
// the code follows: 10 FF 8F 81 02 0C 00 yields 0x0C, WrongPinCode. Code 0 is still an error here,
// because the marker decides, and a code above 0x0C becomes UnsupportedResponse.
TEST(ReplyDecoding, Hidpp10ErrorReports) {
    struct Case {
        const char* reply;
        std::optional<std::string> error_debug;  // none: success
    };
    const Case cases[] = {
        {"10 FF 8F 81 02 00 00", "RegisterAccess(Success)"},
        {"10 FF 8F 81 02 01 00", "RegisterAccess(InvalidSubId)"},
        {"10 FF 8F 81 02 0C 00", "RegisterAccess(WrongPinCode)"},
        {"10 FF 8F 81 02 0D 00", "UnsupportedResponse"},
        {"10 FF 8F 81 02 FF 00", "UnsupportedResponse"},
        {"11 FF 8F 83 B5 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         "RegisterAccess(InvalidValue)"},
        {"10 FF 81 02 00 03 00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto reply = HidppMessage::from_wire(hex(c.reply));
        auto decoded = decode_hidpp10_reply(*reply);
        if (c.error_debug) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().debug(), *c.error_debug);
        } else {
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, *reply);
        }
    }
}

// Here the marker is 0xFF in the place of the feature index, and the code is again the sixth byte.
// In 10 01 FF 05 21 02 00, 05 21 repeats the request and 02 is InvalidArgument.
TEST(ReplyDecoding, Hidpp20ErrorReports) {
    struct Case {
        const char* reply;
        std::optional<std::string> error_debug;
    };
    const Case cases[] = {
        {"10 01 FF 05 21 00 00", "Feature(NoError)"},
        {"10 01 FF 05 21 02 00", "Feature(InvalidArgument)"},
        {"10 01 FF 05 21 09 00", "Feature(Unsupported)"},
        {"10 01 FF 05 21 0A 00", "UnsupportedResponse"},
        {"10 01 FF 05 21 FF 00", "UnsupportedResponse"},
        {"11 01 FF 05 21 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "Feature(OutOfRange)"},
        {"11 01 FF 05 21 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "UnsupportedResponse"},
        {"10 01 05 21 0A 0B 0C", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto reply = HidppMessage::from_wire(hex(c.reply));
        auto decoded = decode_hidpp20_reply(*reply);
        if (c.error_debug) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().debug(), *c.error_debug);
        } else {
            ASSERT_TRUE(decoded);
            // The header is fixed because the table has a single success row: feature index 05,
            // and 0x21 split into function 2 and software id 1. Another success row with a
            // different header would need its own expected value.
            EXPECT_EQ(decoded->header, (Hidpp20Header{0x01, 0x05, 2, 1}));
            EXPECT_EQ(decoded->to_message(), *reply);
        }
    }
}

TEST(Errors, DisplayAndDebugTexts) {
    const auto transport_error = testing::fake_error("pipe broke");
    using Texts = std::pair<std::string, std::string>;  // display (none for ChannelError), debug
    // ChannelError is compared by debug text alone, so the display half stays empty here and in
    // the expected pairs. The next two lambdas also accept a ChannelError, which converts to the
    // request error and shows up inside Channel(...).
    auto ch = [](const ChannelError& e) { return Texts{"", e.debug()}; };
    auto e10 = [](const Hidpp10Error& e) { return Texts{e.display(), e.debug()}; };
    auto e20 = [](const Hidpp20Error& e) { return Texts{e.display(), e.debug()}; };
    const std::string channel_text = "the HID++ channel returned an error";
    const std::string unsupported_text =
        "the received response from the device is (partly) unsupported";

    const std::vector<std::pair<Texts, Texts>> cases = {
        {ch(ChannelError::timeout()), {"", "Timeout"}},
        {ch(ChannelError::no_response()), {"", "NoResponse"}},
        {ch(ChannelError::closed()), {"", "Closed"}},
        {ch(ChannelError::hidpp_not_supported()), {"", "HidppNotSupported"}},
        {ch(ChannelError::message_type_not_supported()), {"", "MessageTypeNotSupported"}},
        {ch(ChannelError::implementation(transport_error)),
         {"", "Implementation(FakeError(pipe broke))"}},
        {ch(ChannelError::report_descriptor({3, "bad item"})),
         {"", "ReportDescriptor(DescriptorError { offset: 3, reason: \"bad item\" })"}},
        {ch(ChannelError::implementation(make_text_error("no thread"))),
         {"", "Implementation(\"no thread\")"}},
        {e10(ChannelError::timeout()), {channel_text, "Channel(Timeout)"}},
        {e10(Hidpp10Error::register_access(Hidpp10ErrorCode::InvalidSubId)),
         {"a HID++1.0 register access resulted in an error", "RegisterAccess(InvalidSubId)"}},
        {e10(Hidpp10Error::unsupported_response()), {unsupported_text, "UnsupportedResponse"}},
        {e20(ChannelError::timeout()), {channel_text, "Channel(Timeout)"}},
        {e20(ChannelError::implementation(transport_error)),
         {channel_text, "Channel(Implementation(FakeError(pipe broke)))"}},
        {e20(Hidpp20Error::feature(Hidpp20ErrorCode::InvalidArgument)),
         {"a HID++2.0 feature returned an error", "Feature(InvalidArgument)"}},
        {e20(Hidpp20Error::unsupported_response()), {unsupported_text, "UnsupportedResponse"}},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// The copy-initializations below compile only while the conversion from ChannelError stays
// implicit.
TEST(Errors, ChannelErrorConvertsIntoRequestErrors) {
    Hidpp20Error e = ChannelError::timeout();
    EXPECT_EQ(e.kind(), Hidpp20Error::Kind::Channel);
    ASSERT_NE(e.channel_error(), nullptr);
    EXPECT_EQ(*e.channel_error(), ChannelError::timeout());
    Hidpp10Error r = ChannelError::no_response();
    EXPECT_EQ(r.kind(), Hidpp10Error::Kind::Channel);
    EXPECT_EQ(r, Hidpp10Error(ChannelError::no_response()));
    // Equality has to look at the wrapped error too, since both sides have the same kind, Channel.
    EXPECT_NE(r, Hidpp10Error(ChannelError::timeout()));
}

}  // namespace
}  // namespace hidpp
