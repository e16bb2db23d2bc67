#pragma once
// One solid keyboard colour, through ColorLedEffects (0x8070: a fixed effect per zone, by
// request and reply) or PerKeyLighting (0x8080: raw 64-byte reports that set every key).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string_view>

#include "hidpp/channel.hpp"
#include "velmora/hid/error.hpp"
#include "velmora/hid/route.hpp"
#include "velmora/hid/route_device.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::hid {

inline constexpr std::uint16_t kColorLedEffectsFeature = 0x8070;
inline constexpr std::uint16_t kPerKeyLightingFeature = 0x8080;
// Older keyboards take at most this many zone writes, whatever count they report.
inline constexpr std::uint8_t kLegacyZoneLimit = 4;

// The value is the wire value.
enum class LightingMethod : std::uint8_t {
    Auto = 0,     // ColorLedEffects, or PerKeyLighting when the keyboard lacks 0x8070
    Effects = 1,  // ColorLedEffects only
    PerKey = 2,   // PerKeyLighting only
};
std::string_view debug_name(LightingMethod method);  // "Auto", "Effects", "PerKey"

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

asio::awaitable<std::expected<void, HidError>> set_keyboard_lighting(const DeviceRoute& route,
                                                                     Rgb colour,
                                                                     LightingMethod method);
asio::awaitable<std::expected<void, HidError>> set_keyboard_lighting(
    const DeviceRoute& route, Rgb colour, LightingMethod method, platform::HidAccess& access,
    hidpp::ChannelOptions options = {});

// Every zone (at most kLegacyZoneLimit; 4 when the keyboard reports none) gets the fixed
// effect in `colour`.
asio::awaitable<std::expected<void, HidError>> apply_keyboard_colour(const DeviceRoute& route,
                                                                     Rgb colour);
asio::awaitable<std::expected<void, HidError>> apply_keyboard_colour(
    const DeviceRoute& route, Rgb colour, platform::HidAccess& access,
    hidpp::ChannelOptions options = {});

// Every key 0..232 in `colour`, then a frame end, written to the interface itself without
// waiting for answers. Directly attached keyboards only: a receiver slot is DeviceNotFound.
asio::awaitable<std::expected<void, HidError>> write_perkey_colour(const DeviceRoute& route,
                                                                   Rgb colour);
asio::awaitable<std::expected<void, HidError>> write_perkey_colour(
    const DeviceRoute& route, Rgb colour, platform::HidAccess& access,
    hidpp::ChannelOptions options = {});

}  // namespace velmora::hid
