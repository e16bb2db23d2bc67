/*
 * Reads, writes and toggles the SmartShift wheel state of a HID++ device. The entry points that
 * take a channel or a route open the device first, resolve which of two SmartShift features it
 * has, then read or write through that handle. The handle is a variant, and only the read and
 * write functions look inside it, so the rest of the code need not know which feature was found.
 * The first step that fails ends the operation and its HidError goes back to the caller.
 */
#include "velmora/hid/write/smartshift.hpp"

#include "velmora/base/log.hpp"

namespace velmora::hid {

namespace {

constexpr std::string_view kTarget = "velmora_hid::write::smartshift";

// Steps shared by the toggle on a channel and on a route.
asio::awaitable<std::expected<SmartShiftMode, HidError>> toggle_on_device(hidpp::Device& device) {
    auto feature = co_await resolve_smartshift_feature(device);
    if (!feature) co_return std::unexpected(std::move(feature.error()));
    auto current = co_await read_smartshift_settings(*feature);
    if (!current) co_return std::unexpected(std::move(current.error()));
    // Only Free turns into Ratchet. Ratchet, and a value with no enumerator, both go to Free.
    const SmartShiftMode next =
        current->mode == SmartShiftMode::Free ? SmartShiftMode::Ratchet : SmartShiftMode::Free;
    // The write carries all three settings, so the two values just read are sent back unchanged;
    // passing other numbers here would alter them along with the mode.
    auto written = co_await set_smartshift_state(*feature, static_cast<std::uint8_t>(next),
                                                 current->auto_disengage, current->tunable_torque);
    if (!written) co_return std::unexpected(std::move(written.error()));
    VLOG_DEBUG(kTarget, "wrote SmartShift mode", log::field("index", device.device_index()),
               log::field("next", debug_name(next)));
    co_return next;
}

asio::awaitable<std::expected<SmartShiftSettings, HidError>> read_on_device(hidpp::Device& device) {
    auto feature = co_await resolve_smartshift_feature(device);
    if (!feature) co_return std::unexpected(std::move(feature.error()));
    co_return co_await read_smartshift_settings(*feature);
}

}  // namespace

std::string_view debug_name(SmartShiftMode mode) {
    // The mode can be cast from a raw byte, so it may hold a number without an enumerator. Such a
    // value matches no case and ends up as Unknown.
    switch (mode) {
        case SmartShiftMode::Free:
            return "Free";
        case SmartShiftMode::Ratchet:
            return "Ratchet";
    }
    return "Unknown";
}

asio::awaitable<std::expected<SmartShiftFeature, HidError>> resolve_smartshift_feature(
    hidpp::Device& device) {
    auto enhanced = co_await resolve_typed_feature<hidpp::SmartShiftWheelEnhanced>(device);
    if (enhanced) co_return SmartShiftFeature{std::move(*enhanced)};
    // Falling back is allowed only when the device says it lacks the enhanced feature. Another
    // failure, such as a lost connection, is returned as it is, because treating it as a missing
    // feature would drive an enhanced device through the basic one.
    if (!enhanced.error().is_feature_unsupported(kSmartShiftEnhancedFeature))
        co_return std::unexpected(std::move(enhanced.error()));
    auto basic = co_await resolve_typed_feature<hidpp::SmartShiftWheel>(device);
    if (!basic) co_return std::unexpected(std::move(basic.error()));
    co_return SmartShiftFeature{std::move(*basic)};
}

// Takes the mode as a raw byte and casts it without a range check, so the caller must pass a valid
// mode number.
asio::awaitable<std::expected<void, HidError>> set_smartshift_state(
    const SmartShiftFeature& feature, std::uint8_t mode, std::uint8_t auto_disengage,
    std::uint8_t tunable_torque) {
    const std::uint16_t id = feature.feature_id();
    if (const auto* basic = std::get_if<SmartShiftFeature::Basic>(&feature.handle)) {
        // The basic call has no torque parameter, so tunable_torque is dropped here without an
        // error.
        auto reply = co_await (*basic)->set_mode(static_cast<SmartShiftMode>(mode), auto_disengage);
        if (!reply)
            co_return std::unexpected(
                map_feature_error(reply.error(), HidOperation::WriteSmartShift, id));
        co_return std::expected<void, HidError>{};
    }
    const auto& enhanced = std::get<SmartShiftFeature::Enhanced>(feature.handle);
    auto echoed = co_await enhanced->set_mode(
        SmartShiftSettings{static_cast<SmartShiftMode>(mode), auto_disengage, tunable_torque});
    // Success of the reply is all that counts; the settings it carries are not compared with those
    // sent.
    if (!echoed)
        co_return std::unexpected(
            map_feature_error(echoed.error(), HidOperation::WriteSmartShift, id));
    co_return std::expected<void, HidError>{};
}

asio::awaitable<std::expected<SmartShiftSettings, HidError>> read_smartshift_settings(
    const SmartShiftFeature& feature) {
    const std::uint16_t id = feature.feature_id();
    // The variable needs a value before the branches run. This error is replaced in both of them,
    // so it does not reach the caller.
    std::expected<SmartShiftSettings, hidpp::Hidpp20Error> settings =
        std::unexpected(hidpp::Hidpp20Error::unsupported_response());
    if (const auto* basic = std::get_if<SmartShiftFeature::Basic>(&feature.handle)) {
        settings = co_await (*basic)->get_mode();
    } else {
        settings = co_await std::get<SmartShiftFeature::Enhanced>(feature.handle)->get_mode();
    }
    if (!settings)
        co_return std::unexpected(
            map_feature_error(settings.error(), HidOperation::ReadSmartShift, id));
    co_return *settings;
}

asio::awaitable<std::expected<void, HidError>> write_smartshift_config(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index, SmartShiftMode mode,
    std::uint8_t auto_disengage, std::uint8_t tunable_torque) {
    auto device = co_await open_device(std::move(channel), index);
    if (!device) co_return std::unexpected(std::move(device.error()));
    auto feature = co_await resolve_smartshift_feature(*device);
    if (!feature) co_return std::unexpected(std::move(feature.error()));
    // Nothing is read beforehand, unlike in the toggle: the caller's three values replace the
    // device's settings as a whole.
    auto written = co_await set_smartshift_state(*feature, static_cast<std::uint8_t>(mode),
                                                 auto_disengage, tunable_torque);
    if (!written) co_return std::unexpected(std::move(written.error()));
    VLOG_DEBUG(kTarget, "wrote SmartShift config", log::field("index", index),
               log::field("mode", debug_name(mode)), log::field("auto_disengage", auto_disengage),
               log::field("tunable_torque", tunable_torque));
    co_return std::expected<void, HidError>{};
}

asio::awaitable<std::expected<SmartShiftMode, HidError>> toggle_smartshift(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index) {
    auto device = co_await open_device(std::move(channel), index);
    if (!device) co_return std::unexpected(std::move(device.error()));
    co_return co_await toggle_on_device(*device);
}

asio::awaitable<std::expected<SmartShiftSettings, HidError>> read_smartshift_state(
    const DeviceRoute& route) {
    co_return co_await read_smartshift_state(route, platform::hid_access());
}

// The route and the access object are held by reference while the coroutine is suspended, so both
// must outlive the awaited call.
asio::awaitable<std::expected<SmartShiftSettings, HidError>> read_smartshift_state(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options) {
    auto device = co_await open_route_device(route, access, options);
    if (!device) co_return std::unexpected(std::move(device.error()));
    co_return co_await read_on_device(*device);
}

asio::awaitable<std::expected<SmartShiftMode, HidError>> toggle_smartshift_route(
    const DeviceRoute& route) {
    co_return co_await toggle_smartshift_route(route, platform::hid_access());
}

asio::awaitable<std::expected<SmartShiftMode, HidError>> toggle_smartshift_route(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options) {
    auto device = co_await open_route_device(route, access, options);
    if (!device) co_return std::unexpected(std::move(device.error()));
    co_return co_await toggle_on_device(*device);
}

}  // namespace velmora::hid
