#pragma once
// Device write requests: each returns at once and the write runs on a worker thread under its
// own deadline; the outcome is only logged. The current target's open channel is reused when
// the requested route is the target's; any other route is resolved by the write itself.

#include <cstdint>
#include <memory>
#include <optional>

#include "velmora/agent_core/handles.hpp"
#include "velmora/hid/capture.hpp"
#include "velmora/hid/hires_wheel.hpp"
#include "velmora/hid/route.hpp"
#include "velmora/hid/write/lighting.hpp"
#include "velmora/hid/write/smartshift.hpp"

namespace velmora::agent_core {

// Same variant; Direct: equal vendor and product ids; Bolt/Unifying: equal slot and receiver
// ids equal byte for byte (letter case counts, unlike route resolution).
bool target_route_matches(const hid::DeviceRoute& target, const hid::DeviceRoute& requested);

// A copy of the current target (its route and one more handle on its channel) when one is
// stored and its route matches `route`; else nothing. A null handle or a poisoned slot counts
// as no target.
std::optional<hid::CaptureTarget> target_route_snapshot(const TargetRouteHandle& target,
                                                        const hid::DeviceRoute& route);

// The layer that carries the requests out. The process has one (worker threads running the
// real device writes); tests install their own to record or to shorten the deadlines.
class DeviceWrites {
  public:
    virtual ~DeviceWrites() = default;
    virtual void dpi(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                     std::uint32_t dpi) = 0;
    virtual void smartshift(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                            hid::SmartShiftSettings settings) = 0;
    virtual void smartshift_toggle(const TargetRouteHandle& target,
                                   std::optional<hid::DeviceRoute> route) = 0;
    virtual void wheel_mode(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                            std::optional<hid::WheelResolution> resolution,
                            std::optional<bool> inverted) = 0;
    // No target check and no deadline of its own: the lighting write opens the route itself.
    virtual void lighting(hid::DeviceRoute route, hid::Rgb colour) = 0;
};

// The installed layer (by default the worker-thread one, created on first use).
std::shared_ptr<DeviceWrites> device_writes();

// Installs `writes` for its lifetime and puts the previous layer back afterwards.
class ScopedDeviceWrites {
  public:
    explicit ScopedDeviceWrites(std::shared_ptr<DeviceWrites> writes);
    ~ScopedDeviceWrites();
    ScopedDeviceWrites(const ScopedDeviceWrites&) = delete;
    ScopedDeviceWrites& operator=(const ScopedDeviceWrites&) = delete;

  private:
    std::shared_ptr<DeviceWrites> previous_;
};

// The requests, through device_writes(). An absent route only logs that the write is skipped.
void request_dpi_write(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                       std::uint32_t dpi);
void request_smartshift_write(const TargetRouteHandle& target,
                              std::optional<hid::DeviceRoute> route,
                              hid::SmartShiftSettings settings);
void request_smartshift_toggle(const TargetRouteHandle& target,
                               std::optional<hid::DeviceRoute> route);
void request_wheel_mode_write(const TargetRouteHandle& target,
                              std::optional<hid::DeviceRoute> route,
                              std::optional<hid::WheelResolution> resolution,
                              std::optional<bool> inverted);
void request_lighting_write(hid::DeviceRoute route, hid::Rgb colour);

}  // namespace velmora::agent_core
