/*
 * Decodes 16-byte pairing register values into device facts and maps the two receiver families'
 * kind codes onto one DeviceType. The functions hold no state and do no I/O, so they can be called
 * in any order; text that is not valid UTF-8 comes back as nullopt.
 */
#include "velmora/hid/inventory/registers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "velmora/base/text.hpp"

namespace velmora::hid {

namespace {
// The byte at len_at is the length and the text starts right after it: with len_at 1 and a length
// byte of 5, bytes 2 to 6 are read. The length comes from the device, so it is capped at max;
// callers must pick max so that len_at + 1 + max stays within 16.
std::optional<std::string> name_at(std::span<const std::uint8_t, 16> value, std::size_t len_at,
                                   std::size_t max) {
    const std::size_t len = std::min<std::size_t>(value[len_at], max);
    std::string text(reinterpret_cast<const char*>(value.data() + len_at + 1), len);
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return text;
}
}  // namespace

BoltPairingInfo decode_bolt_pairing_info(std::span<const std::uint8_t, 16> value) {
    BoltPairingInfo info;
    // Byte 1 packs two facts: 0x42 gives kind code 2 and, because bit 0x40 is set, an offline
    // device.
    info.kind = hidpp::device_kind_from_code(value[1] & 0x0F);
    info.online = (value[1] & 0x40) == 0;
    std::copy_n(value.begin() + 4, 4, info.unit_id.begin());
    return info;
}

std::optional<std::string> decode_bolt_device_name(std::span<const std::uint8_t, 16> value) {
    return name_at(value, 2, kBoltNameMax);
}

std::optional<std::string> decode_unifying_device_name(std::span<const std::uint8_t, 16> value) {
    return name_at(value, 1, kUnifyingNameMax);
}

DeviceType device_type_from_kind(hidpp::DeviceKind kind) {
    using K = hidpp::DeviceKind;
    switch (kind) {
        case K::Keyboard:
            return DeviceType::Keyboard;
        case K::Mouse:
            return DeviceType::Mouse;
        case K::Numpad:
            return DeviceType::Numpad;
        case K::Presenter:
            return DeviceType::Presenter;
        case K::Remote:
            return DeviceType::Remote;
        case K::Trackball:
            return DeviceType::Trackball;
        case K::Touchpad:
            return DeviceType::Touchpad;
        case K::Tablet:
            return DeviceType::Tablet;
        case K::Gamepad:
            return DeviceType::Gamepad;
        case K::Joystick:
            return DeviceType::Joystick;
        case K::Headset:
            return DeviceType::Headset;
        // No default label, so a compiler can warn when an enumerator is added without a mapping.
        case K::Unknown:
            break;
    }
    return DeviceType::Unknown;
}

DeviceType device_type_from_kind(hidpp::UnifyingDeviceKind kind) {
    using K = hidpp::UnifyingDeviceKind;
    switch (kind) {
        case K::Keyboard:
            return DeviceType::Keyboard;
        case K::Mouse:
            return DeviceType::Mouse;
        case K::Numpad:
            return DeviceType::Numpad;
        case K::Presenter:
            return DeviceType::Presenter;
        case K::Remote:
            return DeviceType::Remote;
        case K::Trackball:
            return DeviceType::Trackball;
        case K::Touchpad:
            return DeviceType::Touchpad;
        case K::Unknown:
            break;
    }
    return DeviceType::Unknown;
}

// Zero-padded to four digits: 0x2B becomes "pid:002b". Devices of the same product get the same
// text.
std::string unifying_uid_substitute(std::uint16_t product_id) {
    return fmt::format("pid:{:04x}", product_id);
}

}  // namespace velmora::hid
