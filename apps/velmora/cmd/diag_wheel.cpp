// `diag wheel`: read the high-resolution wheel's mode and, when asked, write a resolution with
// native reporting and the current inversion, then check it.

#include <fmt/format.h>

#include <vector>

#include "cmd/diag_bodies.hpp"
#include "cmd/diag_support.hpp"
#include "cmd/diag_target.hpp"

namespace velmora::cli {

namespace {

std::string_view resolution_word(hid::WheelResolution r) {
    return r == hid::WheelResolution::High ? "high" : "low";
}

std::string_view flag_text(bool b) {
    return b ? "true" : "false";
}

asio::awaitable<std::expected<hid::ScrollWheelMode, hid::HidError>> read_mode(
    const hid::DeviceRoute& route, const DeviceContext& context) {
    auto device = co_await hid::open_route_device(route, context.hid(), context.scan.channel);
    if (!device) co_return std::unexpected(std::move(device).error());
    auto wheel = co_await hid::resolve_hires_wheel_feature(*device);
    if (!wheel) co_return std::unexpected(std::move(wheel).error());
    co_return co_await hid::read_wheel_mode(**wheel);
}

asio::awaitable<std::expected<hid::ScrollWheelMode, hid::HidError>> write_resolution(
    const hid::DeviceRoute& route, hid::WheelResolution resolution, const DeviceContext& context) {
    auto channel = co_await hid::resolve_route_channel(route, context.hid(), context.scan.channel);
    if (!channel) co_return std::unexpected(std::move(channel).error());
    co_return co_await hid::apply_wheel_mode(std::move(*channel), route.device_index(), resolution,
                                             std::nullopt, false);
}

}  // namespace

std::string wheel_mode_line(std::string_view label, const hid::ScrollWheelMode& mode) {
    return fmt::format("  {}: resolution={} inversion={} reporting={}\n", label,
                       resolution_word(mode.resolution), mode.inverted ? "inverted" : "normal",
                       mode.target == hid::WheelTarget::Diverted ? "diverted" : "native");
}

asio::awaitable<base::Result<void>> diag_wheel(WheelArgs args, const DeviceContext& context,
                                               std::ostream& out) {
    std::vector<hidpp::FeatureId> wanted{hid::kHiResWheelFeature};
    auto chosen = co_await select_diag_target(args.device, std::move(wanted), context);
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    const auto& route = chosen->route;
    emit(out, device_line(*chosen));

    auto current = co_await read_mode(route, context);
    if (!current)
        co_return std::unexpected(base::Error::wrap("read HiResWheel mode", current.error()));
    emit(out, wheel_mode_line("current", *current));
    if (!args.resolution) co_return base::Result<void>{};

    auto after = co_await write_resolution(route, *args.resolution, context);
    if (!after) co_return std::unexpected(base::Error::wrap("set wheel resolution", after.error()));
    emit(out, wheel_mode_line("read-back", *after));
    if (after->inverted != current->inverted)
        co_return std::unexpected(
            base::Error(fmt::format("wheel inversion changed unexpectedly: was {}, now {}",
                                    flag_text(current->inverted), flag_text(after->inverted))));
    emit(out, fmt::format("\u2713 wheel resolution set to {} (native reporting, inversion "
                          "preserved)\n",
                          resolution_word(after->resolution)));
    co_return base::Result<void>{};
}

}  // namespace velmora::cli
