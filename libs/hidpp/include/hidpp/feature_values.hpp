#pragma once
// Decoded values of HID++ 2.0 feature replies, and the pure decoders and encoders that turn
// parameter bytes into them. No I/O here: the feature handles (features.hpp) call these.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hidpp {

// Parameter bytes p0..p15 of a received message. Bytes past a short message's p2 read as 0,
// so decoders index freely and get the zero a short reply implies.
struct Params {
    std::array<std::uint8_t, 16> p{};
    bool is_long = false;

    constexpr std::uint8_t operator[](std::size_t i) const { return p[i]; }
    constexpr std::uint16_t be16(std::size_t i) const {
        return static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]);
    }
    constexpr std::int16_t be16s(std::size_t i) const { return static_cast<std::int16_t>(be16(i)); }

    static constexpr Params short_params(std::uint8_t p0, std::uint8_t p1, std::uint8_t p2) {
        Params out;
        out.p[0] = p0;
        out.p[1] = p1;
        out.p[2] = p2;
        return out;
    }
    // From the used parameter bytes of a message: 3 (short) or 16 (long); other sizes are
    // cut or zero-filled to 16 and count as long when more than 3 bytes are given.
    static Params from_bytes(std::span<const std::uint8_t> bytes);
};

// The feature-type flags of getFeature and getFeatureID.
struct FeatureFlags {
    bool obsolete = false;                     // bit 7
    bool hidden = false;                       // bit 6
    bool engineering = false;                  // bit 5
    bool manufacturing_deactivatable = false;  // bit 4
    bool compliance_deactivatable = false;     // bit 3

    static constexpr FeatureFlags from_byte(std::uint8_t b) {
        return {(b & 0x80) != 0, (b & 0x40) != 0, (b & 0x20) != 0, (b & 0x10) != 0,
                (b & 0x08) != 0};
    }
    bool operator==(const FeatureFlags&) const = default;
};

// getFeature result: present features only (index 0 means absent).
struct FeatureRecord {
    std::uint8_t index = 0;
    FeatureFlags flags;
    std::uint8_t version = 0;
    bool operator==(const FeatureRecord&) const = default;
};

// One slot of an enumerated feature table; entry k describes feature index k + 1.
struct FeatureTableEntry {
    std::uint16_t id = 0;
    FeatureFlags flags;
    std::uint8_t version = 0;
    bool operator==(const FeatureTableEntry&) const = default;
};

enum class SmartShiftMode : std::uint8_t { Free = 1, Ratchet = 2 };

struct SmartShiftSettings {
    SmartShiftMode mode = SmartShiftMode::Ratchet;
    std::uint8_t auto_disengage = 0;
    std::uint8_t tunable_torque = 0;
    bool operator==(const SmartShiftSettings&) const = default;
};

enum class WheelResolution : std::uint8_t { Low = 0, High = 1 };
enum class WheelTarget : std::uint8_t { Native = 0, Diverted = 1 };

struct ScrollWheelMode {
    WheelResolution resolution = WheelResolution::Low;
    bool inverted = false;
    WheelTarget target = WheelTarget::Native;
    bool operator==(const ScrollWheelMode&) const = default;
};

struct WheelCapability {
    bool has_invert = false;
    bool has_switch = false;
    std::uint8_t p0 = 0;  // raw reply bytes, kept as read
    std::uint8_t p2 = 0;
    std::uint8_t p3 = 0;
    bool operator==(const WheelCapability&) const = default;
};

struct DeviceTransports {
    bool usb = false;
    bool equad = false;
    bool btle = false;
    bool bluetooth = false;
    bool operator==(const DeviceTransports&) const = default;
};

struct DeviceInfo {
    std::uint8_t entity_count = 0;
    std::array<std::uint8_t, 4> unit_id{};
    DeviceTransports transports;
    std::array<std::uint16_t, 3> model_ids{};
    std::uint8_t extended_model_id = 0;
    bool serial_supported = false;
    bool operator==(const DeviceInfo&) const = default;
};

