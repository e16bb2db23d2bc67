#pragma once
// The records of config.toml below the root: application settings, per-device settings and
// the records nested in a device table. The agent only reads them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/bindings.hpp"
#include "velmora/hid/records.hpp"

namespace velmora::core {

enum class AssetSourceSetting : std::uint8_t { Automatic, Velmora, Cloudflare, Fastly };
enum class Appearance : std::uint8_t { System, Light, Dark };

struct AppSettings {
    bool launch_at_login = false;
    bool check_for_updates = false;
    bool auto_install_updates = false;
    bool update_prompt_seen = false;
    bool show_in_menu_bar = true;
    bool auto_download_assets = true;
    AssetSourceSetting asset_source = AssetSourceSetting::Automatic;
    std::optional<std::string> language;
    std::int32_t thumbwheel_sensitivity = 14;
    Appearance appearance = Appearance::System;
    std::optional<std::string> theme_light;
    std::optional<std::string> theme_dark;
    std::optional<std::uint8_t> ui_radius;

    bool operator==(const AppSettings&) const = default;
};

// The configuration's own numbering; distinct from the device library's SmartShift mode.
enum class SmartShiftConfigMode : std::uint8_t { Free, Ratchet };

inline constexpr std::uint8_t kSmartShiftThresholdFloor = 8;
inline constexpr std::uint8_t kSmartShiftThresholdDefault = 16;

struct SmartShift {
    SmartShiftConfigMode mode = SmartShiftConfigMode::Free;
    // Values below the supported floor are healed to the default when read.
    std::uint8_t auto_disengage = kSmartShiftThresholdDefault;
    std::uint8_t tunable_torque = 0;

    bool operator==(const SmartShift&) const = default;
};

struct Colour {
    std::uint8_t red = 0xFF;
    std::uint8_t green = 0xFF;
    std::uint8_t blue = 0xFF;

    bool operator==(const Colour&) const = default;
};
inline constexpr Colour kWhite{0xFF, 0xFF, 0xFF};

struct Lighting {
    bool enabled = true;
    Colour color = kWhite;
    // Percent, at most 100.
    std::uint8_t brightness = 100;

    bool operator==(const Lighting&) const = default;
};

// Six hexadecimal digits (the "#" already removed); the failure carries a copy of the text.
std::expected<Colour, std::string> parse_hex_colour(std::string_view text);

struct DeviceIdentity {
    std::string display_name;
    std::optional<hid::DeviceModelInfo> model_info;
    std::optional<std::string> codename;
    hid::DeviceType kind = hid::DeviceType::Unknown;
    hid::Capabilities capabilities;

    bool operator==(const DeviceIdentity&) const = default;
};

enum class ScrollResolution : std::uint8_t { Low, High };

using ButtonActions = std::map<BindableButton, Action>;

// A device table as written, with the two legacy binding tables.
struct RawDeviceConfig {
    std::optional<GestureOwner> gesture_owner;
    std::optional<DeviceIdentity> identity;
    std::map<BindableButton, Binding> bindings;
    ButtonActions button_bindings;
    GestureActions gesture_bindings;
    std::map<std::string, ButtonActions> per_app_bindings;
    std::vector<std::uint32_t> dpi_presets;
    std::optional<std::uint32_t> dpi;
    std::optional<Lighting> lighting;
    std::optional<SmartShift> smartshift;
    bool invert_scroll = false;
    std::optional<ScrollResolution> scroll_resolution;

    bool operator==(const RawDeviceConfig&) const = default;
};

// A device's settings after the legacy tables have been folded into `bindings`.
struct DeviceConfig {
    std::optional<GestureOwner> gesture_owner;
    std::optional<DeviceIdentity> identity;
    std::map<BindableButton, Binding> bindings;
    std::map<std::string, ButtonActions> per_app_bindings;
    std::vector<std::uint32_t> dpi_presets;
    std::optional<std::uint32_t> dpi;
    std::optional<Lighting> lighting;
    std::optional<SmartShift> smartshift;
    bool invert_scroll = false;
    std::optional<ScrollResolution> scroll_resolution;

    bool operator==(const DeviceConfig&) const = default;
};

// Entries of `bindings` win; gesture_bindings reach the gesture button only when `bindings`
// has no entry for it; a GestureButton entry of button_bindings never takes effect.
DeviceConfig fold_legacy_bindings(RawDeviceConfig raw);

}  // namespace velmora::core
