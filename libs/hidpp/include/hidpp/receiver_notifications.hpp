#pragma once
// Receiver families and the HID++ 1.0 notifications of Bolt and Unifying receivers, decoded
// from raw report bytes. Pure: the subscription that feeds them lives in receiver.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace hidpp {

enum class ReceiverKind : std::uint8_t { Bolt, Unifying };
// Vendor 0x046D only: 0xC548 Bolt; 0xC52B and 0xC532 Unifying.
std::optional<ReceiverKind> receiver_kind(std::uint16_t vendor_id, std::uint16_t product_id);

enum class DeviceKind : std::uint8_t {
    Unknown = 0,
    Keyboard = 1,
    Mouse = 2,
    Numpad = 3,
    Presenter = 4,
    Remote = 7,
    Trackball = 8,
    Touchpad = 9,
    Tablet = 10,
    Gamepad = 11,
    Joystick = 12,
    Headset = 13,
};
// A 4-bit kind code (the high nibble is ignored); codes without a kind give Unknown.
DeviceKind device_kind_from_code(std::uint8_t code);
std::string_view device_kind_name(DeviceKind kind);

enum class UnifyingDeviceKind : std::uint8_t {
    Unknown = 0,
    Keyboard = 1,
    Mouse = 2,
    Numpad = 3,
    Presenter = 4,
    Remote = 5,
    Trackball = 6,
    Touchpad = 7,
};
std::string_view unifying_device_kind_name(UnifyingDeviceKind kind);

enum class LinkState : std::uint8_t { Connected, Disconnected };

using DeviceAddress = std::array<std::uint8_t, 6>;

// 0x41 from a Bolt receiver.
struct DeviceConnection {
    std::uint8_t slot = 0;
    std::uint16_t wpid = 0;
    DeviceKind kind = DeviceKind::Unknown;
    bool flag = false;  // report byte 4 bit 5
    LinkState link = LinkState::Connected;
    bool operator==(const DeviceConnection&) const = default;
};
// 0x41 from a Unifying receiver.
struct UnifyingDeviceConnection {
    std::uint8_t slot = 0;
    std::uint16_t wpid = 0;
    UnifyingDeviceKind kind = UnifyingDeviceKind::Unknown;
    bool flag = false;  // report byte 4 bit 4
    LinkState link = LinkState::Connected;
    bool operator==(const UnifyingDeviceConnection&) const = default;
};
// 0x53.
struct DiscoveryStatus {
    bool discovering = false;  // report byte 3 is 0
    bool operator==(const DiscoveryStatus&) const = default;
};
// 0x4F, part 0.
struct DiscoveredDeviceInfo {
    std::uint16_t key = 0;
    DeviceKind kind = DeviceKind::Unknown;
    std::uint16_t word_8_9 = 0;  // report bytes 8..9, low byte first
    DeviceAddress address{};
    std::uint8_t byte_18 = 0;  // kept raw for the pairing session
    bool operator==(const DiscoveredDeviceInfo&) const = default;
};
// 0x4F, part 1.
struct DiscoveredDeviceName {
    std::uint16_t key = 0;
    std::string name;  // as read (valid UTF-8)
    bool operator==(const DiscoveredDeviceName&) const = default;
};
// 0x54.
struct PairingStatus {
    DeviceAddress address{};
    std::uint8_t raw_state = 0;  // report byte 4
    std::uint8_t state = 0;      // the same, capped at 3
    std::uint8_t raw_11 = 0;     // report byte 11
    bool flag = false;           // report byte 11 is not 0
    bool operator==(const PairingStatus&) const = default;
};
// 0x4D.
struct Passkey {
    DeviceAddress address{};
    std::string passkey;  // up to six bytes, valid UTF-8
    bool operator==(const Passkey&) const = default;
};
// 0x4E.
struct PairingProgress {
    DeviceAddress address{};
    std::uint8_t status = 0;
    bool operator==(const PairingProgress&) const = default;
};

using ReceiverNotification =
    std::variant<DeviceConnection, UnifyingDeviceConnection, DiscoveryStatus, DiscoveredDeviceInfo,
                 DiscoveredDeviceName, PairingStatus, Passkey, PairingProgress>;

// Decoders over a whole report, report id first (any length: bytes past the end read as 0).
// Whether the report was consumed as a reply is the caller's check.
std::optional<ReceiverNotification> decode_bolt_notification(std::span<const std::uint8_t> report);
std::optional<ReceiverNotification> decode_unifying_notification(
    std::span<const std::uint8_t> report);

// The uid register values: 0xB5 (Unifying; value bytes 1..4 as upper-case hex) and 0xFB
// (Bolt; the 16 bytes as read, nullopt when they are not valid UTF-8).
std::string format_unifying_uid(std::span<const std::uint8_t, 16> value);
std::optional<std::string> decode_bolt_uid(std::span<const std::uint8_t, 16> value);

}  // namespace hidpp
