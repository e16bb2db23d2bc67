/*
 * Reads and sets the scroll wheel mode through the HID++ high-resolution wheel feature.
 * apply_wheel_mode opens the device, resolves the feature, reads the current mode and writes only
 * when something differs. A write counts as done once both the reply and a separate read show the
 * desired mode.
 */
#include "velmora/hid/hires_wheel.hpp"

#include <fmt/format.h>

#include "velmora/base/log.hpp"

namespace velmora::hid {

namespace {

constexpr std::string_view kTarget = "velmora_hid::hires_wheel";

}  // namespace

std::string_view debug_name(WheelResolution resolution) {
    return resolution == WheelResolution::High ? "High" : "Low";
}

std::string_view debug_name(WheelTarget target) {
    return target == WheelTarget::Diverted ? "Diverted" : "Native";
}

std::string debug_text(const ScrollWheelMode& mode) {
    return fmt::format("ScrollWheelMode {{ resolution: {}, inverted: {}, target: {} }}",
                       debug_name(mode.resolution), mode.inverted, debug_name(mode.target));
}

asio::awaitable<std::expected<std::shared_ptr<const hidpp::HiResWheel>, HidError>>
resolve_hires_wheel_feature(hidpp::Device& device) {
    co_return co_await resolve_typed_feature<hidpp::HiResWheel>(device);
}

asio::awaitable<std::expected<ScrollWheelMode, HidError>> read_wheel_mode(
    const hidpp::HiResWheel& wheel) {
    auto mode = co_await wheel.get_wheel_mode();
    if (!mode) {
        co_return std::unexpected(
            map_feature_error(mode.error(), HidOperation::ReadWheelMode, kHiResWheelFeature));
    }
    co_return *mode;
}

// An empty resolution or inverted keeps the device's current value. The target is forced to
// Native, so a diverted wheel is written even when both are empty.
asio::awaitable<std::expected<ScrollWheelMode, HidError>> apply_wheel_mode(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex index,
    std::optional<WheelResolution> resolution, std::optional<bool> inverted,
    bool check_invert_capability) {
    auto device = co_await open_device(std::move(channel), index);
    if (!device) co_return std::unexpected(std::move(device.error()));
    auto wheel = co_await resolve_hires_wheel_feature(*device);
    if (!wheel) co_return std::unexpected(std::move(wheel.error()));

    // Done before any write, so a wheel that cannot invert is left untouched. That case is
    // reported as an unsupported feature although the wheel feature itself was resolved.
    if (check_invert_capability) {
        auto capability = co_await (*wheel)->get_wheel_capability();
        if (!capability) {
            co_return std::unexpected(map_feature_error(
                capability.error(), HidOperation::ReadWheelMode, kHiResWheelFeature));
        }
        if (!capability->has_invert)
            co_return std::unexpected(HidError::feature_unsupported(kHiResWheelFeature));
    }

    auto current = co_await read_wheel_mode(**wheel);
    if (!current) co_return std::unexpected(std::move(current.error()));
    // For example, a current mode of High, not inverted, Diverted with inverted set to true gives
    // High, inverted, Native.
    const ScrollWheelMode desired{resolution.value_or(current->resolution),
                                  inverted.value_or(current->inverted), WheelTarget::Native};
    if (*current == desired) {
        VLOG_DEBUG(kTarget, "native wheel mode already set; skipping", log::field("index", index),
                   log::field("desired", debug_text(desired)));
        co_return *current;
    }

    auto reply = co_await (*wheel)->set_wheel_mode(desired);
    if (!reply) {
        co_return std::unexpected(
            map_feature_error(reply.error(), HidOperation::WriteWheelMode, kHiResWheelFeature));
    }
    const auto unconfirmed =
        HidError::unsupported_response(HidOperation::WriteWheelMode, kHiResWheelFeature);
    // The first reply byte is decoded as the mode the device accepted. A mismatch ends here,
    // without the second read.
    if (hidpp::decode_wheel_mode(hidpp::params_of(*reply)[0]) != desired)
        co_return std::unexpected(unconfirmed);

    // Asks the device again, so the result returned is the mode it reports after the write and not
    // just its reply to it.
    auto read_back = co_await read_wheel_mode(**wheel);
    if (!read_back) co_return std::unexpected(std::move(read_back.error()));
    if (*read_back != desired) co_return std::unexpected(unconfirmed);
    VLOG_DEBUG(kTarget, "native wheel mode written and verified", log::field("index", index),
               log::field("read_back", debug_text(*read_back)));
    co_return *read_back;
}

}  // namespace velmora::hid
