/*
 * Decodes receiver reports into typed notifications, and formats the receivers' unique IDs. Each
 * decoder first copies the raw bytes into a zero-padded Report, so fixed offsets can be read
 * whatever the input length. Byte 2 then selects the message type, and the remaining bytes fill
 * the matching notification. Anything unknown or malformed gives nullopt, which the subscriber
 * code drops silently.
 */
#include "hidpp/receiver_notifications.hpp"

#include <algorithm>

#include "velmora/base/text.hpp"

namespace hidpp {

namespace {

// A report padded with zeros to the long length.
struct Report {
    std::array<std::uint8_t, 20> b{};
    explicit Report(std::span<const std::uint8_t> report) {
        // Input longer than 20 bytes is cut and shorter input leaves zeros behind it, so a missing
        // field reads as 0.
        std::copy_n(report.begin(), std::min(report.size(), b.size()), b.begin());
    }
    std::uint8_t operator[](std::size_t i) const { return b[i]; }
    // Low byte first: bytes 34 12 give 0x1234.
    std::uint16_t le16(std::size_t i) const {
        return static_cast<std::uint16_t>(b[i + 1] << 8 | b[i]);
    }
    // The caller must choose an offset that leaves room for a whole address within the 20 bytes,
    // as there is no check here.
    DeviceAddress address(std::size_t from) const {
        DeviceAddress a{};
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(from), a.size(), a.begin());
        return a;
    }
    // The view points into this Report, so the text has to be copied before the Report goes away;
    // callers build a std::string from it. No bounds check is made on from and len.
    std::string_view text(std::size_t from, std::size_t len) const {
        return {reinterpret_cast<const char*>(b.data()) + from, len};
    }
};

constexpr std::uint8_t kReceiverIndex = 0xFF;

LinkState link_of(std::uint8_t byte4) {
    return (byte4 & 0x40) ? LinkState::Disconnected : LinkState::Connected;
}

std::optional<ReceiverNotification> decode_bolt_other(const Report& r) {
    switch (r[2]) {
        case 0x53:
            return DiscoveryStatus{r[3] == 0};
        case 0x4F: {
            // Read from the same place in both parts of a discovery, so the info and the name of
            // one device can be joined by key.
            const std::uint16_t key = r.le16(3);
            if (r[5] == 0) {
                return DiscoveredDeviceInfo{key, device_kind_from_code(r[7]), r.le16(8),
                                            r.address(10), r[18]};
            }
            if (r[5] == 1) {
                const std::uint8_t len = r[6];
                // The name starts at byte 7, so 13 is the longest length that still ends inside
                // the 20-byte report.
                if (len >= 14) return std::nullopt;
                const std::string_view name = r.text(7, len);
                if (!velmora::base::is_valid_utf8(name)) return std::nullopt;
                return DiscoveredDeviceName{key, std::string(name)};
            }
            return std::nullopt;
        }
        case 0x54:
            // Byte 4 is passed on twice, raw and capped at 3: a value of 5 gives 5 and 3. Byte 11
            // likewise appears raw and as a flag for nonzero.
            return PairingStatus{r.address(5), r[4], std::min<std::uint8_t>(r[4], 3), r[11],
                                 r[11] != 0};
        case 0x4D: {
            // The digits fill bytes 4 to 9 and end early at a zero byte. The limit of 6 stops the
            // scan before the address at byte 10.
            std::size_t len = 0;
            while (len < 6 && r[4 + len] != 0) ++len;
            const std::string_view digits = r.text(4, len);
            if (!velmora::base::is_valid_utf8(digits)) return std::nullopt;
            return Passkey{r.address(10), std::string(digits)};
        }
        case 0x4E: {
            static constexpr std::uint8_t kStatus[] = {0, 2, 3, 5, 4};
            // Renumbers the status byte: 1 becomes 2, 3 becomes 5, 4 stays 4, and anything past
            // the table becomes 5.
            const std::uint8_t status = r[3] < std::size(kStatus) ? kStatus[r[3]] : 5;
            return PairingProgress{r.address(4), status};
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<ReceiverKind> receiver_kind(std::uint16_t vendor_id, std::uint16_t product_id) {
    if (vendor_id != 0x046D) return std::nullopt;
    if (product_id == 0xC548) return ReceiverKind::Bolt;
    if (product_id == 0xC52B || product_id == 0xC532) return ReceiverKind::Unifying;
    return std::nullopt;
}

DeviceKind device_kind_from_code(std::uint8_t code) {
    static constexpr std::uint8_t kTable[] = {1, 2, 3, 4, 0, 0, 7, 8, 9, 10, 11, 12, 13};
    // Only the low four bits name the kind, as callers pass the whole byte with its flags: 0x62
    // gives 2. Codes 5 and 6 map to 0 in the table, while 0, 14 and 15 fall outside it and give
    // Unknown. The table's values must match the DeviceKind enumerators.
    const std::uint8_t n = code & 0x0F;
    if (n == 0 || n > std::size(kTable)) return DeviceKind::Unknown;
    return static_cast<DeviceKind>(kTable[n - 1]);
}

std::string_view device_kind_name(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::Unknown:
            return "Unknown";
        case DeviceKind::Keyboard:
            return "Keyboard";
        case DeviceKind::Mouse:
            return "Mouse";
        case DeviceKind::Numpad:
            return "Numpad";
        case DeviceKind::Presenter:
            return "Presenter";
        case DeviceKind::Remote:
            return "Remote";
        case DeviceKind::Trackball:
            return "Trackball";
        case DeviceKind::Touchpad:
            return "Touchpad";
        case DeviceKind::Tablet:
            return "Tablet";
        case DeviceKind::Gamepad:
            return "Gamepad";
        case DeviceKind::Joystick:
            return "Joystick";
        case DeviceKind::Headset:
            return "Headset";
    }
    // Covers a value cast from a number that has no enumerator.
    return "Unknown";
}

std::string_view unifying_device_kind_name(UnifyingDeviceKind kind) {
    switch (kind) {
        case UnifyingDeviceKind::Unknown:
            return "Unknown";
        case UnifyingDeviceKind::Keyboard:
            return "Keyboard";
        case UnifyingDeviceKind::Mouse:
            return "Mouse";
        case UnifyingDeviceKind::Numpad:
            return "Numpad";
        case UnifyingDeviceKind::Presenter:
            return "Presenter";
        case UnifyingDeviceKind::Remote:
            return "Remote";
        case UnifyingDeviceKind::Trackball:
            return "Trackball";
        case UnifyingDeviceKind::Touchpad:
            return "Touchpad";
    }
    return "Unknown";
}

std::optional<ReceiverNotification> decode_bolt_notification(std::span<const std::uint8_t> report) {
    const Report r(report);
    // Tested before the receiver index because a connection report carries the device's own index
    // in byte 1; the check below would discard it.
    if (r[2] == 0x41) {
        // With byte 4 at 0x62, the low bits give kind code 2, 0x20 sets the flag, and 0x40 makes
        // the link Disconnected.
        return DeviceConnection{r[1], r.le16(5), device_kind_from_code(r[4]), (r[4] & 0x20) != 0,
                                link_of(r[4])};
    }
    if (r[1] != kReceiverIndex) return std::nullopt;
    return decode_bolt_other(r);
}

std::optional<ReceiverNotification> decode_unifying_notification(
    std::span<const std::uint8_t> report) {
    const Report r(report);
    if (r[2] != 0x41) return std::nullopt;
    // Three bits hold the kind and bit 0x08 overrides them: 0x02 is kind 2, but 0x0A is Unknown.
    // The flag below is bit 0x10, where a Bolt report uses 0x20.
    const UnifyingDeviceKind kind =
        (r[4] & 0x08) ? UnifyingDeviceKind::Unknown : static_cast<UnifyingDeviceKind>(r[4] & 0x07);
    return UnifyingDeviceConnection{r[1], r.le16(5), kind, (r[4] & 0x10) != 0, link_of(r[4])};
}

// Writes bytes 1 to 4 as eight uppercase hex digits, high half first, and ignores byte 0: 1A 2B 3C
// 4D becomes 1A2B3C4D.
std::string format_unifying_uid(std::span<const std::uint8_t, 16> value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(8);
    for (std::size_t i = 1; i <= 4; ++i) {
        out.push_back(kDigits[value[i] >> 4]);
        out.push_back(kDigits[value[i] & 0x0F]);
    }
    return out;
}

std::optional<std::string> decode_bolt_uid(std::span<const std::uint8_t, 16> value) {
    // All 16 bytes as read, embedded NULs included: settings compare the exact bytes.
    std::string uid(reinterpret_cast<const char*>(value.data()), value.size());
    // Any byte sequence that is valid UTF-8 passes, so a returned ID is always 16 bytes long.
    if (!velmora::base::is_valid_utf8(uid)) return std::nullopt;
    return uid;
}

}  // namespace hidpp
