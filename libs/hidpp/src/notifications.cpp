/*
 * Decodes the parameters of feature notifications into typed events, one function per feature.
 * Each decoder takes the function number and Params, the pair that listen_feature delivers, and
 * returns an empty optional for a function it does not know or a field out of range. The checks
 * come before the event is returned, so callers need not repeat them. Nothing is kept between
 * calls.
 */
#include "hidpp/notifications.hpp"

#include <bit>

namespace hidpp {

namespace {

// Accepts 1, 2, 4 and 8, the same level bytes that decode_battery_state knows; 3 and 0x10 are
// refused.
bool single_level_bit(std::uint8_t b) {
    return b != 0 && b <= 0x0F && std::has_single_bit(b);
}

// Reads four bytes from at, as two pairs with a 2-bit tag above a 14-bit value. The pair 0x41,
// 0x2C gives tag 1 and value 0x012C, which is 300.
RawTouchPoint raw_point(const Params& p, std::size_t at) {
    return RawTouchPoint{static_cast<std::uint8_t>(p[at] >> 6),
                         static_cast<std::uint16_t>((p[at] & 0x3F) << 8 | p[at + 1]),
                         static_cast<std::uint8_t>(p[at + 2] >> 6),
                         static_cast<std::uint16_t>((p[at + 2] & 0x3F) << 8 | p[at + 3])};
}

// Low byte first: 0x34, 0x12 gives 0x1234. Only the RGB effects decoder needs this order.
std::uint16_t le16(const Params& p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at + 1] << 8 | p[at]);
}

}  // namespace

std::optional<UnifiedBatteryStatus> decode_unified_battery_event(std::uint8_t fn, const Params& p) {
    // The limits agree with decode_battery_state, so an event and a polled status accept the same
    // bytes. The event keeps them raw.
    if (fn != 0 || !single_level_bit(p[1]) || p[2] >= 8) return std::nullopt;
    return UnifiedBatteryStatus{p[0], p[1], p[2]};
}

std::optional<Backlight2Event> decode_backlight2_event(std::uint8_t fn, const Params& p) {
    if (fn != 0 || p[2] > 5 || p[3] > 6) return std::nullopt;
    return Backlight2Event{p[0], p[1], p[2], p[3]};
}

std::optional<IlluminationEvent> decode_illumination_event(std::uint8_t fn, const Params& p) {
    IlluminationEvent e;
    e.function = fn;
    switch (fn) {
        case 0:
            e.on = (p[0] & 0x01) != 0;
            return e;
        case 1:
        case 2:
        case 3:
            e.value = p.be16(0);
            return e;
        case 4:
            if (p[0] > 2) return std::nullopt;
            e.selector = p[0];
            // The selector takes byte 0, so the value sits one byte later than in functions 1 to
            // 3.
            e.value = p.be16(1);
            return e;
        default:
            return std::nullopt;
    }
}

// The function number picks which alternative the event holds. Function 3 is not among them and is
// refused like any unknown one.
std::optional<ControlEvent> decode_control_event(std::uint8_t fn, const Params& p) {
    switch (fn) {
        case 0:
            return DivertedButtons{{p.be16(0), p.be16(2), p.be16(4), p.be16(6)}};
        case 1:
            return RawXy{p.be16s(0), p.be16s(2)};
        case 2:
            return ControlKind2{p.be16(0), p[2], p.be16(3), p[5], p[14]};
        case 4:
            // Byte 0 holds two fields: 0x12 gives 2 from the low four bits and true from bit 4.
            return ControlKind3{static_cast<std::uint8_t>(p[0] & 0x0F), (p[0] & 0x10) != 0,
                                p.be16(1), p.be16(6)};
        default:
            return std::nullopt;
    }
}

std::optional<WirelessDeviceStatusEvent> decode_wireless_status_event(std::uint8_t fn,
                                                                      const Params& p) {
    if (fn != 0) return std::nullopt;
    // Keeps the raw bytes beside their classification, so a value that classify_byte does not
    // recognise can still be inspected.
    return WirelessDeviceStatusEvent{
        {p[0], p[1], p[2]}, {classify_byte(p[0]), classify_byte(p[1]), classify_byte(p[2])}};
}

std::optional<HiResWheelEvent> decode_hires_wheel_event(std::uint8_t fn, const Params& p) {
    switch (fn) {
        case 0:
            return WheelMovement{static_cast<std::uint8_t>(p[0] & 0x0F), (p[0] & 0x10) != 0,
                                 p.be16s(1)};
        case 1:
            return RatchetSwitch{(p[0] & 0x01) != 0};
        default:
            return std::nullopt;
    }
}

