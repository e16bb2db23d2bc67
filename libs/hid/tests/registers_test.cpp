/*
 * Checks the decoding of 16-byte receiver register values and the small helpers that build
 * register parameters, notification flags and substitute uids. The name tests lay out their input
 * with name_value, which puts a length byte at a chosen offset and the text after it. Bolt names
 * have their length at offset 2 and Unifying names at offset 1, which is why their longest names
 * differ by one byte.
 */
#include "velmora/hid/inventory/registers.hpp"

#include <gtest/gtest.h>

namespace velmora::hid {
namespace {

using Value = std::array<std::uint8_t, 16>;

// Text that would run past the end of the value is dropped and unused bytes stay zero. The length
// byte is stored as given, so a test can claim more text than fits.
Value name_value(std::size_t len_at, std::uint8_t len, std::string_view text) {
    Value v{};
    v[len_at] = len;
    for (std::size_t i = 0; i < text.size() && len_at + 1 + i < v.size(); ++i)
        v[len_at + 1 + i] = static_cast<std::uint8_t>(text[i]);
    return v;
}

TEST(Registers, BoltName) {
    // After a length at offset 2, 16 - 3 = 13 bytes remain, so a claimed length of 20 must be
    // clamped. The length counts bytes, not characters: C3 A9 is one character of two bytes, while
    // 28 cannot follow C3 in UTF-8.
    struct Case {
        std::uint8_t len;
        std::string_view bytes;
        std::optional<std::string> name;
    } cases[] = {
        {4, "MX K", "MX K"},
        {20, "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLM"},  // cut to 13
        {0, "", ""},
        {2, "\xC3\x28", std::nullopt},  // not UTF-8
        {2, "\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_bolt_device_name(name_value(2, c.len, c.bytes)), c.name) << int(c.len);
}

TEST(Registers, UnifyingName) {
    EXPECT_EQ(decode_unifying_device_name(name_value(1, 20, "ABCDEFGHIJKLMNOP")),
              "ABCDEFGHIJKLMN");  // cut to 14
    EXPECT_EQ(decode_unifying_device_name(name_value(1, 3, "M72")), "M72");
    EXPECT_EQ(decode_unifying_device_name(name_value(1, 1, "\xFF")), std::nullopt);
}

TEST(Registers, BoltPairingInfo) {
    Value v{};
    v[1] = 0x42;  // offline mouse
    v[4] = 0xDE;
    v[5] = 0xAD;
    v[6] = 0xBE;
    v[7] = 0xEF;
    auto info = decode_bolt_pairing_info(v);
    EXPECT_EQ(info.kind, hidpp::DeviceKind::Mouse);
    EXPECT_FALSE(info.online);
    EXPECT_EQ(info.unit_id, (std::array<std::uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}));
    // Clearing 0x40 turns the device online and the low bits now select the keyboard; the unit id
    // bytes 4 to 7 are untouched.
    v[1] = 0x01;
    info = decode_bolt_pairing_info(v);
    EXPECT_EQ(info.kind, hidpp::DeviceKind::Keyboard);
    EXPECT_TRUE(info.online);
}

TEST(Registers, ParametersAndFlags) {
    EXPECT_EQ(bolt_pairing_info_param(1), 0x51);
    // Slot bits above the low four must not move the parameter out of the 0x50 range: plain
    // addition of 0x16 would give 0x66, which is the name parameter of slot 6.
    EXPECT_EQ(bolt_pairing_info_param(0x16), 0x56);
    EXPECT_EQ(bolt_device_name_param(6), 0x66);
    // Unifying slots count from 1 but their name parameters from 0x40, so slot 1 maps to 0x40.
    EXPECT_EQ(unifying_device_name_param(1), 0x40);
    const std::array<std::uint8_t, 3> flags{0x10, 0x0A, 0x03};
    // Only the lowest bit of the middle byte is added, 0x0A to 0x0B; flags that were already set
    // must be kept.
    EXPECT_EQ(with_wireless_notifications(flags), (std::array<std::uint8_t, 3>{0x10, 0x0B, 0x03}));
    EXPECT_EQ(unifying_uid_substitute(0xC52B), "pid:c52b");
}

TEST(Registers, KindsMapToTypesOfTheSameName) {
    EXPECT_EQ(device_type_from_kind(hidpp::DeviceKind::Headset), DeviceType::Headset);
    EXPECT_EQ(device_type_from_kind(hidpp::DeviceKind::Tablet), DeviceType::Tablet);
    EXPECT_EQ(device_type_from_kind(hidpp::DeviceKind::Unknown), DeviceType::Unknown);
    EXPECT_EQ(device_type_from_kind(hidpp::UnifyingDeviceKind::Trackball), DeviceType::Trackball);
    EXPECT_EQ(device_type_from_kind(hidpp::UnifyingDeviceKind::Remote), DeviceType::Remote);
}

}  // namespace
}  // namespace velmora::hid
