#pragma once
// The five methods that talk HID++ to one device while the client waits, each under one
// deadline covering the route's resolution and every exchange. set_dpi and set_smartshift use
// the current target's open channel when the route is the target's; the others resolve the
// route themselves.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "velmora/agent/service_state.hpp"
#include "velmora/core/settings.hpp"
#include "velmora/hid/error.hpp"
#include "velmora/hid/route.hpp"
#include "velmora/hid/write/dpi.hpp"
#include "velmora/hid/write/lighting.hpp"
#include "velmora/hid/write/smartshift.hpp"

namespace velmora::agent {

template <class T>
using DeviceAnswer = std::expected<T, hid::HidError>;

asio::awaitable<DeviceAnswer<void>> set_dpi(const ServiceState& state, hid::DeviceRoute route,
                                            std::uint32_t dpi);
asio::awaitable<DeviceAnswer<hid::DpiReading>> read_dpi(const ServiceState& state,
                                                        hid::DeviceRoute route);
asio::awaitable<DeviceAnswer<void>> set_smartshift(const ServiceState& state,
                                                   hid::DeviceRoute route,
                                                   hid::SmartShiftSettings settings);
asio::awaitable<DeviceAnswer<hid::SmartShiftSettings>> read_smartshift(const ServiceState& state,
                                                                       hid::DeviceRoute route);
asio::awaitable<DeviceAnswer<void>> set_lighting(const ServiceState& state, hid::DeviceRoute route,
                                                 core::Lighting lighting);

// The solid colour a lighting request writes: black when off, else scaled by brightness.
hid::Rgb lighting_colour(const core::Lighting& lighting);

}  // namespace velmora::agent
