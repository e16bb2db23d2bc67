/*
 * Pins down the exact texts, debug forms and numbers of HidError, and the two functions that turn
 * a failed HID++ request into one. No device is involved: the tests build values directly and
 * compare them with fixed results. map_feature_error is the general mapping and map_dpi_list_error
 * the variant for DPI lists, so a change to one should be checked against the table of the other.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/base/error.hpp"
#include "velmora/hid/error.hpp"

namespace velmora::hid {
namespace {

using namespace testing;
using hidpp::Hidpp20Error;
using hidpp::Hidpp20ErrorCode;
using Op = HidOperation;

// Device indices are padded to two hex digits and feature ids to four, so 1 reads as 0x01 in one
// text and as 0x0001 in the other.
TEST(HidError, DisplayTexts) {
    struct Case {
        HidError error;
        std::string text;
    } cases[] = {
        {HidError::hid("The device was disconnected"),
         "HID transport error: The device was disconnected"},
        {HidError::device_not_found(), "no connected device matched the route"},
        {HidError::device_unreachable(0xFF), "device at index 0xff did not respond to HID++"},
        {HidError::device_unreachable(1), "device at index 0x01 did not respond to HID++"},
        {HidError::feature_unsupported(0x8070), "device does not expose HID++ feature 0x8070"},
        {HidError::feature_unsupported(0x0001), "device does not expose HID++ feature 0x0001"},
        {HidError::empty_dpi_list(), "device returned no supported DPI values"},
        {HidError::hidpp("Timeout"), "HID++ protocol error: Timeout"},
        {HidError::hidpp_feature(Op::WriteDpi, 0x2201, Hidpp20ErrorCode::OutOfRange),
         "HID++ feature error during WriteDpi for feature 0x2201: OutOfRange"},
        {HidError::hidpp_feature(Op::ReadDpiCapabilities, 0x2201, Hidpp20ErrorCode::Unrecognized),
         "HID++ feature error during ReadDpiCapabilities for feature 0x2201: Unrecognized"},
        {HidError::unsupported_response(Op::WriteWheelMode, 0x2121),
         "HID++ unsupported response during WriteWheelMode for feature 0x2121"},
        {HidError::request_timed_out(Op::Lighting), "HID++ request timed out during Lighting"},
        {HidError::runtime_init("no threads"),
         "failed to initialise the async runtime: no threads"},
        {HidError::agent_unavailable(), "background agent is unavailable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        // Wrapping the error in base::Error must keep the text as it is, with no prefix and no
        // cause appended.
        EXPECT_EQ(base::Error::from(c.error).chained(), c.text);
    }
}

// Debug forms show the device index in decimal, 255, where the display text has 0xff; feature ids
// stay in hex.
TEST(HidError, DebugFormsNameVariantAndFields) {
    EXPECT_EQ(HidError::hidpp("Timeout").debug(), "Hidpp(\"Timeout\")");
    // The newline comes out as a backslash and an n, so the debug form stays on one line.
    EXPECT_EQ(HidError::hid("a\nb").debug(), "Hid(\"a\\nb\")");
    EXPECT_EQ(HidError::device_not_found().debug(), "DeviceNotFound");
    EXPECT_EQ(HidError::device_unreachable(255).debug(), "DeviceUnreachable { index: 255 }");
    EXPECT_EQ(HidError::feature_unsupported(0x2121).debug(),
              "FeatureUnsupported { feature_hex: 0x2121 }");
    EXPECT_EQ(HidError::hidpp_feature(Op::ReadSmartShift, 0x2111, Hidpp20ErrorCode::Busy).debug(),
              "HidppFeature { operation: ReadSmartShift, feature_hex: 0x2111, kind: Busy }");
    EXPECT_EQ(HidError::unsupported_response(Op::WriteSmartShift, 0x2111).debug(),
              "UnsupportedResponse { operation: WriteSmartShift, feature_hex: 0x2111 }");
    EXPECT_EQ(HidError::request_timed_out(Op::WriteDpi).debug(),
              "RequestTimedOut { operation: WriteDpi }");
    EXPECT_EQ(HidError::runtime_init("x").debug(), "RuntimeInit { message: \"x\" }");
}

TEST(HidError, WireIndicesAreDeclarationOrder) {
    // The payloads are arbitrary; what counts is the position of the variant. Inserting one
    // anywhere but at the end shifts the later numbers and fails this test.
    const std::pair<HidError, std::size_t> cases[] = {
        {HidError::hid(""), 0},
        {HidError::device_not_found(), 1},
        {HidError::device_unreachable(1), 2},
        {HidError::feature_unsupported(1), 3},
        {HidError::empty_dpi_list(), 4},
        {HidError::hidpp(""), 5},
        {HidError::hidpp_feature(Op::Lighting, 1, Hidpp20ErrorCode::Busy), 6},
        {HidError::unsupported_response(Op::Lighting, 1), 7},
        {HidError::request_timed_out(Op::Lighting), 8},
        {HidError::runtime_init(""), 9},
        {HidError::agent_unavailable(), 10},
    };
    for (const auto& [error, index] : cases) EXPECT_EQ(error.index(), index) << error.debug();

    // The position in this array is the numeric value of the operation, so a new operation needs
    // its name here and a higher bound in the loop and in the check after it.
    const char* names[] = {
        "ResolveFeature", "DumpFeatures",    "ReadDpi",  "ReadDpiCapabilities", "WriteDpi",
        "ReadSmartShift", "WriteSmartShift", "Lighting", "ReadWheelMode",       "WriteWheelMode"};
    for (std::uint8_t i = 0; i < 10; ++i) {
        auto op = hid_operation_from_index(i);
        ASSERT_TRUE(op);
        EXPECT_EQ(static_cast<std::uint8_t>(*op), i);
        EXPECT_EQ(operation_name(*op), names[i]);
    }
    EXPECT_FALSE(hid_operation_from_index(10));
}

// A feature error keeps its code and gains the operation and feature id passed by the caller.
// Channel failures keep just their name as text: a timeout becomes hidpp("Timeout"), with neither
// operation nor feature.
TEST(MapFeatureError, ByKindOfRequestFailure) {
    struct Case {
        Hidpp20Error in;
        HidError out;
    } cases[] = {
        {Hidpp20Error::feature(Hidpp20ErrorCode::OutOfRange),
         HidError::hidpp_feature(Op::WriteDpi, 0x2201, Hidpp20ErrorCode::OutOfRange)},
        {Hidpp20Error::unsupported_response(),
         HidError::unsupported_response(Op::WriteDpi, 0x2201)},
        {hidpp::ChannelError::timeout(), HidError::hidpp("Timeout")},
        {hidpp::ChannelError::no_response(), HidError::hidpp("NoResponse")},
        {hidpp::ChannelError::message_type_not_supported(),
         HidError::hidpp("MessageTypeNotSupported")},
    };
    for (const auto& c : cases) EXPECT_EQ(map_feature_error(c.in, Op::WriteDpi, 0x2201), c.out);
}

// The mapping takes no operation or feature id, as it fills in ReadDpiCapabilities and 0x2201
// itself. An unsupported response becomes feature_unsupported here, whereas map_feature_error
// keeps it as a separate error. Busy says nothing about whether the feature exists, so it must not
// be reported as a missing one.
TEST(MapDpiListError, MissingDpiFunctionsCountAsNoFeature) {
    struct Case {
        Hidpp20Error in;
        HidError out;
    } cases[] = {
        {Hidpp20Error::feature(Hidpp20ErrorCode::InvalidFunctionId),
         HidError::feature_unsupported(0x2201)},
        {Hidpp20Error::feature(Hidpp20ErrorCode::Unsupported),
         HidError::feature_unsupported(0x2201)},
        {Hidpp20Error::unsupported_response(), HidError::feature_unsupported(0x2201)},
        {Hidpp20Error::feature(Hidpp20ErrorCode::Busy),
         HidError::hidpp_feature(Op::ReadDpiCapabilities, 0x2201, Hidpp20ErrorCode::Busy)},
        {hidpp::ChannelError::timeout(), HidError::hidpp("Timeout")},
    };
    for (const auto& c : cases) EXPECT_EQ(map_dpi_list_error(c.in), c.out);
}

}  // namespace
}  // namespace velmora::hid
