#pragma once
// Opening what a route names, as every route-level operation does: the channel of the route's
// interface, the HID++ device at its index, and a typed feature of that device.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "hidpp/channel.hpp"
#include "hidpp/device.hpp"
#include "velmora/hid/error.hpp"
#include "velmora/hid/route.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::hid {

// resolve_route with its two failures turned into HidError: Hid, or DeviceNotFound.
asio::awaitable<std::expected<std::shared_ptr<hidpp::HidppChannel>, HidError>>
resolve_route_channel(const DeviceRoute& route);
asio::awaitable<std::expected<std::shared_ptr<hidpp::HidppChannel>, HidError>>
resolve_route_channel(const DeviceRoute& route, platform::HidAccess& access,
                      hidpp::ChannelOptions options = {});

// Opens the device at `index` on the channel; any failure is DeviceUnreachable with `index`.
asio::awaitable<std::expected<hidpp::Device, HidError>> open_device(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index);

// The route opening of every route-level operation: resolve_route_channel, then open_device
// at the route's device index.
asio::awaitable<std::expected<hidpp::Device, HidError>> open_route_device(const DeviceRoute& route);
asio::awaitable<std::expected<hidpp::Device, HidError>> open_route_device(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options = {});

// Root getFeature for T's feature id: the typed handle, stored in the device's feature map
// (replacing one of that type); FeatureUnsupported when absent; request failures mapped with
// ResolveFeature. Instantiated for AdjustableDpi, SmartShiftWheel, SmartShiftWheelEnhanced,
// HiResWheel and ColorLedEffects.
template <class T>
asio::awaitable<std::expected<std::shared_ptr<const T>, HidError>> resolve_typed_feature(
    hidpp::Device& device);

}  // namespace velmora::hid