enum class DeviceType : std::uint8_t {
    Mouse,
    Keyboard,
    Numpad,
    Presenter,
    Remote,
    Trackball,
    Touchpad,
    Tablet,
    Gamepad,
    Joystick,
    Headset,
    Unknown,
};
std::string_view device_type_name(DeviceType type);

enum class BatteryLevel : std::uint8_t { Critical, Low, Good, Full, Unknown };
enum class ChargingStatus : std::uint8_t {
    Discharging,
    Charging,
    ChargingSlow,
    Full,
    Error,
    Unknown
};
std::string_view battery_level_name(BatteryLevel level);
std::string_view charging_status_name(ChargingStatus status);

struct BatteryState {
    std::uint8_t percent = 0;
    BatteryLevel level = BatteryLevel::Unknown;
    ChargingStatus charging = ChargingStatus::Unknown;
    bool operator==(const BatteryState&) const = default;
};

// Ascending, distinct, never empty.
struct DpiList {
    std::vector<std::uint16_t> values;
    bool operator==(const DpiList&) const = default;
};

struct ControlInfo {
    std::uint16_t cid = 0;
    std::uint16_t tid = 0;
    std::uint8_t flags = 0;
    std::uint8_t additional_flags = 0;
    bool operator==(const ControlInfo&) const = default;
};

// An absent boolean is sent as "not valid" and leaves that setting as it is on the device.
struct ControlReporting {
    std::uint16_t cid = 0;
    std::optional<std::uint16_t> remap{};
    std::optional<bool> divert{};
    std::optional<bool> persist{};
    std::optional<bool> raw_xy{};
    std::optional<bool> force_raw_xy{};
    std::optional<bool> analytics_key_events{};
    std::optional<bool> raw_wheel{};
};

struct ThumbwheelInfo {
    std::uint8_t capabilities = 0;  // reply p5
    bool single_tap() const { return (capabilities & 0x08) != 0; }
    bool operator==(const ThumbwheelInfo&) const = default;
};

// --- Reply decoders. nullopt marks a reply the caller reports as UnsupportedResponse. ---

// getFeature: nullopt when the feature is absent (p0 = 0).
std::optional<FeatureRecord> decode_feature_record(const Params& p);
// getFeatureID: version is p3 of a long reply, 0 of a short one.
FeatureTableEntry decode_feature_table_entry(const Params& p);
DeviceInfo decode_device_info(const Params& p);
// getSerialNumber: p0..p11 as text; nullopt when nothing remains after trimming.
std::optional<std::string> parse_serial_number(std::span<const std::uint8_t, 12> bytes);
// getDeviceType: codes above 19 are not understood.
std::optional<DeviceType> decode_device_type(std::uint8_t code);
std::optional<BatteryState> decode_battery_state(const Params& p);
ControlInfo decode_control_info(const Params& p);
// setCidReporting request parameters.
std::array<std::uint8_t, 16> encode_control_reporting(const ControlReporting& r);
// 0x2110 get mode (torque reads 0) when `enhanced` is false; 0x2111 get/set otherwise.
std::optional<SmartShiftSettings> decode_smartshift_settings(const Params& p, bool enhanced);
WheelCapability decode_wheel_capability(const Params& p);
ScrollWheelMode decode_wheel_mode(std::uint8_t byte);
std::uint8_t encode_wheel_mode(const ScrollWheelMode& mode);
ThumbwheelInfo decode_thumbwheel_info(const Params& p);
// The AdjustableDpi list encoding over the window p1..p15.
std::optional<DpiList> parse_dpi_list(std::span<const std::uint8_t, 15> window);

// PerKeyLighting reports, written straight to the transport (no reply is awaited).
struct KeyColour {
    std::uint8_t key = 0;
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};
inline constexpr std::size_t kPerKeyGroups = 14;
// Report 0x12, 64 bytes: at most 14 keys (further keys are not written).
std::array<std::uint8_t, 64> per_key_colours_report(std::uint8_t device_index,
                                                    std::uint8_t feature_index,
                                                    std::span<const KeyColour> keys);
// The frame-end report 0x11, 20 bytes.
std::array<std::uint8_t, 20> per_key_commit_report(std::uint8_t device_index,
                                                   std::uint8_t feature_index);

}  // namespace hidpp
