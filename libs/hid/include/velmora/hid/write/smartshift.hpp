#pragma once
// The SmartShift wheel (ratchet or free spin, auto-disengaging above a speed threshold)
// through SmartShiftWheelEnhanced (0x2111, preferred) or SmartShiftWheel (0x2110).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include "hidpp/channel.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature_values.hpp"
#include "hidpp/features.hpp"
#include "velmora/hid/error.hpp"
#include "velmora/hid/route.hpp"
#include "velmora/hid/route_device.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::hid {

using hidpp::SmartShiftMode;
using hidpp::SmartShiftSettings;

inline constexpr std::uint16_t kSmartShiftFeature = 0x2110;
inline constexpr std::uint16_t kSmartShiftEnhancedFeature = 0x2111;

// "Free", "Ratchet"; a byte that is neither reads "Unknown".
std::string_view debug_name(SmartShiftMode mode);

// Which of the two features a device offers, with its handle.
struct SmartShiftFeature {
    using Enhanced = std::shared_ptr<const hidpp::SmartShiftWheelEnhanced>;
    using Basic = std::shared_ptr<const hidpp::SmartShiftWheel>;
    std::variant<Enhanced, Basic> handle;

    bool enhanced() const { return handle.index() == 0; }
    std::uint16_t feature_id() const {
        return enhanced() ? kSmartShiftEnhancedFeature : kSmartShiftFeature;
    }
};

// 0x2111 first; 0x2110 only when the device lacks 0x2111. Neither: FeatureUnsupported 0x2110.
asio::awaitable<std::expected<SmartShiftFeature, HidError>> resolve_smartshift_feature(
    hidpp::Device& device);

// On 0x2110 the torque is not sent. On 0x2111 an echoed mode other than Free or Ratchet is an
// UnsupportedResponse.
asio::awaitable<std::expected<void, HidError>> set_smartshift_state(
    const SmartShiftFeature& feature, std::uint8_t mode, std::uint8_t auto_disengage,
    std::uint8_t tunable_torque);

// The torque reads 0 on 0x2110; a mode byte other than 1 or 2 is an UnsupportedResponse.
asio::awaitable<std::expected<SmartShiftSettings, HidError>> read_smartshift_settings(
    const SmartShiftFeature& feature);

asio::awaitable<std::expected<void, HidError>> write_smartshift_config(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index, SmartShiftMode mode,
    std::uint8_t auto_disengage, std::uint8_t tunable_torque);
inline asio::awaitable<std::expected<void, HidError>> write_smartshift_config(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index,
    SmartShiftSettings settings) {
    return write_smartshift_config(std::move(channel), index, settings.mode,
                                   settings.auto_disengage, settings.tunable_torque);
}

// Flips Ratchet and Free, keeping the threshold and torque just read. Returns the mode written.
asio::awaitable<std::expected<SmartShiftMode, HidError>> toggle_smartshift(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index);

asio::awaitable<std::expected<SmartShiftSettings, HidError>> read_smartshift_state(
    const DeviceRoute& route);
asio::awaitable<std::expected<SmartShiftSettings, HidError>> read_smartshift_state(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options = {});

asio::awaitable<std::expected<SmartShiftMode, HidError>> toggle_smartshift_route(
    const DeviceRoute& route);
asio::awaitable<std::expected<SmartShiftMode, HidError>> toggle_smartshift_route(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options = {});

}  // namespace velmora::hid
