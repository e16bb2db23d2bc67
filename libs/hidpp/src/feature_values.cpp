/*
 * Converts between raw parameter bytes and typed values, with no I/O and no state of its own. The
 * decoders take Params from a reply, and those whose bytes can be invalid return an empty
 * optional, which the feature classes turn into an unsupported-response error. The encoders go the
 * other way, and the two per-key functions build whole reports, header included. The text helpers
 * serve parse_serial_number, which has to trim padding by code point and not by byte.
 */
#include "hidpp/feature_values.hpp"

#include <algorithm>
#include <cstring>

#include "velmora/base/text.hpp"

namespace hidpp {

Params Params::from_bytes(std::span<const std::uint8_t> bytes) {
    Params out;
    // Input longer than the array is cut and shorter input fills only the front, so the copy
    // cannot overrun.
    const std::size_t n = std::min<std::size_t>(bytes.size(), out.p.size());
    std::copy_n(bytes.begin(), n, out.p.begin());
    // A short message has three parameter bytes, so anything above that counts as long.
    out.is_long = bytes.size() > 3;
    return out;
}

std::string_view device_type_name(DeviceType type) {
    switch (type) {
        case DeviceType::Mouse:
            return "Mouse";
        case DeviceType::Keyboard:
            return "Keyboard";
        case DeviceType::Numpad:
            return "Numpad";
        case DeviceType::Presenter:
            return "Presenter";
        case DeviceType::Remote:
            return "Remote";
        case DeviceType::Trackball:
            return "Trackball";
        case DeviceType::Touchpad:
            return "Touchpad";
        case DeviceType::Tablet:
            return "Tablet";
        case DeviceType::Gamepad:
            return "Gamepad";
        case DeviceType::Joystick:
            return "Joystick";
        case DeviceType::Headset:
            return "Headset";
        case DeviceType::Unknown:
            return "Unknown";
    }
    // Covers a value cast from a number that matches no enumerator.
    return "Unknown";
}

std::string_view battery_level_name(BatteryLevel level) {
    switch (level) {
        case BatteryLevel::Critical:
            return "Critical";
        case BatteryLevel::Low:
            return "Low";
        case BatteryLevel::Good:
            return "Good";
        case BatteryLevel::Full:
            return "Full";
        case BatteryLevel::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

std::string_view charging_status_name(ChargingStatus status) {
    switch (status) {
        case ChargingStatus::Discharging:
            return "Discharging";
        case ChargingStatus::Charging:
            return "Charging";
        case ChargingStatus::ChargingSlow:
            return "ChargingSlow";
        case ChargingStatus::Full:
            return "Full";
        case ChargingStatus::Error:
            return "Error";
        case ChargingStatus::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

std::optional<FeatureRecord> decode_feature_record(const Params& p) {
    // Index 0 belongs to Root, so a zero in this place means the device lacks the requested
    // feature.
    if (p[0] == 0) return std::nullopt;
    return FeatureRecord{p[0], FeatureFlags::from_byte(p[1]), p[2]};
}

FeatureTableEntry decode_feature_table_entry(const Params& p) {
    // Only a long reply reaches byte 3. A short one yields version 0, and enumerate_features then
    // runs just the constructors whose min_version is 0.
    return FeatureTableEntry{p.be16(0), FeatureFlags::from_byte(p[2]),
                             p.is_long ? p[3] : std::uint8_t{0}};
}

DeviceInfo decode_device_info(const Params& p) {
    DeviceInfo info;
    info.entity_count = p[0];
    info.unit_id = {p[1], p[2], p[3], p[4]};
    // One bit per transport: 0x0A sets btle and usb. Byte 5 is passed over.
    const std::uint8_t t = p[6];
    info.transports.bluetooth = (t & 0x01) != 0;
    info.transports.btle = (t & 0x02) != 0;
    info.transports.equad = (t & 0x04) != 0;
    info.transports.usb = (t & 0x08) != 0;
    info.model_ids = {p.be16(7), p.be16(9), p.be16(11)};
    info.extended_model_id = p[13];
    info.serial_supported = (p[14] & 0x01) != 0;
    return info;
}

namespace {

// Decodes the code point starting at `i` of valid UTF-8 text; sets `len` to its size.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
    // The cast matters where char is signed: a lead byte such as 0xC3 would be negative and pass
    // the test for ASCII below.
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
    if (b < 0x80) {
        len = 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
        len = 2;
        // For C2 A0, the lead byte gives 2 << 6 = 0x80 and the second byte gives 0x20, together
        // U+00A0.
        return static_cast<char32_t>(b & 0x1F) << 6 | cont(1);
    }
    if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
        len = 3;
        return static_cast<char32_t>(b & 0x0F) << 12 | cont(1) << 6 | cont(2);
    }
    if (i + 3 < s.size()) {
        len = 4;
        return static_cast<char32_t>(b & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3);
    }
    // A sequence cut off by the end of the text counts as one replacement character. The length of
    // 1 keeps callers moving, and U+FFFD is not trimmed.
    len = 1;
    return 0xFFFD;
}

// The start of the code point that ends at `end` (exclusive).
std::size_t code_point_start_before(std::string_view s, std::size_t end) {
    // Needs end to be above 0. It steps back over continuation bytes (10xxxxxx) until it meets a
    // lead byte or the start of the text.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Zero-width space, U+200B, falls just outside the range and is kept.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Drops matching code points from the front, then from the back, and leaves those in the middle
// alone. The result points into s, so the text behind s must outlive it.
template <class Pred>
std::string_view trim_code_points(std::string_view s, Pred drop) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 1;
        if (!drop(code_point_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    // The bound is begin, not 0: if the first loop consumed the whole text, this one does not run
    // and the result is empty.
    while (end > begin) {
        const std::size_t start = code_point_start_before(s, end);
        std::size_t len = 1;
        if (!drop(code_point_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

// A field of nothing but padding gives an empty optional, so callers never receive an empty
// serial.
std::optional<std::string> parse_serial_number(std::span<const std::uint8_t, 12> bytes) {
    // Bytes that are not UTF-8 become U+FFFD, as device names do.
    const std::string text = velmora::base::utf8_lossy(std::span<const std::uint8_t>(bytes));
    // NULs and white space are trimmed together, so padding that mixes them (" \0 ") or a
    // NUL before the text never survives into the serial.
    const std::string_view view =
        trim_code_points(text, [](char32_t c) { return c == 0 || is_unicode_space(c); });
    if (view.empty()) return std::nullopt;
    // Copied because the view points into text, which ends with this function.
    return std::string(view);
}

// Separates codes it has no name for from codes it refuses. Code 3 gives Mouse, 13 to 19 lie past
// the table and give Unknown, and 20 or more gives an empty optional, which get_device_type
// reports as an error.
std::optional<DeviceType> decode_device_type(std::uint8_t code) {
    static constexpr DeviceType kTable[] = {
        DeviceType::Keyboard, DeviceType::Remote,    DeviceType::Numpad,    DeviceType::Mouse,
        DeviceType::Touchpad, DeviceType::Trackball, DeviceType::Presenter, DeviceType::Unknown,
        DeviceType::Headset,  DeviceType::Unknown,   DeviceType::Unknown,   DeviceType::Joystick,
        DeviceType::Gamepad,
    };
    if (code > 19) return std::nullopt;
    if (code < std::size(kTable)) return kTable[code];
    return DeviceType::Unknown;
}

// Fails as a whole if either the level or the charging byte is not recognised; the percentage is
// passed on unchecked.
std::optional<BatteryState> decode_battery_state(const Params& p) {
    BatteryState state;
    state.percent = p[0];
    // The level is a single bit, so a byte with two bits set, such as 0x03, is refused.
    switch (p[1]) {
        case 0x01:
            state.level = BatteryLevel::Critical;
            break;
        case 0x02:
            state.level = BatteryLevel::Low;
            break;
        case 0x04:
            state.level = BatteryLevel::Good;
            break;
        case 0x08:
            state.level = BatteryLevel::Full;
            break;
        default:
            return std::nullopt;
    }
    switch (p[2]) {
        case 0:
            state.charging = ChargingStatus::Discharging;
            break;
        case 1:
        case 2:
            state.charging = ChargingStatus::Charging;
            break;
        case 3:
            state.charging = ChargingStatus::Full;
            break;
        case 4:
            state.charging = ChargingStatus::ChargingSlow;
            break;
        case 5:
        case 6:
        case 7:
            state.charging = ChargingStatus::Error;
            break;
        default:
            return std::nullopt;
    }
    return state;
}

ControlInfo decode_control_info(const Params& p) {
    // Bytes 5 to 7 are not read.
    return ControlInfo{p.be16(0), p.be16(2), p[4], p[8]};
}

// Builds the payload for set_cid_reporting, where a setting left empty in r has to reach the
// device as "leave unchanged".
std::array<std::uint8_t, 16> encode_control_reporting(const ControlReporting& r) {
    auto flag = [](const std::optional<bool>& value, int bit) -> std::uint8_t {
        if (!value) return 0;
        // Each setting takes two bits: the value, and above it a bit saying that the value counts.
        // Divert true gives 0x03, persist false gives 0x08, and with the rest empty out[2] is
        // 0x0B. Empty gives 00, which differs from false.
        return static_cast<std::uint8_t>((*value ? 1u << bit : 0u) | 1u << (bit + 1));
    };
    std::array<std::uint8_t, 16> out{};
    out[0] = static_cast<std::uint8_t>(r.cid >> 8);
    out[1] = static_cast<std::uint8_t>(r.cid);
    out[2] = static_cast<std::uint8_t>(flag(r.divert, 0) | flag(r.persist, 2) | flag(r.raw_xy, 4) |
                                       flag(r.force_raw_xy, 6));
    // No remap and a remap to 0 produce the same bytes.
    const std::uint16_t remap = r.remap.value_or(0);
    out[3] = static_cast<std::uint8_t>(remap >> 8);
    out[4] = static_cast<std::uint8_t>(remap);
    out[5] = static_cast<std::uint8_t>(flag(r.analytics_key_events, 0) | flag(r.raw_wheel, 2));
    return out;
}

std::optional<SmartShiftSettings> decode_smartshift_settings(const Params& p, bool enhanced) {
    // Checked before the cast, so the enum never holds a mode other than 1 or 2.
    if (p[0] != 1 && p[0] != 2) return std::nullopt;
    // The plain variant has no torque byte, so its torque is set to 0 whatever p[2] holds.
    return SmartShiftSettings{static_cast<SmartShiftMode>(p[0]), p[1],
                              enhanced ? p[2] : std::uint8_t{0}};
}

WheelCapability decode_wheel_capability(const Params& p) {
    return WheelCapability{(p[1] & 0x08) != 0, (p[1] & 0x04) != 0, p[0], p[2], p[3]};
}

// Inverse of encode_wheel_mode, so a bit changed in one must change in the other. Bits above 0x04
// are ignored here and written as 0 there.
ScrollWheelMode decode_wheel_mode(std::uint8_t byte) {
    return ScrollWheelMode{(byte & 0x02) ? WheelResolution::High : WheelResolution::Low,
                           (byte & 0x04) != 0,
                           (byte & 0x01) ? WheelTarget::Diverted : WheelTarget::Native};
}

std::uint8_t encode_wheel_mode(const ScrollWheelMode& mode) {
    // Diverted with high resolution, not inverted, gives 0x01 | 0x02 = 0x03.
    return static_cast<std::uint8_t>((mode.target == WheelTarget::Diverted ? 0x01 : 0) |
                                     (mode.resolution == WheelResolution::High ? 0x02 : 0) |
                                     (mode.inverted ? 0x04 : 0));
}

ThumbwheelInfo decode_thumbwheel_info(const Params& p) {
    return ThumbwheelInfo{p[5]};
}

// Expands a packed list of two-byte entries into sorted, distinct DPI values. An entry below
// 0xE000 is a value; a higher one is a step that links the value before it to the end value after
// it. The bytes 00 C8, E0 32, 03 20 mean 200 to 800 in steps of 50, which makes 13 values.
std::optional<DpiList> parse_dpi_list(std::span<const std::uint8_t, 15> w) {
    auto entry = [&](std::size_t at) -> std::uint32_t {
        return static_cast<std::uint32_t>(w[at]) << 8 | w[at + 1];
    };
    std::vector<std::uint16_t> values;
    std::size_t offset = 0;
    while (offset + 1 < w.size()) {
        const std::uint32_t e = entry(offset);
        // A zero entry ends the list early.
        if (e == 0) break;
        if (e < 0xE000) {
            values.push_back(static_cast<std::uint16_t>(e));
            // The next entry would take bytes offset + 2 and offset + 3, and the last valid index
            // is 14.
            if (offset + 3 > 14) break;
            offset += 2;
            continue;
        }
        // The top three bits mark the range; the low 13 hold the step, so 0xE032 gives 50.
        const std::uint32_t step = e & 0x1FFF;
        // A step of 0 would loop forever, a range needs a value before it to start from, and past
        // offset 11 the end value would not fit in the 15 bytes.
        if (step == 0 || values.empty() || offset > 11) return std::nullopt;
        const std::uint32_t end = entry(offset + 2);
        const std::uint32_t last = values.back();
        if (end < last) return std::nullopt;
        // 32-bit arithmetic: a range ending near 0xFFFF must still terminate.
        for (std::uint32_t v = last + step; v < end; v += step) {
            values.push_back(static_cast<std::uint16_t>(v));
        }
        // Added outside the loop so the end is present even when the steps miss it: 100 to 170 by
        // 30 gives 130, 160, 170. If the end equals the start, the duplicate is removed below.
        values.push_back(static_cast<std::uint16_t>(end));
        if (offset + 5 > 14) break;
        // Skips the step and the end value, which were read together. The end stays last in
        // values, so a following range can start from it.
        offset += 4;
    }
    if (values.empty()) return std::nullopt;
    // unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return DpiList{std::move(values)};
}

// Builds the complete report, header bytes included, with a fixed software id in place of the
// channel's. Keys beyond kPerKeyGroups are dropped, so a caller with more must split them over
// several reports; groups not filled stay zero.
std::array<std::uint8_t, 64> per_key_colours_report(std::uint8_t device_index,
                                                    std::uint8_t feature_index,
                                                    std::span<const KeyColour> keys) {
    std::array<std::uint8_t, 64> out{};
    out[0] = 0x12;
    out[1] = device_index;
    out[2] = feature_index;
    out[3] = 0x3A;  // function 3, software id 0xA
    out[4] = 0x00;
    out[5] = 0x01;
    out[6] = 0x00;
    out[7] = 0x0E;
    const std::size_t n = std::min(keys.size(), kPerKeyGroups);
    for (std::size_t i = 0; i < n; ++i) {
        // Groups of four bytes follow the eight header bytes: the third key (i = 2) fills 16 to
        // 19. The 64 bytes hold at most 14 groups, which is the upper limit for kPerKeyGroups.
        const std::size_t at = 8 + 4 * i;
        out[at] = keys[i].key;
        out[at + 1] = keys[i].red;
        out[at + 2] = keys[i].green;
        out[at + 3] = keys[i].blue;
    }
    return out;
}

// Carries no parameters: the 16 bytes after the header stay zero.
std::array<std::uint8_t, 20> per_key_commit_report(std::uint8_t device_index,
                                                   std::uint8_t feature_index) {
    std::array<std::uint8_t, 20> out{};
    out[0] = 0x11;
    out[1] = device_index;
    out[2] = feature_index;
    out[3] = 0x5A;  // function 5, software id 0xA
    return out;
}

}  // namespace hidpp
