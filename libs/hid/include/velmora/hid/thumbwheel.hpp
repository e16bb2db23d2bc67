#pragma once
// The thumb wheel (Thumbwheel, 0x2150) as control capture uses it: whether it reports single
// taps, and switching its reports between the OS and HID++ notifications.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "hidpp/features.hpp"

namespace velmora::hid {

inline constexpr hidpp::FeatureId kThumbwheelFeature = 0x2150;

// Capability byte of getInfo: the wheel reports single taps.
inline constexpr std::uint8_t kThumbwheelSingleTapCapability = 0x08;
// Parameter 5 of a rotation notification: this report is a single tap.
inline constexpr std::uint8_t kThumbwheelSingleTapFlag = 0x08;

inline constexpr std::uint8_t kThumbwheelNative = 0;
inline constexpr std::uint8_t kThumbwheelDiverted = 1;

// getInfo's capability byte (parameter 5; a short reply gives 0).
asio::awaitable<std::expected<std::uint8_t, hidpp::Hidpp20Error>> thumbwheel_capabilities(
    const hidpp::Thumbwheel& wheel);

// Function 2 with [mode, invert, 0 ...]; the reply is not inspected.
asio::awaitable<std::expected<void, hidpp::Hidpp20Error>> set_thumbwheel_reporting(
    const hidpp::Thumbwheel& wheel, std::uint8_t mode, std::uint8_t invert);

}  // namespace velmora::hid
