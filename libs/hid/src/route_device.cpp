// Opening what a route names: the channel of the route's interface, the HID++ device at its
// index, and a typed feature of that device, each failure turned into HidError.

#include "velmora/hid/route_device.hpp"

#include "hidpp/features.hpp"

namespace velmora::hid {

asio::awaitable<std::expected<std::shared_ptr<hidpp::HidppChannel>, HidError>>
resolve_route_channel(const DeviceRoute& route) {
    co_return co_await resolve_route_channel(route, platform::hid_access());
}

asio::awaitable<std::expected<std::shared_ptr<hidpp::HidppChannel>, HidError>>
resolve_route_channel(const DeviceRoute& route, platform::HidAccess& access,
                      hidpp::ChannelOptions options) {
    // Three outcomes of resolve_route become two here: a transport error is mapped, a null channel
    // becomes device_not_found, and what is left is a channel that is not null. Callers of this
    // function need no pointer check.
    auto channel = co_await resolve_route(route, access, options);
    if (!channel) co_return std::unexpected(map_transport_error(channel.error()));
    if (!*channel) co_return std::unexpected(HidError::device_not_found());
    co_return std::move(*channel);
}

// Takes over the caller's share of the channel. Whatever reason Device::open gives for failing is
// replaced by device_unreachable with the index that was tried.
asio::awaitable<std::expected<hidpp::Device, HidError>> open_device(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index) {
    auto device = co_await hidpp::Device::open(std::move(channel), index);
    if (!device) co_return std::unexpected(HidError::device_unreachable(index));
    co_return std::move(*device);
}

asio::awaitable<std::expected<hidpp::Device, HidError>> open_route_device(
    const DeviceRoute& route) {
    co_return co_await open_route_device(route, platform::hid_access());
}

// Chains the two steps above, with the index taken from the route: its slot behind a receiver,
// kDirectSlot for a direct device. The route is held by reference across the awaits, so it must
// live until the operation completes.
asio::awaitable<std::expected<hidpp::Device, HidError>> open_route_device(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options) {
    auto channel = co_await resolve_route_channel(route, access, options);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    co_return co_await open_device(std::move(*channel), route.device_index());
}

// Asks the device's root feature at which index T::id sits, then registers T at that index on the
// device. A failed request and a feature the device lacks are kept apart: the first is mapped as a
// ResolveFeature error, the second, an empty record, becomes feature_unsupported, which callers
// can test for in order to try another feature.
template <class T>
asio::awaitable<std::expected<std::shared_ptr<const T>, HidError>> resolve_typed_feature(
    hidpp::Device& device) {
    const auto root = device.feature_by_type<hidpp::Root>();
    auto record = co_await hidpp::root_get_feature(*root, T::id);
    if (!record) {
        co_return std::unexpected(
            map_feature_error(record.error(), HidOperation::ResolveFeature, T::id));
    }
    if (!*record) co_return std::unexpected(HidError::feature_unsupported(T::id));
    co_return device.register_feature<T>((*record)->index);
}

// The template body is defined in this source file, so other sources can link only against the
// types instantiated below. A further feature type needs its own line here.
template asio::awaitable<std::expected<std::shared_ptr<const hidpp::AdjustableDpi>, HidError>>
resolve_typed_feature<hidpp::AdjustableDpi>(hidpp::Device&);
template asio::awaitable<std::expected<std::shared_ptr<const hidpp::SmartShiftWheel>, HidError>>
resolve_typed_feature<hidpp::SmartShiftWheel>(hidpp::Device&);
template asio::awaitable<
    std::expected<std::shared_ptr<const hidpp::SmartShiftWheelEnhanced>, HidError>>
resolve_typed_feature<hidpp::SmartShiftWheelEnhanced>(hidpp::Device&);
template asio::awaitable<std::expected<std::shared_ptr<const hidpp::HiResWheel>, HidError>>
resolve_typed_feature<hidpp::HiResWheel>(hidpp::Device&);
template asio::awaitable<std::expected<std::shared_ptr<const hidpp::ColorLedEffects>, HidError>>
resolve_typed_feature<hidpp::ColorLedEffects>(hidpp::Device&);

}  // namespace velmora::hid
