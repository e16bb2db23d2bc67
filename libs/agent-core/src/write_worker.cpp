/*
 * Carries out one device write on the calling thread: run_order builds an asio context for it,
 * picks the runner for the payload, and drains the context before returning. Each runner starts a
 * coroutine job that calls one of the DeviceOps functions, after getting a channel where that call
 * needs one. run_in_time passes the job to run_bounded with what is left of the deadline, so
 * order.started must be set before run_order is called; lighting goes to run_bounded without a
 * deadline. Job failures and timeouts end in the log and are not returned, so nothing here retries
 * a write.
 */
#include "work_order.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <memory>

#include "velmora/base/log.hpp"

namespace velmora::agent_core::detail {

namespace {

constexpr std::string_view kTarget = kHardwareTarget;

using log::field;
using WheelResolution = hid::WheelResolution;

// An exception_ptr can only be examined by throwing it again, hence the local try. An exception
// not derived from std::exception carries no readable text and gets the fixed one.
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

// What is left of the order's deadline, counted from its start; nothing when it has passed.
std::optional<WriteDuration> remaining(const WriteJobOptions& options, const WorkOrder& order) {
    // With a deadline of 2 s and 0.3 s gone since the start, 1.7 s are left. The worker sets
    // `started` just before it runs the order, so time spent waiting in the lane does not count.
    auto left = order.started + options.deadline - now(options);
    if (left <= WriteDuration::zero()) return std::nullopt;
    return left;
}

// Runs `job` on `ctx` until it ends, or until `deadline` passes (then it is cancelled and
// nothing is returned).
template <class T>
std::optional<std::expected<T, hid::HidError>> run_bounded(asio::io_context& ctx, DeviceJob<T> job,
                                                           std::optional<WriteDuration> deadline) {
    // Shared with the handlers, which may run after this returns, while the runtime drains.
    struct Run {
        explicit Run(asio::io_context& ctx) : timer(ctx) {}
        std::optional<std::expected<T, hid::HidError>> result;
        bool done = false;
        bool expired = false;
        // The slot bound to the job refers to this signal, so the signal must live until the job
        // completes; the completion handler's share of Run sees to that.
        asio::cancellation_signal cancel;
        asio::steady_timer timer;
    };
    auto run = std::make_shared<Run>(ctx);
    asio::co_spawn(
        ctx, std::move(job),
        asio::bind_cancellation_slot(
            run->cancel.slot(), [run](std::exception_ptr error, std::expected<T, hid::HidError> r) {
                run->done = true;
                // Without this the pending wait would keep the context busy, and the final run()
                // in run_order would sit out the rest of the deadline after a quick write.
                run->timer.cancel();
                // The caller has already been told of the timeout, so a late result is discarded.
                if (run->expired) return;
                // The exception has to be looked at first: when the job throws, `r` is merely
                // default-constructed, and for a void job that would read as success.
                if (error)
                    run->result.emplace(std::unexpected(hid::HidError::hid(exception_text(error))));
                else
                    run->result.emplace(std::move(r));
            }));
    if (deadline) {
        run->timer.expires_after(*deadline);
        run->timer.async_wait([run](std::error_code ec) {
            // A cancelled wait arrives with an error code. The `done` check covers a timer that
            // had already fired, with its handler queued, when the job finished: cancel() can no
            // longer turn that into an error.
            if (ec || run->done) return;
            run->expired = true;
            // Terminal is the one cancellation type an asio coroutine accepts by default. Emitting
            // only asks the job to stop; it may still be unwinding when run_bounded returns.
            run->cancel.emit(asio::cancellation_type::terminal);
        });
    }
    // Until the outcome is known; what the job leaves behind unwinds afterwards.
    while (!run->done && !run->expired && ctx.run_one() > 0) {
    }
    if (run->expired) return std::nullopt;
    return std::move(run->result);
}

// run_bounded with what is left of the order's deadline (all of it but the runtime's set-up).
template <class T>
std::optional<std::expected<T, hid::HidError>> run_in_time(asio::io_context& ctx, DeviceJob<T> job,
                                                           const WriteJobOptions& options,
                                                           const WorkOrder& order) {
    auto left = remaining(options, order);
    // No time left: the job is destroyed without having started, because an asio coroutine does
    // not run its body until it is spawned. The caller sees the same empty result as for a
    // timeout.
    if (!left) return std::nullopt;
    return run_bounded(ctx, std::move(job), left);
}

// Uses the channel of the order's snapshot when there is one and otherwise resolves the route,
// which then counts against the same deadline as the write. Like the jobs below, it is a coroutine
// that keeps references to `ops` and `order`, so both must outlive it; run_order ensures this by
// draining the context before it returns.
DeviceJob<ChannelHandle> job_channel(const DeviceOps& ops, const WorkOrder& order) {
    if (order.snapshot) co_return order.snapshot->channel;
    co_return co_await ops.resolve(order.route);
}

DeviceJob<void> write_dpi_job(const DeviceOps& ops, const WorkOrder& order, std::uint16_t dpi) {
    auto channel = co_await job_channel(ops, order);
    if (!channel) co_return std::unexpected(channel.error());
    co_return co_await ops.apply_dpi(std::move(*channel), order.index(), dpi);
}

DeviceJob<void> write_smartshift_job(const DeviceOps& ops, const WorkOrder& order,
                                     hid::SmartShiftSettings settings) {
    auto channel = co_await job_channel(ops, order);
    if (!channel) co_return std::unexpected(channel.error());
    co_return co_await ops.write_smartshift(std::move(*channel), order.index(), settings);
}

// The mode returned is the one the toggle operation reports; run_toggle needs it for the log,
// since the order itself does not say which mode results.
DeviceJob<hid::SmartShiftMode> toggle_smartshift_job(const DeviceOps& ops, const WorkOrder& order) {
    auto channel = co_await job_channel(ops, order);
    if (!channel) co_return std::unexpected(channel.error());
    co_return co_await ops.toggle_smartshift(std::move(*channel), order.index());
}

DeviceJob<hid::ScrollWheelMode> write_wheel_mode_job(const DeviceOps& ops, const WorkOrder& order,
                                                     WheelModeWrite change) {
    auto channel = co_await job_channel(ops, order);
    if (!channel) co_return std::unexpected(channel.error());
    // Only an inversion asks for the support check: a resolution alone is written anyway.
    bool check = change.inverted.has_value();
    co_return co_await ops.apply_wheel_mode(std::move(*channel), order.index(), change.resolution,
                                            change.inverted, check);
}

// Works from the route, not from a channel: lighting orders are submitted without a snapshot, and
// set_lighting takes the route itself.
DeviceJob<void> lighting_job(const DeviceOps& ops, const WorkOrder& order, hid::Rgb colour) {
    co_return co_await ops.set_lighting(order.route, colour);
}

void run_dpi(asio::io_context& ctx, const WriteJobOptions& options, const WorkOrder& order,
             DpiWrite write) {
    // Checked before the cast below, which would otherwise wrap: 65535 still fits, but 65536 would
    // become 0 and 70000 would become 4464.
    if (write.dpi > 0xFFFF) {
        VLOG_WARN(kTarget, "DPI exceeds the HID++ u16 wire field; write skipped",
                  field("dpi", write.dpi));
        return;
    }
    auto outcome =
        run_in_time(ctx, write_dpi_job(options.ops, order, static_cast<std::uint16_t>(write.dpi)),
                    options, order);
    // The outcome has two layers, here and in the other runners: an empty optional means that no
    // result came in time, and an expected inside it holds either the device's answer or the
    // error.
    if (!outcome) {
        VLOG_WARN(kTarget, "DPI write timed out (device asleep/unresponsive)",
                  field("dpi", write.dpi));
    } else if (!*outcome) {
        VLOG_WARN(kTarget, "DPI write failed", field("error", outcome->error().debug()));
    } else {
        VLOG_DEBUG(kTarget, "DPI written to device", field("index", order.index()),
                   field("dpi", write.dpi), field("reused", order.reused()));
    }
}

void run_smartshift(asio::io_context& ctx, const WriteJobOptions& options, const WorkOrder& order,
                    SmartShiftWrite write) {
    auto outcome =
        run_in_time(ctx, write_smartshift_job(options.ops, order, write.settings), options, order);
    if (!outcome) {
        VLOG_WARN(kTarget, "SmartShift write timed out (device asleep/unresponsive)",
                  field("index", order.index()));
    } else if (!*outcome) {
        VLOG_WARN(kTarget, "SmartShift write failed", field("error", outcome->error().debug()));
    } else {
        VLOG_DEBUG(kTarget, "SmartShift config written", field("index", order.index()),
                   field("mode", hid::debug_name(write.settings.mode)),
                   field("auto_disengage", write.settings.auto_disengage),
                   field("tunable_torque", write.settings.tunable_torque),
                   field("reused", order.reused()));
    }
}

void run_toggle(asio::io_context& ctx, const WriteJobOptions& options, const WorkOrder& order) {
    auto outcome = run_in_time(ctx, toggle_smartshift_job(options.ops, order), options, order);
    if (!outcome) {
        VLOG_WARN(kTarget, "SmartShift toggle timed out (device asleep/unresponsive)",
                  field("index", order.index()));
    } else if (!*outcome) {
        VLOG_WARN(kTarget, "SmartShift toggle failed", field("error", outcome->error().debug()));
    } else {
        // The first star opens the optional, the second the expected; both were checked above.
        VLOG_DEBUG(kTarget, "SmartShift toggled", field("index", order.index()),
                   field("mode", hid::debug_name(**outcome)), field("reused", order.reused()));
    }
}

void run_wheel_mode(asio::io_context& ctx, const WriteJobOptions& options, const WorkOrder& order,
                    WheelModeWrite write) {
    auto outcome =
        run_in_time(ctx, write_wheel_mode_job(options.ops, order, write), options, order);
    auto resolution = optional_text(write.resolution);
    auto inverted = optional_text(write.inverted);
    if (!outcome) {
        VLOG_WARN(kTarget, "wheel mode write timed out (device asleep/unresponsive)",
                  field("index", order.index()), field("resolution", resolution),
                  field("inverted", inverted));
    } else if (!*outcome) {
        // A device without the feature is logged at debug level, apart from real failures, which
        // warn. The error has to be asked for this case before the general branch.
        if (const auto* unsupported =
                outcome->error().get_if<hid::HidError::FeatureUnsupported>()) {
            VLOG_DEBUG(kTarget, "native wheel mode unsupported", field("index", order.index()),
                       field("resolution", resolution), field("inverted", inverted),
                       log::hex_id_field("feature", unsupported->feature_hex));
        } else {
            VLOG_WARN(kTarget, "wheel mode write failed", field("error", outcome->error().debug()));
        }
    } else {
        VLOG_DEBUG(kTarget, "native wheel mode written", field("index", order.index()),
                   field("resolution", resolution), field("inverted", inverted),
                   field("reused", order.reused()));
    }
}

// With no deadline set, `expired` stays false and run_bounded waits for the job itself, so the
// device's lane is held until set_lighting ends.
void run_lighting(asio::io_context& ctx, const WriteJobOptions& options, const WorkOrder& order,
                  LightingWrite write) {
    // No deadline of its own: each HID++ request of the write has its own time limit.
    auto outcome = run_bounded(ctx, lighting_job(options.ops, order, write.colour), std::nullopt);
    if (outcome && *outcome) {
        VLOG_DEBUG(kTarget, "lighting written to keyboard", field("r", write.colour.r),
                   field("g", write.colour.g), field("b", write.colour.b));
    } else if (outcome) {
        VLOG_WARN(kTarget, "lighting write failed", field("error", outcome->error().debug()));
    }
}

}  // namespace

std::string optional_text(std::optional<WheelResolution> value) {
    return value ? "Some(" + std::string(hid::debug_name(*value)) + ")" : "None";
}
// Keeps an unset field apart from one set to false: the first gives "None", the second
// "Some(false)".
std::string optional_text(std::optional<bool> value) {
    return value ? std::string(*value ? "Some(true)" : "Some(false)") : "None";
}

// Decides which waiting writes replace each other in a lane. The case numbers are positions in the
// Payload variant, so reordering its alternatives changes the meaning here and in member_name
// without a compile error.
Setting setting_of(const Payload& payload) {
    switch (payload.index()) {
        case 0:
            return Setting::Dpi;
        // A SmartShift write and a toggle count as one setting, which lets enqueue_waiting find a
        // waiting write and fold the toggle into it.
        case 1:
        case 2:
            return Setting::SmartShift;
        case 3:
            return Setting::WheelMode;
        default:
            return Setting::Lighting;
    }
}

// Returns views of string literals, so the name stays valid after the order has been moved away;
// submit relies on this when it reports a worker that did not start.
std::string_view member_name(const Payload& payload) {
    switch (payload.index()) {
        case 0:
            return "DPI write";
        case 1:
            return "SmartShift write";
        case 2:
            return "SmartShift toggle";
        case 3:
            return "wheel mode write";
        default:
            return "lighting write";
    }
}

// An injected clock only affects the start stamp and the time left computed from it. The timer in
// run_bounded still waits in real steady-clock time.
std::chrono::steady_clock::time_point now(const WriteJobOptions& options) {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
}

void run_order(const WriteJobOptions& options, const WorkOrder& order) {
    // Held in an optional so that a failure to construct the context can be caught by itself,
    // while the context lives on past the try block.
    std::optional<asio::io_context> ctx;
    try {
        // The argument is asio's concurrency hint: just one thread, this one, runs the context, so
        // the handlers can share Run without a lock.
        ctx.emplace(1);
    } catch (const std::exception& e) {
        VLOG_WARN(kTarget,
                  "async runtime failed to initialise; " + std::string(member_name(order.payload)) +
                      " skipped",
                  field("error", e.what()));
        return;
    }
    // The last branch takes whatever the others do not name, which is the lighting write. A new
    // payload type needs its own branch before it, as well as cases in setting_of and member_name.
    std::visit(
        [&](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, DpiWrite>)
                run_dpi(*ctx, options, order, payload);
            else if constexpr (std::is_same_v<P, SmartShiftWrite>)
                run_smartshift(*ctx, options, order, payload);
            else if constexpr (std::is_same_v<P, SmartShiftToggle>)
                run_toggle(*ctx, options, order);
            else if constexpr (std::is_same_v<P, WheelModeWrite>)
                run_wheel_mode(*ctx, options, order, payload);
            else
                run_lighting(*ctx, options, order, payload);
        },
        order.payload);
    // The outcome is logged; let a cancelled job finish unwinding (a withdrawn HID++ request
    // settles at once) before the runtime and the order's channel go.
    ctx->run();
}

}  // namespace velmora::agent_core::detail
