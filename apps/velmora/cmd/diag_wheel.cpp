// `diag wheel`: read the high-resolution wheel's mode and, when asked, write a resolution with
// native reporting and the current inversion, then check it.

#include <fmt/format.h>

#include <vector>

#include "cmd/diag_bodies.hpp"
#include "cmd/diag_support.hpp"
#include "cmd/diag_target.hpp"

namespace velmora::cli {

namespace {

// Reads the wheel mode of the selected device and, when a resolution was given, writes it and
// compares the inversion that comes back with the one seen before. Reads and writes each resolve
// the route anew, so the steps share mode values and not an open device. The first mode read
// doubles as the state to return to: if the write fails in a way that may have reached the device,
// or inversion comes back changed, that mode is written back before the error is returned.
// Progress lines are flushed one by one, so the output shows how far a failed run got.
std::string_view resolution_word(hid::WheelResolution r) {
    return r == hid::WheelResolution::High ? "high" : "low";
}

std::string_view flag_text(bool b) {
    return b ? "true" : "false";
}

std::string mode_text(const hid::ScrollWheelMode& mode) {
    return fmt::format("resolution={} inversion={} reporting={}", resolution_word(mode.resolution),
                       mode.inverted ? "inverted" : "normal",
                       mode.target == hid::WheelTarget::Diverted ? "diverted" : "native");
}

asio::awaitable<std::expected<hid::ScrollWheelMode, hid::HidError>> read_mode(
    const hid::DeviceRoute& route, const DeviceContext& context) {
    auto device = co_await hid::open_route_device(route, context.hid(), context.scan.channel);
    if (!device) co_return std::unexpected(std::move(device).error());
    auto wheel = co_await hid::resolve_hires_wheel_feature(*device);
    if (!wheel) co_return std::unexpected(std::move(wheel).error());
    co_return co_await hid::read_wheel_mode(**wheel);
}

// Hands over a resolution and no inversion value. The mode it returns is what diag_wheel prints as
// the read-back and checks against the starting one.
asio::awaitable<std::expected<hid::ScrollWheelMode, hid::HidError>> write_resolution(
    const hid::DeviceRoute& route, hid::WheelResolution resolution, const DeviceContext& context) {
    auto channel = co_await hid::resolve_route_channel(route, context.hid(), context.scan.channel);
    if (!channel) co_return std::unexpected(std::move(channel).error());
    co_return co_await hid::apply_wheel_mode(std::move(*channel), route.device_index(), resolution,
                                             std::nullopt, false);
}

// The starting mode written back as it was, reporting target included.
asio::awaitable<std::expected<void, hid::HidError>> write_mode(const hid::DeviceRoute& route,
                                                               const hid::ScrollWheelMode& mode,
                                                               const DeviceContext& context) {
    auto device = co_await hid::open_route_device(route, context.hid(), context.scan.channel);
    if (!device) co_return std::unexpected(std::move(device).error());
    auto wheel = co_await hid::resolve_hires_wheel_feature(*device);
    if (!wheel) co_return std::unexpected(std::move(wheel).error());
    // Sends a complete mode, unlike write_resolution, because undoing a change has to cover
    // inversion and reporting as well as resolution.
    auto reply = co_await (*wheel)->set_wheel_mode(mode);
    // The feature call fails with a protocol error; mapping it gives the same error type as the
    // steps before it, which restore_start can display.
    if (!reply)
        co_return std::unexpected(hid::map_feature_error(
            reply.error(), hid::HidOperation::WriteWheelMode, hid::kHiResWheelFeature));
    co_return std::expected<void, hid::HidError>{};
}

// A step failed after the device may have taken another mode: the starting one goes back
// first (best effort). `assumed` is what the device holds when it cannot be read.
asio::awaitable<base::Error> restore_start(base::Error error, const hid::DeviceRoute& route,
                                           const hid::ScrollWheelMode& start,
                                           const hid::ScrollWheelMode& assumed,
                                           const DeviceContext& context, std::ostream& out) {
    emit(out, wheel_mode_line("restoring", start));
    auto restored = co_await write_mode(route, start, context);
    // The caller's error comes back unchanged after a successful restore: the step still failed,
    // even though the device is back where it began.
    if (restored) co_return error;
    // A failed write does not show what the device now holds, so the mode is read once more before
    // anything is said about it.
    auto now = co_await read_mode(route, context);
    if (now && *now == start) co_return error;  // the write took; only its answer was lost
    // The reason given is the failed write's, not that of the read after it. The mode just read is
    // preferred, and `assumed` fills in when that read failed too. For a start at low and a
    // request for high with both failing, the message ends with the device left at
    // resolution=high.
    co_return restore_failed(std::move(error), mode_text(start), restored.error().display(),
                             mode_text(now ? *now : assumed));
}

}  // namespace

std::string wheel_mode_line(std::string_view label, const hid::ScrollWheelMode& mode) {
    return fmt::format("  {}: {}\n", label, mode_text(mode));
}

asio::awaitable<base::Result<void>> diag_wheel(WheelArgs args, const DeviceContext& context,
                                               std::ostream& out) {
    std::vector<hidpp::FeatureId> wanted{hid::kHiResWheelFeature};
    auto chosen = co_await select_diag_target(args.device, std::move(wanted), context);
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    const auto& route = *chosen->route;  // a chosen target always has one
    emit(out, device_line(*chosen));

    auto current = co_await read_mode(route, context);
    if (!current)
        co_return std::unexpected(base::Error::wrap("read HiResWheel mode", current.error()));
    emit(out, wheel_mode_line("current", *current));
    // Without a requested resolution the run ends here, having only read from the device.
    if (!args.resolution) co_return base::Result<void>{};

    auto after = co_await write_resolution(route, *args.resolution, context);
    if (!after) {
        auto error = base::Error::wrap("set wheel resolution", after.error());
        // A write the device refused, or one that never got as far as the device, leaves the
        // starting mode in place, so a restore is attempted only when the outcome is in doubt.
        if (may_have_changed(after.error())) {
            // What the device holds if the unconfirmed write did take effect: the new resolution,
            // the old inversion and native reporting.
            const hid::ScrollWheelMode assumed{*args.resolution, current->inverted,
                                               hid::WheelTarget::Native};
            error =
                co_await restore_start(std::move(error), route, *current, assumed, context, out);
        }
        co_return std::unexpected(std::move(error));
    }
    emit(out, wheel_mode_line("read-back", *after));
    if (after->inverted != current->inverted) {
        auto error =
            base::Error(fmt::format("wheel inversion changed unexpectedly: was {}, now {}",
                                    flag_text(current->inverted), flag_text(after->inverted)));
        // The write itself succeeded here, so the mode read back is the best knowledge of the
        // device should the restore and its own read both fail.
        error = co_await restore_start(std::move(error), route, *current, *after, context, out);
        co_return std::unexpected(std::move(error));
    }
    // Reached only with inversion equal to the starting value, which is what the line claims. The
    // resolution shown comes from the read-back, not from the argument.
    emit(out, fmt::format("\u2713 wheel resolution set to {} (native reporting, inversion "
                          "preserved)\n",
                          resolution_word(after->resolution)));
    co_return base::Result<void>{};
}

}  // namespace velmora::cli
