#pragma once
// The high-resolution wheel's mode (HiResWheel, 0x2121): resolution, inversion and whether
// the wheel reports natively or as HID++ notifications. Writes always ask for native
// reporting and verify both the echo and a fresh read.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hidpp/channel.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature_values.hpp"
#include "hidpp/features.hpp"
#include "velmora/hid/error.hpp"
#include "velmora/hid/route_device.hpp"

namespace velmora::hid {

using hidpp::ScrollWheelMode;
using hidpp::WheelResolution;
using hidpp::WheelTarget;

inline constexpr std::uint16_t kHiResWheelFeature = 0x2121;

std::string_view debug_name(WheelResolution resolution);  // "Low", "High"
std::string_view debug_name(WheelTarget target);          // "Native", "Diverted"
// "ScrollWheelMode { resolution: High, inverted: false, target: Native }"
std::string debug_text(const ScrollWheelMode& mode);

// Root getFeature for 0x2121; building the handle subscribes its notifications.
asio::awaitable<std::expected<std::shared_ptr<const hidpp::HiResWheel>, HidError>>
resolve_hires_wheel_feature(hidpp::Device& device);

asio::awaitable<std::expected<ScrollWheelMode, HidError>> read_wheel_mode(
    const hidpp::HiResWheel& wheel);

// Applies the wanted resolution and inversion (absent ones keep the device's) with native
// reporting, and returns the mode the device is in afterwards. Pass `check_invert_capability`
// whenever an inversion is wanted: a wheel that cannot invert is then FeatureUnsupported.
asio::awaitable<std::expected<ScrollWheelMode, HidError>> apply_wheel_mode(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index,
    std::optional<WheelResolution> resolution, std::optional<bool> inverted,
    bool check_invert_capability);

}  // namespace velmora::hid