std::optional<ThumbwheelEvent> decode_thumbwheel_event(std::uint8_t fn, const Params& p) {
    if (fn != 0 || p[4] > 3) return std::nullopt;
    // The mask keeps bits 1 to 3 in place without shifting them: 0x0F becomes 0x0E.
    return ThumbwheelEvent{p.be16s(0), p.be16(2), p[4], static_cast<std::uint8_t>(p[5] & 0x0E)};
}

std::optional<ExtendedDpiEvent> decode_extended_dpi_event(std::uint8_t fn, const Params& p) {
    // The range check is part of the condition, so function 0 with p[5] above 3 falls through to
    // the empty result at the end.
    if (fn == 0 && p[5] <= 3) return ExtendedDpiFn0{p[0], p.be16(1), p.be16(3), p[5]};
    if (fn == 1 && p[1] <= 1) return ExtendedDpiFn1{p[0], p[1] == 1, p.be16(2), p.be16(4)};
    return std::nullopt;
}

std::optional<SolarDashboardEvent> decode_solar_dashboard_event(std::uint8_t fn, const Params& p) {
    if (fn > 2) return std::nullopt;
    return SolarDashboardEvent{fn, p[0], p.be16(1)};
}

std::optional<DualPlatformEvent> decode_dual_platform_event(std::uint8_t fn, const Params& p) {
    if (fn != 0 || p[0] > 1) return std::nullopt;
    return DualPlatformEvent{p[0]};
}

std::optional<CrownEvent> decode_crown_event(std::uint8_t fn, const Params& p) {
    // Bytes 1 and 2 have no limit here and are passed on as they are; the other single-byte fields
    // must be in range or the whole event is dropped.
    if (fn != 0 || p[0] > 3 || p[3] > 3 || p[4] > 3 || p[5] > 2 || p[6] > 5) return std::nullopt;
    return CrownEvent{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p.be16(14)};
}

std::optional<TouchpadRawXyEvent> decode_touchpad_raw_xy_event(std::uint8_t fn, const Params& p) {
    if (fn != 0) return std::nullopt;
    TouchpadRawXyEvent e;
    e.p0_p1 = p.be16(0);
    // The points occupy bytes 2 to 5 and 9 to 12; the bytes around them are copied out raw below,
    // so no parameter byte is lost.
    e.points = {raw_point(p, 2), raw_point(p, 9)};
    e.p6 = p[6];
    e.p7 = p[7];
    e.p8 = p[8];
    e.p13 = p[13];
    e.p14 = p[14];
    e.p15_high = static_cast<std::uint8_t>(p[15] >> 4);
    e.p15_low = static_cast<std::uint8_t>(p[15] & 0x0F);
    return e;
}

std::optional<TouchMouseEvent> decode_touch_mouse_event(std::uint8_t fn, const Params& p) {
    // The fields are filled in the order of bytes 3, 2, 6, so byte 3 comes before byte 2.
    if (fn == 1) return TouchMouseFn1{p[3], p[2], p[6]};
    if (fn != 0) return std::nullopt;
    TouchMousePoints e;
    for (std::size_t at = 0; at < 16; at += 4) {
        // 0xFF marks an unused group of four bytes. Skipping it, not stopping, keeps a later group
        // that is in use; with four unused groups the event has no points.
        if (p[at] == 0xFF) continue;
        e.points.push_back(TouchMousePoint{p[at], {p[at + 1], p[at + 2], p[at + 3]}});
    }
    return e;
}

std::optional<LedEffectEvent> decode_led_effect_event(std::uint8_t fn, const Params& p) {
    if (fn != 0) return std::nullopt;
    return LedEffectEvent{p[0], p.be16(1)};
}

std::optional<RgbEffectsEvent> decode_rgb_effects_event(std::uint8_t fn, const Params& p) {
    switch (fn) {
        case 0:
            return RgbEffectsFn0{p[0], p.be16(1), p[3]};
        case 1:
            if (p[0] >= 2) return std::nullopt;
            // Functions 1 and 2 read this value low byte first, while function 0 uses be16.
            return RgbEffectsFn1{p[0], le16(p, 1)};
        case 2: {
            // Bit 3 of byte 12 must be clear. Bits 0 to 2 are split into a 2-bit value and a flag:
            // 0x06 gives 2 and true.
            if (p[12] & 0x08) return std::nullopt;
            RgbEffectsFn2 e{p[0], le16(p, 1), static_cast<std::uint8_t>(p[12] & 0x03),
                            (p[12] & 0x04) != 0, std::nullopt};
            // Bytes 3 to 11 exist only in a long message. For a short one the field stays empty,
            // so callers can tell absent data from zeros.
            if (p.is_long) {
                std::array<std::uint8_t, 9> rest{};
                for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = p[3 + i];
                e.p3_p11 = rest;
            }
            return e;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace hidpp
