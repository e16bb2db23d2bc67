/*
 * Reads and writes the DPI of a device's first sensor and works out which supported value to
 * switch to. The operations follow one path: route to channel, channel to device, device to the
 * AdjustableDpi feature, then the request itself. The overloads that take a channel or a device
 * let a caller reuse an open one; those that take a route open their own and release it at the
 * end. Lists from the device are sorted and freed of duplicates, which next_supported_dpi relies
 * on.
 */
#include "velmora/hid/write/dpi.hpp"

#include <algorithm>

#include "velmora/base/log.hpp"

namespace velmora::hid {

namespace {

constexpr std::string_view kTarget = "velmora_hid::write::dpi";
// Sensor index used in all requests here; further sensors that a device may report are left alone.
constexpr std::uint8_t kSensor = 0;

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<const hidpp::AdjustableDpi>, HidError>>
resolve_adjustable_dpi_feature(hidpp::Device& device) {
    co_return co_await resolve_typed_feature<hidpp::AdjustableDpi>(device);
}

// Success means that the device accepted the write, not that it now runs at the requested value.
// The device object is local, so this call's share of the channel goes when it returns.
asio::awaitable<std::expected<void, HidError>> apply_dpi(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index, std::uint16_t dpi) {
    auto device = co_await open_device(std::move(channel), index);
    if (!device) co_return std::unexpected(std::move(device.error()));
    auto feature = co_await resolve_adjustable_dpi_feature(*device);
    if (!feature) co_return std::unexpected(std::move(feature.error()));

    auto written = co_await (*feature)->set_sensor_dpi(kSensor, dpi);
    if (!written) {
        co_return std::unexpected(
            map_feature_error(written.error(), HidOperation::WriteDpi, kAdjustableDpiFeature));
    }

    // The read-back affects logging only. If it fails, or returns 3200 after 4000 was requested,
    // the function still reports success, and the caller has to read the DPI again to learn the
    // real value.
    auto read_back = co_await (*feature)->get_sensor_dpi(kSensor);
    if (!read_back) {
        VLOG_DEBUG(kTarget, "wrote DPI (read-back skipped)", log::field("index", index),
                   log::field("dpi", dpi));
    } else if (*read_back == dpi) {
        VLOG_DEBUG(kTarget, "wrote DPI (verified)", log::field("index", index),
                   log::field("dpi", dpi));
    } else {
        VLOG_WARN(kTarget,
                  "DPI write accepted but device reports a different value — likely out of the "
                  "device's supported range",
                  log::field("index", index), log::field("requested", dpi),
                  log::field("actual", *read_back));
    }
    co_return std::expected<void, HidError>{};
}

asio::awaitable<std::expected<void, HidError>> apply_dpi_route(const DeviceRoute& route,
                                                               std::uint16_t dpi) {
    co_return co_await apply_dpi_route(route, dpi, platform::hid_access());
}

asio::awaitable<std::expected<void, HidError>> apply_dpi_route(const DeviceRoute& route,
                                                               std::uint16_t dpi,
                                                               platform::HidAccess& access,
                                                               hidpp::ChannelOptions options) {
    // Resolving the channel first keeps the lookup errors apart from those of apply_dpi, which
    // then takes over the channel.
    auto channel = co_await resolve_route_channel(route, access, options);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    co_return co_await apply_dpi(std::move(*channel), route.device_index(), dpi);
}

// Asks for the sensor count, the current value and the supported list in turn, and any failure
// discards the whole reading. These errors go through map_dpi_list_error, unlike those of
// read_current_dpi.
asio::awaitable<std::expected<DpiReading, HidError>> read_dpi_state(hidpp::Device& device) {
    auto feature = co_await resolve_adjustable_dpi_feature(device);
    if (!feature) co_return std::unexpected(std::move(feature.error()));

    auto sensors = co_await (*feature)->get_sensor_count();
    if (!sensors) co_return std::unexpected(map_dpi_list_error(sensors.error()));
    // A device that has the feature but no sensor is treated like one without the feature, so
    // callers meet a single error for both.
    if (*sensors == 0)
        co_return std::unexpected(HidError::feature_unsupported(kAdjustableDpiFeature));

    auto current = co_await (*feature)->get_sensor_dpi(kSensor);
    if (!current) co_return std::unexpected(map_dpi_list_error(current.error()));

    auto list = co_await (*feature)->get_sensor_dpi_list(kSensor);
    if (!list) co_return std::unexpected(map_dpi_list_error(list.error()));

    auto values = normalise_dpi_list(std::move(list->values));
    if (!values) co_return std::unexpected(std::move(values.error()));
    // The current value is passed on as read. It is not checked against the list and may be
    // missing from it, a case next_supported_dpi allows for.
    co_return DpiReading{*current, std::move(*values)};
}

asio::awaitable<std::expected<DpiReading, HidError>> read_dpi_state(const DeviceRoute& route) {
    co_return co_await read_dpi_state(route, platform::hid_access());
}

asio::awaitable<std::expected<DpiReading, HidError>> read_dpi_state(const DeviceRoute& route,
                                                                    platform::HidAccess& access,
                                                                    hidpp::ChannelOptions options) {
    auto device = co_await open_route_device(route, access, options);
    if (!device) co_return std::unexpected(std::move(device.error()));
    co_return co_await read_dpi_state(*device);
}

asio::awaitable<std::expected<std::uint16_t, HidError>> read_current_dpi(const DeviceRoute& route) {
    co_return co_await read_current_dpi(route, platform::hid_access());
}

// The short form for callers that need no list: it fetches just the current value, and its errors
// are mapped as ReadDpi.
asio::awaitable<std::expected<std::uint16_t, HidError>> read_current_dpi(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options) {
    auto device = co_await open_route_device(route, access, options);
    if (!device) co_return std::unexpected(std::move(device.error()));
    auto feature = co_await resolve_adjustable_dpi_feature(*device);
    if (!feature) co_return std::unexpected(std::move(feature.error()));
    auto current = co_await (*feature)->get_sensor_dpi(kSensor);
    if (!current) {
        co_return std::unexpected(
            map_feature_error(current.error(), HidOperation::ReadDpi, kAdjustableDpiFeature));
    }
    co_return *current;
}

std::expected<std::vector<std::uint16_t>, HidError> normalise_dpi_list(
    std::vector<std::uint16_t> values) {
    // unique removes only neighbouring duplicates, so the sort has to come first: {1600, 800,
    // 1600} becomes {800, 1600}. An empty list is an error, so a successful result holds at least
    // one value.
    std::ranges::sort(values);
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.empty()) return std::unexpected(HidError::empty_dpi_list());
    return values;
}

// Expects values in ascending order without duplicates, as normalise_dpi_list returns them. With
// {800, 1600, 3200}, 800 gives 1600, and 3200, having nothing above it, gives its lower neighbour
// 1600. A value outside the list moves to the next one above, 1000 to 1600, or to the largest if
// it exceeds them all, 4000 to 3200.
std::optional<std::uint16_t> next_supported_dpi(std::span<const std::uint16_t> values,
                                                std::uint16_t current) {
    if (values.size() < 2) return std::nullopt;
    std::uint16_t chosen;
    const auto at = std::ranges::lower_bound(values, current);
    if (at != values.end() && *at == current) {
        // The size check above guarantees a second element, so when the match is the last one
        // there is always an element before it.
        chosen = (at + 1 != values.end()) ? *(at + 1) : *(at - 1);
    } else {
        const auto above = std::ranges::upper_bound(values, current);
        chosen = above != values.end() ? *above : values.back();
    }
    // Cannot happen with a sorted list free of duplicates; with repeated values it stops the
    // current DPI from being offered as a change.
    if (chosen == current) return std::nullopt;
    return chosen;
}

}  // namespace velmora::hid
