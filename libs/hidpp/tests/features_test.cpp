/*
 * Checks the feature decoders and encoders against literal bytes, then the typed feature classes
 * over a scripted device. The decoder tests need no channel: hex text becomes a Params or a fixed
 * window and goes straight in. The TypedCalls tests first put a fake device on the link's bus,
 * then build a feature object for device 0x02 and feature index 2 on the link's channel. They run
 * its calls synchronously and compare the decoded result, and often the last written report, with
 * the expected bytes. A reply that a decoder turns down must come out of the typed call as an
 * unsupported response.
 */
#include "hidpp/features.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fake_devices.hpp"

namespace hidpp {
namespace {

using testing::Bytes;
using testing::ErrorCode;
using testing::FakeHidpp20Device;
using testing::FakeLink;
using testing::FeatureReply;
using testing::hex;
using testing::run_sync;
using testing::Silence;

// Short text is padded with zeros and longer text is cut at 15 bytes, so rows may stop early. That
// size is a 16-byte long parameter block less its first byte.
std::array<std::uint8_t, 15> window(std::string_view text) {
    std::array<std::uint8_t, 15> w{};
    const Bytes b = hex(text);
    std::copy_n(b.begin(), std::min(b.size(), w.size()), w.begin());
    return w;
}

// Callers pass 3 bytes, as in a short reply, or 16, as in a long one; several decoders are tried
// with both.
Params params(std::string_view text) {
    return Params::from_bytes(hex(text));
}

// No expected value means that the whole list is rejected, not that it is cut at the bad entry.
struct DpiCase {
    const char* name;
    const char* window;
    std::optional<std::vector<std::uint16_t>> expected;
};

TEST(ParseDpiList, Cases) {
    // Words are big-endian. After a value, a word from E000 up is a step, sized by its excess over
    // E000, and the next word is the range's end: 0064 E064 0320 runs from 100 to 800 by 100. The
    // end is included even if the step misses it: 500, step 200, end 800 gives 500, 700, 800. A
    // step needs a value before it, a nonzero size and an end no lower than that value. Results
    // come out sorted and without duplicates.
    const DpiCase cases[] = {
        {"two values", "0190 0320 0000", std::vector<std::uint16_t>{400, 800}},
        {"range", "0064 E064 0320",
         std::vector<std::uint16_t>{100, 200, 300, 400, 500, 600, 700, 800}},
        {"step first", "E064 0320", std::nullopt},
        {"all zeros", "", std::nullopt},
        {"range end below last", "0320 E064 0190", std::nullopt},
        {"step of zero", "0190 E000 0320", std::nullopt},
        {"duplicates", "0190 0190", std::vector<std::uint16_t>{400}},
        {"unsorted", "0320 0190", std::vector<std::uint16_t>{400, 800}},
        {"range end equal to last", "0190 E064 0190", std::vector<std::uint16_t>{400}},
        {"range past the end of a step", "0064 E0C8 01F4",
         std::vector<std::uint16_t>{100, 300, 500}},
        {"two ranges", "0064 E064 01F4 E0C8 0320",
         std::vector<std::uint16_t>{100, 200, 300, 400, 500, 700, 800}},
        {"marker with no room for its end", "0001 0002 0003 0004 0005 0006 E001 00", std::nullopt},
        {"seventh value, last byte ignored", "0001 0002 0003 0004 0005 0006 0007 09",
         std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        const auto w = window(c.window);
        const auto got = parse_dpi_list(w);
        if (!c.expected) {
            EXPECT_FALSE(got.has_value()) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(got->values, *c.expected) << c.name;
        }
    }
}

// Stepping a 16-bit counter past FFFF would wrap to 0 and never exceed the end, so the loop must
// stop some other way. From DFFF to FFFF by 1, both ends included, is 0x2001 values. FFFF is in
// the end position here, so it counts as a value and not as another step marker.
TEST(ParseDpiList, RangeEndingAtTopOfU16Terminates) {
    const auto w = window("DFFF E001 FFFF");
    const auto got = parse_dpi_list(w);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->values.size(), 0x2001u);
    EXPECT_EQ(got->values.front(), 0xDFFF);
    EXPECT_EQ(got->values.back(), 0xFFFF);
}

TEST(ParseSerialNumber, Cases) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> expected;
    };
    // Pads to the 12 bytes of the serial field with NULs, so the short rows also test that
    // trailing NULs are dropped.
    auto text = [](std::string_view s) {
        Bytes b(s.begin(), s.end());
        b.resize(12, 0);
        return b;
    };
    // NULs and whitespace are trimmed from both ends but kept out of the decision inside the text,
    // and nothing left means no serial. Strings with embedded NULs pass an explicit length, as the
    // plain constructor would stop at the first one. The literals around \xFF and \xBD are split
    // because a hex escape would otherwise swallow the C and D that follow.
    const Case cases[] = {
        {"all NUL", Bytes(12, 0), std::nullopt},
        {"spaces then NULs", text("    "), std::nullopt},
        {"NULs and spaces mixed", text(std::string("\0 \0 ", 4)), std::nullopt},
        {"padded", text(std::string("  1234ABCD\0\0", 12)), std::string("1234ABCD")},
        {"leading NUL then text", text(std::string("\0SN-42", 6)), std::string("SN-42")},
        {"inner space kept", text("AB CD"), std::string("AB CD")},
        {"invalid UTF-8 decoded lossily",
         text("AB\xFF"
              "CD"),
         std::string("AB\xEF\xBF\xBD"
                     "CD")},
        {"ideographic space trimmed", text("\xE3\x80\x80SN12"), std::string("SN12")},
        {"tabs and line feeds", text("\t\nX1\r\f"), std::string("X1")},
    };
    for (const auto& c : cases) {
        // The fixed-size span below takes 12 bytes from a bare pointer whatever the vector holds,
        // so the length is checked first.
        ASSERT_EQ(c.bytes.size(), 12u) << c.name;
        const auto got = parse_serial_number(std::span<const std::uint8_t, 12>(c.bytes.data(), 12));
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(DecodeDeviceType, Codes) {
    // Two outcomes must stay apart: codes below 20 with no type of their own, such as 7 or 19,
    // decode to Unknown, while 20 and 255 give no value, which a typed call reports as an error.
    const std::pair<std::uint8_t, std::optional<DeviceType>> cases[] = {
        {0, DeviceType::Keyboard},  {1, DeviceType::Remote},   {2, DeviceType::Numpad},
        {3, DeviceType::Mouse},     {4, DeviceType::Touchpad}, {5, DeviceType::Trackball},
        {6, DeviceType::Presenter}, {7, DeviceType::Unknown},  {8, DeviceType::Headset},
        {9, DeviceType::Unknown},   {10, DeviceType::Unknown}, {11, DeviceType::Joystick},
        {12, DeviceType::Gamepad},  {13, DeviceType::Unknown}, {15, DeviceType::Unknown},
        {19, DeviceType::Unknown},  {20, std::nullopt},        {255, std::nullopt},
    };
    // The unary plus in the message promotes the code to int, as a uint8_t would be printed as a
    // character.
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(decode_device_type(code), expected) << +code;
}

TEST(DecodeBatteryState, Cases) {
    struct Case {
        const char* p;
        std::optional<BatteryState> expected;
    };
    // The bytes are percentage, level bits and charging code: "37 04 04" is 55 %, Good,
    // ChargingSlow. Exactly one of the four low level bits must be set, so 06 and 00 are rejected
    // rather than rounded to a level. Different codes can share a status: 1 and 2 are both
    // Charging, 6 and 7 both Error.
    const Case cases[] = {
        {"37 04 04", BatteryState{55, BatteryLevel::Good, ChargingStatus::ChargingSlow}},
        {"37 04 02", BatteryState{55, BatteryLevel::Good, ChargingStatus::Charging}},
        {"37 04 01", BatteryState{55, BatteryLevel::Good, ChargingStatus::Charging}},
        {"37 04 06", BatteryState{55, BatteryLevel::Good, ChargingStatus::Error}},
        {"64 08 03", BatteryState{100, BatteryLevel::Full, ChargingStatus::Full}},
        {"05 01 00", BatteryState{5, BatteryLevel::Critical, ChargingStatus::Discharging}},
        {"14 02 07", BatteryState{20, BatteryLevel::Low, ChargingStatus::Error}},
        {"37 06 00", std::nullopt},  // two level bits
        {"37 00 00", std::nullopt},  // no level bit
        {"37 10 00", std::nullopt},  // a bit above the four levels
        {"37 04 08", std::nullopt},  // charging code out of range
    };
    for (const auto& c : cases) EXPECT_EQ(decode_battery_state(params(c.p)), c.expected) << c.p;
}

// The flag says whether the third byte is a torque. With it 0x32 decodes to 50; without it the
// same byte is ignored and the torque stays 0. Mode bytes 0 and 3 lie on either side of the two
// valid modes and are rejected.
TEST(DecodeSmartShift, ModesAndTorque) {
    EXPECT_FALSE(decode_smartshift_settings(params("00 05 10"), false));
    EXPECT_FALSE(decode_smartshift_settings(params("03 05 10"), true));
    EXPECT_EQ(decode_smartshift_settings(params("02 05 32"), false),
              (SmartShiftSettings{SmartShiftMode::Ratchet, 5, 0}));
    EXPECT_EQ(decode_smartshift_settings(params("01 05 32"), true),
              (SmartShiftSettings{SmartShiftMode::Free, 5, 50}));
}

// Bit 0 diverts the wheel, bit 1 selects high resolution and bit 2 inverts, so 0x06 is high,
// inverted and native.
TEST(WheelMode, DecodeAndEncode) {
    EXPECT_EQ(decode_wheel_mode(0x06),
              (ScrollWheelMode{WheelResolution::High, true, WheelTarget::Native}));
    EXPECT_EQ(decode_wheel_mode(0x01),
              (ScrollWheelMode{WheelResolution::Low, false, WheelTarget::Diverted}));
    // The upper five bits are ignored, so F8 decodes like 0. They cannot survive a round trip,
    // which is why the loop below stops at 7.
    EXPECT_EQ(decode_wheel_mode(0xF8), ScrollWheelMode{});
    for (std::uint8_t b = 0; b < 8; ++b) EXPECT_EQ(encode_wheel_mode(decode_wheel_mode(b)), b);
}

TEST(WheelCapability, Flags) {
    // Byte 1 holds the flags: 08 sets the first (has_invert), 04 the second, 0C both. The numbers
    // come from bytes 0, 2 and 3. The first row has no byte 3, so its last number is 0, and the 09
    // at the end of the second row must leave no trace.
    EXPECT_EQ(decode_wheel_capability(params("08 08 02")), (WheelCapability{true, false, 8, 2, 0}));
    EXPECT_EQ(decode_wheel_capability(params("0F 04 00 00 00 00 00 00 00 00 00 00 00 00 00 09")),
              (WheelCapability{false, true, 0x0F, 0, 0}));
    EXPECT_EQ(decode_wheel_capability(params("00 0C 00 07 00 00 00 00 00 00 00 00 00 00 00 00")),
              (WheelCapability{true, true, 0, 0, 7}));
}

TEST(DecodeDeviceInfo, LongAndShortReplies) {
    // Layout by offset: entity count at 0, unit id at 1 to 4, transports at 5 and 6, three
    // big-endian model ids from 7, extended model id at 13, serial flag at 14. The FF at offset 5
    // is there to show that the transport flags come from the low byte, 0E.
    const DeviceInfo info =
        decode_device_info(params("02 A1 B2 C3 D4 FF 0E 40 8A 00 00 B0 23 07 01 00"));
    EXPECT_EQ(info.entity_count, 2);
    EXPECT_EQ(info.unit_id, (std::array<std::uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(info.transports, (DeviceTransports{true, true, true, false}));
    EXPECT_EQ(info.model_ids, (std::array<std::uint16_t, 3>{0x408A, 0x0000, 0xB023}));
    EXPECT_EQ(info.extended_model_id, 7);
    EXPECT_TRUE(info.serial_supported);

    // With just three bytes, the unit id gets its first two from the reply and zeros for the rest,
    // and the later fields keep their defaults.
    DeviceInfo expected;
    expected.entity_count = 3;
    expected.unit_id = {0x11, 0x22, 0, 0};
    EXPECT_EQ(decode_device_info(params("03 11 22")), expected);
}

TEST(FeatureRecords, FlagsAndAbsence) {
    // Index 0 means that the device does not have the feature, whatever the other bytes say.
    EXPECT_FALSE(decode_feature_record(params("00 F8 05")));
    const auto all = decode_feature_record(params("07 F8 02"));
    // F8 sets the upper five bits, one for each flag. The 07 row below sets the other three and
    // must give no flag at all.
    ASSERT_TRUE(all);
    EXPECT_EQ(all->flags, (FeatureFlags{true, true, true, true, true}));
    EXPECT_EQ(all->index, 7);
    EXPECT_EQ(all->version, 2);
    EXPECT_EQ(decode_feature_record(params("07 07 00"))->flags, FeatureFlags{});
    // An entry starts with the feature id, then the flags, then the version in byte 3. A 3-byte
    // reply has no byte 3, so the version reads 0.
    EXPECT_EQ(decode_feature_table_entry(params("22 01 40")),
              (FeatureTableEntry{0x2201, FeatureFlags{false, true}, 0}));
    EXPECT_EQ(decode_feature_table_entry(params("22 01 00 03 00 00 00 00 00 00 00 00 00 00 00 00")),
              (FeatureTableEntry{0x2201, FeatureFlags{}, 3}));
}

TEST(ControlReporting, FlagBytes) {
    // Each flag takes two bits: the lower is its value and the upper says that it is given. Divert
    // true is 11 in bits 0 and 1, raw_xy false is 10 in bits 4 and 5, together 23. An absent flag
    // is 00, which keeps it distinct from an explicit false.
    const ControlReporting capture{.cid = 0x00C3, .divert = true, .raw_xy = false};
    auto p = encode_control_reporting(capture);
    EXPECT_EQ(Bytes(p.begin(), p.end()), hex("00C3 23 0000 00 00000000000000000000"));

    // All six flags are given here. The first four, false, true, true, false, fill one byte from
    // the low end as 10 11 11 10 read from the top, which is BE. The last two, true and false,
    // give 0B in the byte after the remap id.
    ControlReporting all{0x1234, 0x5678, false, true, true, false, true, false};
    p = encode_control_reporting(all);
    EXPECT_EQ(Bytes(p.begin(), p.end()), hex("1234 BE 5678 0B 00000000000000000000"));

    p = encode_control_reporting(ControlReporting{.cid = 0x0052});
    EXPECT_EQ(Bytes(p.begin(), p.end()), hex("0052 00 0000 00 00000000000000000000"));
}

TEST(PerKeyLighting, Reports) {
    const KeyColour keys[] = {{0x04, 0xFF, 0x00, 0x10}, {0x05, 0x01, 0x02, 0x03}};
    const auto colours = per_key_colours_report(0xFF, 0x0B, keys);
    Bytes expected = hex("12 FF 0B 3A 00 01 00 0E 04 FF 00 10 05 01 02 03");
    expected.resize(64, 0);
    EXPECT_EQ(Bytes(colours.begin(), colours.end()), expected);

    // Groups of key and three colour bytes start at offset 8, so 64 bytes hold (64 - 8) / 4 = 14
    // of them. Of 20 keys the last six must be dropped: group 14 takes offsets 60 to 63 and ends
    // exactly at the end of the report.
    std::vector<KeyColour> many(20, KeyColour{1, 2, 3, 4});
    const auto capped = per_key_colours_report(0xFF, 0x0B, many);
    EXPECT_EQ(capped[8 + 4 * 13], 1);  // the 14th group is written
    EXPECT_EQ(capped[63], 4);

    const auto commit = per_key_commit_report(0x01, 0x0B);
    Bytes c = hex("11 01 0B 5A");
    c.resize(20, 0);
    EXPECT_EQ(Bytes(commit.begin(), commit.end()), c);
}

// --- typed calls over a scripted device ---

class TypedCalls : public ::testing::Test {
  protected:
    // Adds a device at index 0x02 whose feature `id` (at index 2) answers with `handler`.
    void device_with(std::uint16_t id, testing::FunctionHandler handler) {
        // Some tests call this more than once and rely on the later device taking over index 0x02.
        link.bus.edit([&](testing::FakeBus& bus) {
            bus.add(FakeHidpp20Device::with_features(0x02, {{id, 0, 0, std::move(handler)}}));
        });
    }
    // The report the call wrote last, its software id shown as 'x'.
    std::string last_written() const {
        // Needs at least one written report, since back() on an empty vector is undefined; use it
        // after a call.
        return testing::request_text(link.transport->written().back());
    }

    // gtest builds a new fixture for each test, so devices and written reports do not carry over
    // from one test to the next.
    FakeLink link{0xC548, std::chrono::milliseconds(100)};
};

// Replies with fixed parameters, recording the request.
testing::FunctionHandler answer(Bytes reply) {
    // The function number is ignored, so the same bytes answer whatever the feature object asks.
    // What was asked is checked through last_written().
    return [reply](std::uint8_t, std::span<const std::uint8_t>) { return FeatureReply{reply}; };
}

TEST_F(TypedCalls, AdjustableDpiFunctions) {
    device_with(0x2201, [](std::uint8_t fn, std::span<const std::uint8_t> p) -> FeatureReply {
        switch (fn) {
            case 0:
                return hex("01 00 00");
            case 1:
                return hex("00 01 90");  // short: the window is zero-padded
            case 2:
                return hex("00 06 40");
            case 3:
                // For this function p[0] is the sensor and p[1], p[2] the big-endian value, so a
                // high byte of FF triggers the error reply: 3200 is sent as 0C 80 and passes, FF00
                // is refused.
                return p[1] == 0xFF ? FeatureReply{ErrorCode{0x03}} : FeatureReply{hex("00 00 00")};
            default:
                return ErrorCode{0x07};
        }
    });
    const AdjustableDpi dpi(link.channel, 0x02, 2);
    EXPECT_EQ(run_sync(dpi.get_sensor_count()), 1);
    EXPECT_EQ(last_written(), testing::report_text("10 02 02 0x 00 00 00"));
    // The reply's first byte is the sensor, and the list window starts after it: 01 90 is 400, and
    // the padding ends the list.
    EXPECT_EQ(run_sync(dpi.get_sensor_dpi_list(0))->values, std::vector<std::uint16_t>{400});
    EXPECT_EQ(last_written(), testing::report_text("10 02 02 1x 00 00 00"));
    EXPECT_EQ(run_sync(dpi.get_sensor_dpi(0)), 1600);
    EXPECT_EQ(last_written(), testing::report_text("10 02 02 2x 00 00 00"));
    EXPECT_TRUE(run_sync(dpi.set_sensor_dpi(0, 3200)));
    EXPECT_EQ(last_written(), testing::report_text("10 02 02 3x 00 0C 80"));
    EXPECT_EQ(run_sync(dpi.set_sensor_dpi(0, 0xFF00)).error(),
              Hidpp20Error::feature(Hidpp20ErrorCode::OutOfRange));
}

// Without the leading sensor byte the window is all zeros, which parses to no list. The call must
// turn that into an error and not return an empty list.
TEST_F(TypedCalls, EmptyDpiListIsUnsupportedResponse) {
    device_with(0x2201, answer(hex("00 00 00")));
    const AdjustableDpi dpi(link.channel, 0x02, 2);
    EXPECT_EQ(run_sync(dpi.get_sensor_dpi_list(0)).error(), Hidpp20Error::unsupported_response());
}

TEST_F(TypedCalls, RejectedRepliesAreUnsupportedResponses) {
    struct Case {
        std::uint16_t id;
        Bytes reply;
    };
    const Case cases[] = {
        {0x1004, hex("37 06 00")},  // two battery level bits
        {0x1004, hex("37 04 08")},  // charging code out of range
        {0x0005, hex("14 00 00")},  // device type 20
        {0x2111, hex("03 00 00")},  // SmartShift mode 3
    };
    for (const auto& c : cases) {
        // Every round puts a new device at the same index, with the feature id and reply of its
        // case.
        link.bus.edit([&](testing::FakeBus& bus) {
            bus.add(FakeHidpp20Device::with_features(0x02, {{c.id, 0, 0, answer(c.reply)}}));
        });
        // A default-constructed expected<void> holds success. The calls return different types, so
        // each branch copies just the error, and a reply wrongly accepted leaves this as success
        // and fails the assertion below.
        std::expected<void, Hidpp20Error> result;
        switch (c.id) {
            case 0x1004: {
                const UnifiedBattery h(link.channel, 0x02, 2);
                auto r = run_sync(h.get_status());
                if (!r) result = std::unexpected(r.error());
                break;
            }
            case 0x0005: {
                const DeviceTypeAndName h(link.channel, 0x02, 2);
                auto r = run_sync(h.get_device_type());
                if (!r) result = std::unexpected(r.error());
                break;
            }
            default: {
                const SmartShiftWheelEnhanced h(link.channel, 0x02, 2);
                auto r = run_sync(h.get_mode());
                if (!r) result = std::unexpected(r.error());
                break;
            }
        }
        ASSERT_FALSE(result.has_value()) << std::hex << c.id;
        EXPECT_EQ(result.error(), Hidpp20Error::unsupported_response()) << std::hex << c.id;
    }
}

TEST_F(TypedCalls, SmartShiftWireForms) {
    // The third byte, 7F, must not appear as a torque, because this feature has none.
    device_with(0x2110, answer(hex("02 0A 7F")));
    const SmartShiftWheel basic(link.channel, 0x02, 2);
    EXPECT_EQ(run_sync(basic.get_mode()), (SmartShiftSettings{SmartShiftMode::Ratchet, 10, 0}));
    EXPECT_EQ(last_written(), testing::report_text("10 02 02 0x 00 00 00"));
    EXPECT_TRUE(run_sync(basic.set_mode(SmartShiftMode::Free, 10)));
    EXPECT_EQ(last_written(), testing::report_text("10 02 02 1x 01 0A 00"));

    // The two features number their functions differently: reading is function 0 and writing 1
    // above, but 1 and 2 here.
    device_with(0x2111, answer(hex("01 0A 32")));
    const SmartShiftWheelEnhanced enhanced(link.channel, 0x02, 2);
    EXPECT_EQ(run_sync(enhanced.get_mode()), (SmartShiftSettings{SmartShiftMode::Free, 10, 50}));
    EXPECT_EQ(last_written(), testing::report_text("10 02 02 1x 00 00 00"));
    // The request and the scripted reply differ on purpose. The call sends 02 14 3C yet returns
    // Free, 10, 50, which proves that the result is decoded from the reply and not copied from the
    // argument.
    EXPECT_EQ(run_sync(enhanced.set_mode({SmartShiftMode::Ratchet, 20, 60})),
              (SmartShiftSettings{SmartShiftMode::Free, 10, 50}));  // the echo as sent back
    EXPECT_EQ(last_written(), testing::report_text("10 02 02 2x 02 14 3C"));
}

TEST_F(TypedCalls, HiResWheelAndThumbwheel) {
    // One reply serves both reads: the capability takes its flags from byte 1 (08, has_invert) and
    // the mode comes from byte 0 (06).
    device_with(0x2121, answer(hex("06 08 00")));
    const HiResWheel wheel(link.channel, 0x02, 2);
    EXPECT_TRUE(run_sync(wheel.get_wheel_capability())->has_invert);
    EXPECT_EQ(run_sync(wheel.get_wheel_mode()),
              (ScrollWheelMode{WheelResolution::High, true, WheelTarget::Native}));
    EXPECT_TRUE(
        run_sync(wheel.set_wheel_mode({WheelResolution::High, false, WheelTarget::Diverted})));
    EXPECT_EQ(last_written(), testing::report_text("10 02 02 2x 03 00 00"));

    // The single-tap flag is the 08 in byte 5, so it takes a long reply to carry it. Thumbwheel
    // requests go out as long reports as well, even with no parameters.
    device_with(0x2150, [](std::uint8_t fn, std::span<const std::uint8_t>) -> FeatureReply {
        if (fn == 0) return hex("00 00 00 00 00 08 00 00 00 00 00 00 00 00 00 00");
        return hex("00 00 00");
    });
    const Thumbwheel thumb(link.channel, 0x02, 2);
    EXPECT_TRUE(run_sync(thumb.get_thumbwheel_info())->single_tap());
    EXPECT_EQ(last_written(), testing::report_text("11 02 02 0x"));
    EXPECT_TRUE(run_sync(thumb.set_thumbwheel_reporting(1, 0)));
    EXPECT_EQ(last_written(), testing::report_text("11 02 02 2x 01 00"));
}

// Three bytes of FF would reveal a flag read from the wrong place. The real one is in byte 5, past
// the end of this reply, and has to read as clear.
TEST_F(TypedCalls, ShortThumbwheelInfoHasNoTap) {
    device_with(0x2150, answer(hex("FF FF FF")));
    const Thumbwheel thumb(link.channel, 0x02, 2);
    EXPECT_FALSE(run_sync(thumb.get_thumbwheel_info())->single_tap());
}

TEST_F(TypedCalls, ReprogControlsAndLeds) {
    device_with(0x1B04, [](std::uint8_t fn, std::span<const std::uint8_t>) -> FeatureReply {
        if (fn == 0) return hex("05 00 00");
        if (fn == 1) return hex("00 C3 00 A9 31 00 00 00 01 00 00 00 00 00 00 00");
        return hex("00 C3 23");
    });
    const ReprogControls5 controls(link.channel, 0x02, 2);
    EXPECT_EQ(run_sync(controls.get_count()), 5);
    // The last field comes from byte 8 of the reply, after three bytes that are skipped.
    EXPECT_EQ(run_sync(controls.get_cid_info(3)), (ControlInfo{0x00C3, 0x00A9, 0x31, 0x01}));
    EXPECT_EQ(last_written(), testing::report_text("11 02 02 1x 03"));
    auto reply =
        run_sync(controls.set_cid_reporting({.cid = 0x00C3, .divert = true, .raw_xy = false}));
    ASSERT_TRUE(reply);
    // A long request may be answered by a short report, and the returned message keeps that type.
    EXPECT_EQ(reply->type, MessageType::Short);
    EXPECT_EQ(last_written(), testing::report_text("11 02 02 3x 00 C3 23"));

    device_with(0x8070, answer(hex("03 00 00")));
    const ColorLedEffects leds(link.channel, 0x02, 2);
    EXPECT_EQ(run_sync(leds.get_info()), 3);
    // Four arguments become five parameters, as the call adds a byte of its own next to the zone:
    // 01 01 FF 80 00.
    EXPECT_TRUE(run_sync(leds.set_zone_effect(1, 0xFF, 0x80, 0x00)));
    EXPECT_EQ(last_written(), testing::report_text("11 02 02 3x 01 01 FF 80 00"));
}

TEST_F(TypedCalls, DeviceInformationAndSerial) {
    device_with(0x0003, [](std::uint8_t fn, std::span<const std::uint8_t>) -> FeatureReply {
        if (fn == 0) return hex("01 0A 0B 0C 0D 00 08 40 8A 00 00 00 00 00 01 00");
        return hex("20 20 31 32 33 34 41 42 43 44 00 00 00 00 00 00");
    });
    const DeviceInformation information(link.channel, 0x02, 2);
    const auto info = run_sync(information.get_device_info());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->transports.usb);
    EXPECT_TRUE(info->serial_supported);
    // The expected wraps an optional: value() gets past a failed call, and the optional inside
    // tells whether the device has a serial. Here the two leading spaces and the trailing NULs are
    // trimmed.
    EXPECT_EQ(run_sync(information.get_serial_number()).value(),
              std::optional<std::string>("1234ABCD"));
    EXPECT_EQ(last_written(), testing::report_text("10 02 02 2x 00 00 00"));
}

// Decoders that read past p2 must take a 3-byte reply as zeros, never read beyond it.
TEST_F(TypedCalls, ShortRepliesToLongShapedCallsReadZeros) {
    device_with(0x1B04, answer(hex("00 C3 00")));
    const ReprogControls5 controls(link.channel, 0x02, 2);
    EXPECT_EQ(run_sync(controls.get_cid_info(0)), (ControlInfo{0x00C3, 0, 0, 0}));

    device_with(0x0003, answer(hex("02 41 42")));
    const DeviceInformation information(link.channel, 0x02, 2);
    DeviceInfo expected;
    expected.entity_count = 2;
    expected.unit_id = {0x41, 0x42, 0, 0};
    EXPECT_EQ(run_sync(information.get_device_info()), expected);
    // The same three bytes are now read as text. The NULs that fill the field are trimmed, but
    // 0x02 is neither a NUL nor whitespace and stays.
    EXPECT_EQ(run_sync(information.get_serial_number()).value(),
              std::optional<std::string>(std::string{0x02, 0x41, 0x42}));

    device_with(0x2121, answer(hex("0F 0C 0E")));
    const HiResWheel wheel(link.channel, 0x02, 2);
    EXPECT_EQ(run_sync(wheel.get_wheel_capability()),
              (WheelCapability{true, true, 0x0F, 0x0E, 0x00}));

    // The window holds 07 D0, which is 2000, and then zeros, so the list ends after one value.
    device_with(0x2201, answer(hex("00 07 D0")));
    const AdjustableDpi dpi(link.channel, 0x02, 2);
    EXPECT_EQ(run_sync(dpi.get_sensor_dpi_list(0))->values, std::vector<std::uint16_t>{2000});
}

// Silence sends no reply at all, so the error comes from the channel's timeout and must not be
// reported as a feature error.
TEST_F(TypedCalls, SilentDeviceTimesOut) {
    device_with(0x2201, [](std::uint8_t, std::span<const std::uint8_t>) -> FeatureReply {
        return Silence{};
    });
    const AdjustableDpi dpi(link.channel, 0x02, 2);
    const auto result = run_sync(dpi.get_sensor_dpi(0));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), "Channel(Timeout)");
}

}  // namespace
}  // namespace hidpp
