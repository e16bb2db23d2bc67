#pragma once
// HID++ 1.0 register access: read and write of short (3-byte) and long (16-byte)
// registers, each one request on the channel.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "hidpp/channel.hpp"
#include "hidpp/protocol.hpp"

namespace hidpp {

inline constexpr std::uint8_t kSetRegister = 0x80;
inline constexpr std::uint8_t kGetRegister = 0x81;
inline constexpr std::uint8_t kSetLongRegister = 0x82;
inline constexpr std::uint8_t kGetLongRegister = 0x83;

// The reply to (device_index, sub_id, address), or the 0x8F error report for it; short or
// long alike.
bool matches_register_reply(DeviceIndex device_index, std::uint8_t sub_id, std::uint8_t address,
                            const HidppMessage& received);

// The 3 value bytes of the reply (report bytes 4..6).
asio::awaitable<std::expected<std::array<std::uint8_t, 3>, Hidpp10Error>> get_register(
    HidppChannel& channel, DeviceIndex device_index, std::uint8_t address,
    std::array<std::uint8_t, 3> params);

// The reply as received.
asio::awaitable<std::expected<HidppMessage, Hidpp10Error>> set_register(
    HidppChannel& channel, DeviceIndex device_index, std::uint8_t address,
    std::array<std::uint8_t, 3> values);

// The 16 value bytes of the reply; a short reply gives its 3 bytes and 13 zeros.
asio::awaitable<std::expected<std::array<std::uint8_t, 16>, Hidpp10Error>> get_long_register(
    HidppChannel& channel, DeviceIndex device_index, std::uint8_t address,
    std::array<std::uint8_t, 3> params);

// get_long_register for a register whose value echoes the first parameter byte in its own
// first byte (a receiver's paged registers): a reply for another page is left for its own
// request, so reads of several pages may be in flight at once and one that is never answered
// cannot take another's reply. Error reports carry no page and match as before.
asio::awaitable<std::expected<std::array<std::uint8_t, 16>, Hidpp10Error>> get_long_register_page(
    HidppChannel& channel, DeviceIndex device_index, std::uint8_t address,
    std::array<std::uint8_t, 3> params);

// Always one long report. The reply as received.
asio::awaitable<std::expected<HidppMessage, Hidpp10Error>> set_long_register(
    HidppChannel& channel, DeviceIndex device_index, std::uint8_t address,
    std::array<std::uint8_t, 16> values);

}  // namespace hidpp
