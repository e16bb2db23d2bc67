/*
 * Passes write requests on to one process-wide DeviceWrites, which is a WriteJobs made at first
 * use unless a ScopedDeviceWrites has put another in its place. The mutex guards only the pointer:
 * each request works on its own shared copy, so an exchange cannot destroy the object during a
 * call. The file also decides whether a request can reuse the current target's channel.
 */
#include "velmora/agent_core/write_requests.hpp"

#include <mutex>

#include "velmora/agent_core/write_jobs.hpp"

namespace velmora::agent_core {

namespace {

std::mutex g_writes_mutex;
std::shared_ptr<DeviceWrites> g_writes;

// After the swap the parameter holds the previous object, possibly null. Returning it means that
// it is released by the caller, outside the lock.
std::shared_ptr<DeviceWrites> exchange_writes(std::shared_ptr<DeviceWrites> writes) {
    std::lock_guard lock(g_writes_mutex);
    std::swap(g_writes, writes);
    return writes;
}

}  // namespace

bool target_route_matches(const hid::DeviceRoute& target, const hid::DeviceRoute& requested) {
    // Exact equality is the match: DeviceRoute compares receiver ids byte for byte.
    return target == requested;
}

std::optional<hid::CaptureTarget> target_route_snapshot(const TargetRouteHandle& target,
                                                        const hid::DeviceRoute& route) {
    // Every nullopt here means that the write has no channel to reuse, and the worker opens one
    // from the route.
    if (!target) return std::nullopt;
    auto copied = target->snapshot();
    if (!copied || !*copied) return std::nullopt;
    if (!target_route_matches((*copied)->route, route)) return std::nullopt;
    return std::move(**copied);
}

std::shared_ptr<DeviceWrites> device_writes() {
    std::lock_guard lock(g_writes_mutex);
    if (!g_writes) g_writes = std::make_shared<WriteJobs>();
    return g_writes;
}

ScopedDeviceWrites::ScopedDeviceWrites(std::shared_ptr<DeviceWrites> writes)
    : previous_(exchange_writes(std::move(writes))) {}

// Scopes must end in reverse order of creation, or an outer object is put back too early. A null
// previous one makes the next request create a fresh WriteJobs.
ScopedDeviceWrites::~ScopedDeviceWrites() {
    exchange_writes(std::move(previous_));
}

void request_dpi_write(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                       std::uint32_t dpi) {
    device_writes()->dpi(target, std::move(route), dpi);
}

void request_smartshift_write(const TargetRouteHandle& target,
                              std::optional<hid::DeviceRoute> route,
                              hid::SmartShiftSettings settings) {
    device_writes()->smartshift(target, std::move(route), settings);
}

void request_smartshift_toggle(const TargetRouteHandle& target,
                               std::optional<hid::DeviceRoute> route) {
    device_writes()->smartshift_toggle(target, std::move(route));
}

void request_wheel_mode_write(const TargetRouteHandle& target,
                              std::optional<hid::DeviceRoute> route,
                              std::optional<hid::WheelResolution> resolution,
                              std::optional<bool> inverted) {
    device_writes()->wheel_mode(target, std::move(route), resolution, inverted);
}

void request_lighting_write(hid::DeviceRoute route, hid::Rgb colour) {
    device_writes()->lighting(std::move(route), colour);
}

}  // namespace velmora::agent_core
