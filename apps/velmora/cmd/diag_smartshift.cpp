// `diag smartshift`: flip the wheel between ratchet and free spin, check the flip, and flip it
// back; or write the auto-disengage threshold ("sensitivity") and check it held.

#include <fmt/format.h>

#include <vector>

#include "cmd/diag_bodies.hpp"
#include "cmd/diag_support.hpp"
#include "cmd/diag_target.hpp"

namespace velmora::cli {

namespace {

using hid::SmartShiftSettings;

// Threshold `n`, keeping the mode and torque the device has now; the state read back after it.
asio::awaitable<std::expected<SmartShiftSettings, hid::HidError>> write_sensitivity(
    const hid::DeviceRoute& route, std::uint8_t n, const DeviceContext& context) {
    // One opened device serves the whole sequence of read, write and read, and any failing step
    // returns its error at once. The caller cannot tell from the error alone which step failed, so
    // it uses may_have_changed to decide about restoring.
    auto device = co_await hid::open_route_device(route, context.hid(), context.scan.channel);
    if (!device) co_return std::unexpected(std::move(device).error());
    auto feature = co_await hid::resolve_smartshift_feature(*device);
    if (!feature) co_return std::unexpected(std::move(feature).error());
    auto now = co_await hid::read_smartshift_settings(*feature);
    if (!now) co_return std::unexpected(std::move(now).error());
    // The setter takes mode, threshold and torque together, so the two that should stay are filled
    // from the state read just before.
    auto written = co_await hid::set_smartshift_state(
        *feature, static_cast<std::uint8_t>(now->mode), n, now->tunable_torque);
    if (!written) co_return std::unexpected(std::move(written).error());
    // Returns what the device reports now, not the values sent, so that the caller can detect a
    // write that was accepted but not applied.
    co_return co_await hid::read_smartshift_settings(*feature);
}

std::string settings_line(std::string_view label, const SmartShiftSettings& s) {
    return fmt::format("  {}: mode={} auto_disengage={} torque={}\n", label,
                       hid::debug_name(s.mode), s.auto_disengage, s.tunable_torque);
}

// The same three values as settings_line, worded as a fragment without indent or newline, because
// it is inserted into the restore failure message.
std::string mode_text(const SmartShiftSettings& s) {
    return fmt::format("mode {} (auto_disengage {}, torque {})", hid::debug_name(s.mode),
                       s.auto_disengage, s.tunable_torque);
}

// A step failed after the device may have taken other settings: the starting ones go back
// first (best effort). `assumed` is what the device holds when it cannot be read.
asio::awaitable<base::Error> restore_start(base::Error error, const hid::DeviceRoute& route,
                                           const SmartShiftSettings& start,
                                           const SmartShiftSettings& assumed,
                                           const DeviceContext& context, std::ostream& out,
                                           bool announce = true) {
    // A caller that has already printed its own restoring line passes false, so the step is not
    // announced twice.
    if (announce) emit(out, settings_line("restoring", start));
    std::expected<void, hid::HidError> restored;
    // The full starting settings are written, not just the part that was changed. The channel is
    // moved into that write, so the later read goes through the route again.
    auto channel = co_await hid::resolve_route_channel(route, context.hid(), context.scan.channel);
    if (channel)
        restored =
            co_await hid::write_smartshift_config(std::move(*channel), route.device_index(), start);
    else
        restored = std::unexpected(std::move(channel).error());
    // A successful write is taken as restored. The state is read only after a failure, to tell a
    // lost answer from settings that really did not go back.
    if (restored) co_return error;
    auto now = co_await hid::read_smartshift_state(route, context.hid(), context.scan.channel);
    if (now && *now == start) co_return error;  // the write took; only its answer was amiss
    co_return restore_failed(std::move(error), mode_text(start), restored.error().display(),
                             mode_text(now ? *now : assumed));
}

}  // namespace

// The threshold is compared first, so it is the one reported when both differ. With 20 requested
// in ratchet mode, a device reporting 16 fails on the threshold, and one reporting 20 in free spin
// fails on the mode.
base::Result<void> check_smartshift_sensitivity(std::uint8_t requested, hid::SmartShiftMode before,
                                                const SmartShiftSettings& after) {
    if (after.auto_disengage != requested)
        return std::unexpected(base::Error(
            fmt::format("SmartShift sensitivity write not applied: requested {}, device reports {}",
                        requested, after.auto_disengage)));
    if (after.mode != before)
        return std::unexpected(
            base::Error(fmt::format("SmartShift mode changed unexpectedly: was {}, now {}",
                                    hid::debug_name(before), hid::debug_name(after.mode))));
    return {};
}

// Has two separate paths after the initial read. With a sensitivity argument it writes the
// threshold, checks it and returns, leaving the new value in place. Without one it toggles the
// mode, checks the change and toggles back unless asked to leave it. In both, the initial state is
// what a failure restores.
asio::awaitable<base::Result<void>> diag_smartshift(SmartshiftArgs args,
                                                    const DeviceContext& context,
                                                    std::ostream& out) {
    std::vector<hidpp::FeatureId> wanted{hid::kSmartShiftFeature, hid::kSmartShiftEnhancedFeature};
    auto chosen = co_await select_diag_target(args.device, std::move(wanted), context);
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    const auto& route = *chosen->route;  // a chosen target always has one
    emit(out, device_line(*chosen));

    auto initial = co_await hid::read_smartshift_state(route, context.hid(), context.scan.channel);
    if (!initial)
        co_return std::unexpected(base::Error::wrap("read SmartShift status", initial.error()));

    if (args.sensitivity) {
        const auto n = *args.sensitivity;
        emit(out, fmt::format("  current: mode={} sensitivity={}\n", hid::debug_name(initial->mode),
                              initial->auto_disengage));
        auto after = co_await write_sensitivity(route, n, context);
        if (!after) {
            auto error = base::Error::wrap("set SmartShift sensitivity", after.error());
            if (may_have_changed(after.error())) {
                // The write keeps mode and torque, so the likely state after a lost answer is the
                // initial one with only the threshold replaced.
                auto assumed = *initial;
                assumed.auto_disengage = n;
                error = co_await restore_start(std::move(error), route, *initial, assumed, context,
                                               out);
            }
            co_return std::unexpected(std::move(error));
        }
        emit(out, fmt::format("  read-back: mode={} sensitivity={}\n", hid::debug_name(after->mode),
                              after->auto_disengage));
        auto checked = check_smartshift_sensitivity(n, initial->mode, *after);
        if (!checked) {
            auto error = std::move(checked).error();
            // All settings are compared, not just the threshold. If 20 was requested and the
            // device still holds its initial 16 with nothing else changed, the check fails but no
            // restoring write is sent.
            if (*after != *initial)
                error =
                    co_await restore_start(std::move(error), route, *initial, *after, context, out);
            co_return std::unexpected(std::move(error));
        }
        emit(out, fmt::format("\u2713 SmartShift sensitivity set to {} (mode {} preserved)\n", n,
                              hid::debug_name(after->mode)));
        co_return base::Result<void>{};
    }

    emit(out, settings_line("current", *initial));
    auto toggled =
        co_await hid::toggle_smartshift_route(route, context.hid(), context.scan.channel);
    // The expected result of the toggle, kept only as the assumed state for the restore message
    // when the device cannot be read. A mode other than ratchet is expected to turn into ratchet.
    auto flipped = *initial;
    flipped.mode = initial->mode == hid::SmartShiftMode::Ratchet ? hid::SmartShiftMode::Free
                                                                 : hid::SmartShiftMode::Ratchet;
    if (!toggled) {
        auto error = base::Error::wrap("toggle SmartShift", toggled.error());
        // Restoring is skipped when the error shows that the toggle cannot have reached the
        // wheel's settings.
        if (may_have_changed(toggled.error()))
            error =
                co_await restore_start(std::move(error), route, *initial, flipped, context, out);
        co_return std::unexpected(std::move(error));
    }
    emit(out, fmt::format("  toggled to: {}\n", hid::debug_name(*toggled)));

    // The toggle's own answer is only printed; this separate read decides whether the mode really
    // changed.
    auto after = co_await hid::read_smartshift_state(route, context.hid(), context.scan.channel);
    if (!after) {
        auto error = base::Error::wrap("read SmartShift after toggle", after.error());
        // The toggle reported success, so the wheel is presumed flipped and the restore is
        // attempted without asking may_have_changed.
        error = co_await restore_start(std::move(error), route, *initial, flipped, context, out);
        co_return std::unexpected(std::move(error));
    }
    emit(out, settings_line("read-back", *after));
    // Still in the starting mode: nothing to put back.
    if (after->mode == initial->mode)
        co_return std::unexpected(
            base::Error(fmt::format("SmartShift toggle had no effect: still {} after write",
                                    hid::debug_name(initial->mode))));

    // Tested only after the read-back has confirmed a different mode, so leaving the wheel flipped
    // still verifies the toggle.
    if (args.leave_flipped) {
        emit(out, fmt::format("\u2713 SmartShift toggle OK (wheel left in {})\n",
                              hid::debug_name(*toggled)));
        co_return base::Result<void>{};
    }
    emit(out, fmt::format("  restoring mode: {}\n", hid::debug_name(initial->mode)));
    // A second toggle, not a write of the initial mode: it keeps whatever threshold and torque
    // the device holds now.
    auto restored =
        co_await hid::toggle_smartshift_route(route, context.hid(), context.scan.channel);
    if (!restored) {
        // The wheel was seen flipped: the starting settings are written outright instead.
        auto error = base::Error::wrap("restore SmartShift", restored.error());
        // The last state actually read serves as the assumed one here, and false suppresses a
        // second announcement after the "restoring mode" line. The error is returned even if this
        // write succeeds, because the toggle back failed.
        error =
            co_await restore_start(std::move(error), route, *initial, *after, context, out, false);
        co_return std::unexpected(std::move(error));
    }
    emit(out, "\u2713 SmartShift round-trip OK\n");
    co_return base::Result<void>{};
}

}  // namespace velmora::cli
