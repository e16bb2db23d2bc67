#pragma once
// Reading the receiver register replies the inventory probes use. Pure: the probes do the
// I/O and hand the value bytes here.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "hidpp/receiver_notifications.hpp"
#include "velmora/hid/records.hpp"

namespace velmora::hid {

inline constexpr std::uint8_t kReceiverIndex = 0xFF;
inline constexpr std::uint8_t kRegNotificationFlags = 0x00;
inline constexpr std::uint8_t kRegConnectionState = 0x02;  // pairing count; arrival trigger
inline constexpr std::uint8_t kRegPairingInfo = 0xB5;
inline constexpr std::uint8_t kBoltMaxSlot = 6;
inline constexpr std::size_t kBoltNameMax = 13;
inline constexpr std::size_t kUnifyingNameMax = 14;

// Register 0x02 read: value byte 1 is the number of paired devices.
constexpr std::uint8_t pairing_count_from(std::span<const std::uint8_t, 3> value) {
    return value[1];
}
// Register 0x00 write-back that switches wireless notifications on (bit 0 of byte 1).
constexpr std::array<std::uint8_t, 3> with_wireless_notifications(
    std::span<const std::uint8_t, 3> flags) {
    return {flags[0], static_cast<std::uint8_t>(flags[1] | 0x01), flags[2]};
}

// Bolt 0xB5 pairing information (sub-register 0x50 | slot).
struct BoltPairingInfo {
    hidpp::DeviceKind kind = hidpp::DeviceKind::Unknown;
    bool online = false;
    std::array<std::uint8_t, 4> unit_id{};
    bool operator==(const BoltPairingInfo&) const = default;
};
BoltPairingInfo decode_bolt_pairing_info(std::span<const std::uint8_t, 16> value);
constexpr std::uint8_t bolt_pairing_info_param(std::uint8_t slot) {
    return static_cast<std::uint8_t>(0x50 | (slot & 0x0F));
}

// Bolt 0xB5 device name (sub-register 0x60 + slot): byte 2 is the length, the text starts at
// byte 3, at most 13 bytes. Not valid UTF-8: no name.
std::optional<std::string> decode_bolt_device_name(std::span<const std::uint8_t, 16> value);
constexpr std::uint8_t bolt_device_name_param(std::uint8_t slot) {
    return static_cast<std::uint8_t>(0x60 + slot);
}

// Unifying 0xB5 device name (sub-register 0x40 + slot - 1): byte 1 is the length, the text
// starts at byte 2, at most 14 bytes. Not valid UTF-8: no name.
std::optional<std::string> decode_unifying_device_name(std::span<const std::uint8_t, 16> value);
constexpr std::uint8_t unifying_device_name_param(std::uint8_t slot) {
    return static_cast<std::uint8_t>(0x40 + slot - 1);
}

// The device types of the kinds receivers report (the same names; Unknown to Unknown).
DeviceType device_type_from_kind(hidpp::DeviceKind kind);
DeviceType device_type_from_kind(hidpp::UnifyingDeviceKind kind);

// The text that stands in for an unreadable Unifying uid inside cache keys: "pid:c52b".
std::string unifying_uid_substitute(std::uint16_t product_id);

}  // namespace velmora::hid
