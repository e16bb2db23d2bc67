#pragma once
// Event types of the HID++ 2.0 features that send notifications, and their pure decoders.
// A decoder takes the function number (high nibble of byte 3) and the parameter bytes of a
// report already known to come from the feature; nullopt means the report is ignored.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "hidpp/feature_values.hpp"

namespace hidpp {

// UnifiedBattery 0x1004, function 0.
struct UnifiedBatteryStatus {
    std::uint8_t percent = 0;
    std::uint8_t level = 0;     // exactly one of 1, 2, 4, 8
    std::uint8_t charging = 0;  // raw, 0..7
    bool operator==(const UnifiedBatteryStatus&) const = default;
};

// Backlight2 0x1982, function 0.
struct Backlight2Event {
    std::uint8_t p0 = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;  // at most 5
    std::uint8_t p3 = 0;  // at most 6
    bool operator==(const Backlight2Event&) const = default;
};

// Illumination 0x1990, functions 0..4. Which fields are set depends on `function`:
// 0: `on` (p0 bit 0); 1, 2, 3: `value` (p0 p1); 4: `selector` (p0, at most 2) and `value`
// (p1 p2).
struct IlluminationEvent {
    std::uint8_t function = 0;
    bool on = false;
    std::uint8_t selector = 0;
    std::uint16_t value = 0;
    bool operator==(const IlluminationEvent&) const = default;
};

// ReprogControls5 0x1B04.
struct DivertedButtons {  // function 0: the diverted controls held down now (0 = none)
    std::array<std::uint16_t, 4> cids{};
    bool operator==(const DivertedButtons&) const = default;
};
struct RawXy {  // function 1
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    bool operator==(const RawXy&) const = default;
};
struct ControlKind2 {  // function 2
    std::uint16_t p0_p1 = 0;
    std::uint8_t p2 = 0;
    std::uint16_t p3_p4 = 0;
    std::uint8_t p5 = 0;
    std::uint8_t p14 = 0;  // long reports only, else 0
    bool operator==(const ControlKind2&) const = default;
};
struct ControlKind3 {  // function 4
    std::uint8_t p0_low = 0;
    bool p0_bit4 = false;
    std::uint16_t p1_p2 = 0;
    std::uint16_t p6_p7 = 0;
    bool operator==(const ControlKind3&) const = default;
};
using ControlEvent = std::variant<DivertedButtons, RawXy, ControlKind2, ControlKind3>;

// WirelessDeviceStatus 0x1D4B, function 0.
enum class ByteClass : std::uint8_t { Zero, One, Other };
constexpr ByteClass classify_byte(std::uint8_t b) {
    return b == 0 ? ByteClass::Zero : b == 1 ? ByteClass::One : ByteClass::Other;
}
struct WirelessDeviceStatusEvent {
    std::array<std::uint8_t, 3> raw{};
    std::array<ByteClass, 3> classes{};
    bool operator==(const WirelessDeviceStatusEvent&) const = default;
};

// HiResWheel 0x2121.
struct WheelMovement {  // function 0
    std::uint8_t periods = 0;
    bool high_resolution = false;
    std::int16_t delta = 0;
    bool operator==(const WheelMovement&) const = default;
};
struct RatchetSwitch {  // function 1
    bool ratcheted = false;
    bool operator==(const RatchetSwitch&) const = default;
};
using HiResWheelEvent = std::variant<WheelMovement, RatchetSwitch>;

// Thumbwheel 0x2150, function 0.
struct ThumbwheelEvent {
    std::int16_t rotation = 0;
    std::uint16_t time = 0;
    std::uint8_t state = 0;  // at most 3
    std::uint8_t flags = 0;  // p5 bits 1, 2 and 3 (the other bits cleared)
    bool single_tap() const { return (flags & 0x08) != 0; }
    bool operator==(const ThumbwheelEvent&) const = default;
};

// ExtendedAdjustableDpi 0x2202.
struct ExtendedDpiFn0 {
    std::uint8_t p0 = 0;
    std::uint16_t p1_p2 = 0;
    std::uint16_t p3_p4 = 0;
    std::uint8_t p5 = 0;  // at most 3
    bool operator==(const ExtendedDpiFn0&) const = default;
};
struct ExtendedDpiFn1 {
    std::uint8_t p0 = 0;
    bool p1 = false;  // a flag: p1 is 0 or 1
    std::uint16_t p2_p3 = 0;
    std::uint16_t p4_p5 = 0;
    bool operator==(const ExtendedDpiFn1&) const = default;
};
using ExtendedDpiEvent = std::variant<ExtendedDpiFn0, ExtendedDpiFn1>;

// SolarKeyboardDashboard 0x4301, functions 0..2.
struct SolarDashboardEvent {
    std::uint8_t function = 0;
    std::uint8_t p0 = 0;
    std::uint16_t p1_p2 = 0;
    bool operator==(const SolarDashboardEvent&) const = default;
};

// DualPlatform 0x4530, function 0.
struct DualPlatformEvent {
    std::uint8_t platform = 0;  // 0 or 1
    bool operator==(const DualPlatformEvent&) const = default;
};

// Crown 0x4600, function 0.
struct CrownEvent {
    std::uint8_t p0 = 0;  // at most 3
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    std::uint8_t p3 = 0;  // at most 3
    std::uint8_t p4 = 0;  // at most 3
    std::uint8_t p5 = 0;  // at most 2
    std::uint8_t p6 = 0;  // at most 5
    std::uint16_t p14_p15 = 0;
    bool operator==(const CrownEvent&) const = default;
};

// TouchpadRawXy 0x6100, function 0.
struct RawTouchPoint {
    std::uint8_t x_state = 0;  // top two bits of the first coordinate byte
    std::uint16_t x = 0;       // 14 bits
    std::uint8_t y_state = 0;
    std::uint16_t y = 0;
    bool operator==(const RawTouchPoint&) const = default;
};
struct TouchpadRawXyEvent {
    std::uint16_t p0_p1 = 0;
    std::array<RawTouchPoint, 2> points{};  // from p2..p5 and p9..p12
    std::uint8_t p6 = 0;
    std::uint8_t p7 = 0;
    std::uint8_t p8 = 0;
    std::uint8_t p13 = 0;
    std::uint8_t p14 = 0;  // bit field, kept whole
    std::uint8_t p15_high = 0;
    std::uint8_t p15_low = 0;
    bool operator==(const TouchpadRawXyEvent&) const = default;
};

// TouchMouseRawTouchPoints 0x6110.
struct TouchMousePoint {
    std::uint8_t id = 0;
    std::array<std::uint8_t, 3> data{};
    bool operator==(const TouchMousePoint&) const = default;
};
struct TouchMousePoints {  // function 0: four 4-byte slots; id 0xFF marks an empty slot
    std::vector<TouchMousePoint> points;
    bool operator==(const TouchMousePoints&) const = default;
};
struct TouchMouseFn1 {
    std::uint8_t p3 = 0;
    std::uint8_t p2 = 0;
    std::uint8_t p6 = 0;
    bool operator==(const TouchMouseFn1&) const = default;
};
using TouchMouseEvent = std::variant<TouchMousePoints, TouchMouseFn1>;

// ColorLedEffects 0x8070, function 0.
struct LedEffectEvent {
    std::uint8_t p0 = 0;
    std::uint16_t value = 0;
    bool operator==(const LedEffectEvent&) const = default;
};

// RgbEffects 0x8071.
struct RgbEffectsFn0 {
    std::uint8_t p0 = 0;
    std::uint16_t p1_p2 = 0;
    std::uint8_t p3 = 0;
    bool operator==(const RgbEffectsFn0&) const = default;
};
struct RgbEffectsFn1 {  // p0 below 2
    std::uint8_t p0 = 0;
    std::uint16_t value = 0;  // p2 << 8 | p1
    bool operator==(const RgbEffectsFn1&) const = default;
};
struct RgbEffectsFn2 {
    std::uint8_t p0 = 0;
    std::uint16_t value = 0;   // p2 << 8 | p1
    std::uint8_t p12_low = 0;  // bits 0..1
    bool p12_bit2 = false;
    std::optional<std::array<std::uint8_t, 9>> p3_p11;  // long reports only
    bool operator==(const RgbEffectsFn2&) const = default;
};
using RgbEffectsEvent = std::variant<RgbEffectsFn0, RgbEffectsFn1, RgbEffectsFn2>;

std::optional<UnifiedBatteryStatus> decode_unified_battery_event(std::uint8_t fn, const Params& p);
std::optional<Backlight2Event> decode_backlight2_event(std::uint8_t fn, const Params& p);
std::optional<IlluminationEvent> decode_illumination_event(std::uint8_t fn, const Params& p);
std::optional<ControlEvent> decode_control_event(std::uint8_t fn, const Params& p);
std::optional<WirelessDeviceStatusEvent> decode_wireless_status_event(std::uint8_t fn,
                                                                      const Params& p);
std::optional<HiResWheelEvent> decode_hires_wheel_event(std::uint8_t fn, const Params& p);
std::optional<ThumbwheelEvent> decode_thumbwheel_event(std::uint8_t fn, const Params& p);
std::optional<ExtendedDpiEvent> decode_extended_dpi_event(std::uint8_t fn, const Params& p);
std::optional<SolarDashboardEvent> decode_solar_dashboard_event(std::uint8_t fn, const Params& p);
std::optional<DualPlatformEvent> decode_dual_platform_event(std::uint8_t fn, const Params& p);
std::optional<CrownEvent> decode_crown_event(std::uint8_t fn, const Params& p);
std::optional<TouchpadRawXyEvent> decode_touchpad_raw_xy_event(std::uint8_t fn, const Params& p);
std::optional<TouchMouseEvent> decode_touch_mouse_event(std::uint8_t fn, const Params& p);
std::optional<LedEffectEvent> decode_led_effect_event(std::uint8_t fn, const Params& p);
std::optional<RgbEffectsEvent> decode_rgb_effects_event(std::uint8_t fn, const Params& p);

}  // namespace hidpp
