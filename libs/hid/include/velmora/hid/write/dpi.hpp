#pragma once
// Pointer resolution through AdjustableDpi (0x2201), always on sensor 0: the write with its
// read-back check, the state read (current value and supported list), and the choice of the
// next supported value. One attempt each; every request has the channel's own deadline.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "hidpp/channel.hpp"
#include "hidpp/device.hpp"
#include "hidpp/features.hpp"
#include "velmora/hid/error.hpp"
#include "velmora/hid/route.hpp"
#include "velmora/hid/route_device.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::hid {

inline constexpr std::uint16_t kAdjustableDpiFeature = 0x2201;

struct DpiReading {
    std::uint16_t current = 0;
    std::vector<std::uint16_t> values;  // ascending, distinct, never empty
    bool operator==(const DpiReading&) const = default;
};

asio::awaitable<std::expected<std::shared_ptr<const hidpp::AdjustableDpi>, HidError>>
resolve_adjustable_dpi_feature(hidpp::Device& device);

// Writes `dpi` and reads it back. A read-back that differs or fails is traced, never an error:
// devices snap or clamp values and the caller still wants the write to count.
asio::awaitable<std::expected<void, HidError>> apply_dpi(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index, std::uint16_t dpi);

// apply_dpi on the route's freshly resolved channel and device index.
asio::awaitable<std::expected<void, HidError>> apply_dpi_route(const DeviceRoute& route,
                                                               std::uint16_t dpi);
asio::awaitable<std::expected<void, HidError>> apply_dpi_route(const DeviceRoute& route,
                                                               std::uint16_t dpi,
                                                               platform::HidAccess& access,
                                                               hidpp::ChannelOptions options = {});

// The current DPI and the supported list of an open device. A device whose DPI functions are
// unsupported or whose list does not decode counts as lacking 0x2201.
asio::awaitable<std::expected<DpiReading, HidError>> read_dpi_state(hidpp::Device& device);
asio::awaitable<std::expected<DpiReading, HidError>> read_dpi_state(const DeviceRoute& route);
asio::awaitable<std::expected<DpiReading, HidError>> read_dpi_state(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options = {});

// The current DPI of sensor 0 (failures mapped with ReadDpi).
asio::awaitable<std::expected<std::uint16_t, HidError>> read_current_dpi(const DeviceRoute& route);
asio::awaitable<std::expected<std::uint16_t, HidError>> read_current_dpi(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options = {});

// Sorted ascending without repeats; EmptyDpiList when nothing is left.
std::expected<std::vector<std::uint16_t>, HidError> normalise_dpi_list(
    std::vector<std::uint16_t> values);

// The value a DPI round trip writes: the next one up from `current`, stepping down at the top;
// for a value not in the list the first one above it, else the highest. Nothing with fewer
// than two values or when the choice equals `current`.
std::optional<std::uint16_t> next_supported_dpi(std::span<const std::uint16_t> values,
                                                std::uint16_t current);

}  // namespace velmora::hid
