#include "velmora/agent_core/write_jobs.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <variant>

#include "velmora/agent_core/match_key.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/thread.hpp"
#include "velmora/hid/write/dpi.hpp"

namespace velmora::agent_core {

namespace {

constexpr std::string_view kTarget = "velmora_agent_core::hardware";

using log::field;
using WheelResolution = hid::WheelResolution;

// What one write needs, owned by its worker. `snapshot` (present when the route is the
// current target) keeps the target's channel open while the order lives.
struct DpiWrite {
    std::uint32_t dpi = 0;
};
struct SmartShiftWrite {
    hid::SmartShiftSettings settings;
};
struct SmartShiftToggle {};
struct WheelModeWrite {
    std::optional<WheelResolution> resolution;
    std::optional<bool> inverted;
};
struct LightingWrite {
    hid::Rgb colour;
};
using Payload =
    std::variant<DpiWrite, SmartShiftWrite, SmartShiftToggle, WheelModeWrite, LightingWrite>;

struct WorkOrder {
    hid::DeviceRoute route;
    std::optional<hid::CaptureTarget> snapshot;
    Payload payload;
    // Deadlines count from here: a write that waited behind another has only what is left.
    std::chrono::steady_clock::time_point requested = std::chrono::steady_clock::now();
    bool reused() const { return snapshot.has_value(); }
    std::uint8_t index() const { return route.device_index(); }
};

// The setting a write changes (the SmartShift write and toggle change one).
enum class Setting { Dpi, SmartShift, WheelMode, Lighting };

Setting setting_of(const Payload& payload) {
    switch (payload.index()) {
        case 0:
            return Setting::Dpi;
        case 1:
        case 2:
            return Setting::SmartShift;
        case 3:
            return Setting::WheelMode;
        default:
            return Setting::Lighting;
    }
}

// The lane of a write: its device. Writes to one device never overlap, because their
// channels would share the device's replies: two channels on one interface both see every
// answer, and same-shaped requests (the feature lookups of the device) cannot tell whose
// answer is whose.
std::string lane_key(const hid::DeviceRoute& route) {
    return std::visit(
        [](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, hid::RouteDirect>) {
                return "direct|" + std::to_string(r.vendor_id) + ":" + std::to_string(r.product_id);
            } else {
                // Route resolution ignores letter case: so must the lanes.
                return std::string(std::is_same_v<R, hid::RouteBolt> ? "bolt|" : "unifying|") +
                       std::to_string(r.slot) + "|" + ascii_lower(r.receiver_uid);
            }
        },
        route.value);
}

std::string optional_text(std::optional<WheelResolution> value) {
    return value ? "Some(" + std::string(hid::debug_name(*value)) + ")" : "None";
}
std::string optional_text(std::optional<bool> value) {
    return value ? std::string(*value ? "Some(true)" : "Some(false)") : "None";
}

std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

// What is left of the order's deadline; nothing when it has passed.
std::optional<WriteDuration> remaining(const WriteJobOptions& options, const WorkOrder& order) {
    auto left = order.requested + options.deadline - std::chrono::steady_clock::now();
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
        asio::cancellation_signal cancel;
        asio::steady_timer timer;
    };
    auto run = std::make_shared<Run>(ctx);
    asio::co_spawn(
        ctx, std::move(job),
        asio::bind_cancellation_slot(
            run->cancel.slot(), [run](std::exception_ptr error, std::expected<T, hid::HidError> r) {
                run->done = true;
                run->timer.cancel();
                if (run->expired) return;
                if (error)
                    run->result.emplace(std::unexpected(hid::HidError::hid(exception_text(error))));
                else
                    run->result.emplace(std::move(r));
            }));
    if (deadline) {
        run->timer.expires_after(*deadline);
        run->timer.async_wait([run](std::error_code ec) {
            if (ec || run->done) return;
            run->expired = true;
            run->cancel.emit(asio::cancellation_type::terminal);
        });
    }
    // Until the outcome is known; what the job leaves behind unwinds afterwards.
    while (!run->done && !run->expired && ctx.run_one() > 0) {
    }
    if (run->expired) return std::nullopt;
    return std::move(run->result);
}

// run_bounded with what is left of the order's deadline; a write whose deadline passed while
// it waited never starts and counts as timed out.
template <class T>
std::optional<std::expected<T, hid::HidError>> run_in_time(asio::io_context& ctx, DeviceJob<T> job,
                                                           const WriteJobOptions& options,
                                                           const WorkOrder& order) {
    auto left = remaining(options, order);
    if (!left) return std::nullopt;
    return run_bounded(ctx, std::move(job), left);
}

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

DeviceJob<void> lighting_job(const DeviceOps& ops, const WorkOrder& order, hid::Rgb colour) {
    co_return co_await ops.set_lighting(order.route, colour);
}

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

void run_dpi(asio::io_context& ctx, const WriteJobOptions& options, const WorkOrder& order,
             DpiWrite write) {
    if (write.dpi > 0xFFFF) {
        VLOG_WARN(kTarget, "DPI exceeds the HID++ u16 wire field; write skipped",
                  field("dpi", write.dpi));
        return;
    }
    auto outcome =
        run_in_time(ctx, write_dpi_job(options.ops, order, static_cast<std::uint16_t>(write.dpi)),
                    options, order);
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

// One write, start to end, on the worker's thread.
void run_order(const WriteJobOptions& options, const WorkOrder& order) {
    std::optional<asio::io_context> ctx;
    try {
        ctx.emplace(1);
    } catch (const std::exception& e) {
        VLOG_WARN(kTarget,
                  "async runtime failed to initialise; " + std::string(member_name(order.payload)) +
                      " skipped",
                  field("error", e.what()));
        return;
    }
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

}  // namespace

struct WriteJobs::State {
    explicit State(WriteJobOptions o) : options(std::move(o)) {}

    struct Lane {
        std::deque<WorkOrder> waiting;  // not yet started, in request order
    };

    const WriteJobOptions options;
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::map<std::string, Lane> lanes;  // a lane exists while its worker runs
};

namespace {

using State = WriteJobs::State;

// A request that finds its device busy waits behind the running write. A waiting write of
// the same setting is replaced (the newer one goes to the back); a wheel-mode write keeps the
// replaced one's fields it does not set itself; a toggle cancels a waiting toggle (two flips
// are none) and otherwise queues behind the waiting SmartShift write.
void enqueue_waiting(std::deque<WorkOrder>& waiting, WorkOrder order) {
    auto setting = setting_of(order.payload);
    auto same = [&](const WorkOrder& w) { return setting_of(w.payload) == setting; };
    if (std::holds_alternative<SmartShiftToggle>(order.payload)) {
        auto last = std::find_if(waiting.rbegin(), waiting.rend(), same);
        if (last != waiting.rend() && std::holds_alternative<SmartShiftToggle>(last->payload)) {
            waiting.erase(std::next(last).base());
            return;
        }
        waiting.push_back(std::move(order));
        return;
    }
    if (auto* change = std::get_if<WheelModeWrite>(&order.payload)) {
        auto before = std::find_if(waiting.begin(), waiting.end(), same);
        if (before != waiting.end()) {
            const auto& old = std::get<WheelModeWrite>(before->payload);
            if (!change->resolution) change->resolution = old.resolution;
            if (!change->inverted) change->inverted = old.inverted;
        }
    }
    std::erase_if(waiting, same);
    waiting.push_back(std::move(order));
}

void worker_loop(const std::shared_ptr<State>& state, const std::string& key, WorkOrder first) {
    std::optional<WorkOrder> order(std::move(first));
    for (;;) {
        try {
            run_order(state->options, *order);
        } catch (const std::exception& e) {
            // The lane must move on whatever one write did, or its device is never written again.
            VLOG_WARN(kTarget,
                      "device write worker failed; " + std::string(member_name(order->payload)) +
                          " dropped",
                      field("error", e.what()));
        }
        // The order's channel goes before the lane can be seen idle.
        order.reset();
        std::lock_guard lock(state->mutex);
        auto it = state->lanes.find(key);
        if (it == state->lanes.end() || it->second.waiting.empty()) {
            if (it != state->lanes.end()) state->lanes.erase(it);
            state->idle.notify_all();
            return;
        }
        order.emplace(std::move(it->second.waiting.front()));
        it->second.waiting.pop_front();
    }
}

std::expected<void, std::string> spawn_detached(std::function<void()> body) {
    auto thread = base::spawn_thread({}, std::move(body));
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    return {};
}

void submit(const std::shared_ptr<State>& state, WorkOrder order) {
    auto key = lane_key(order.route);
    auto member = member_name(order.payload);
    {
        std::lock_guard lock(state->mutex);
        auto [it, fresh] = state->lanes.try_emplace(key);
        if (!fresh) {
            enqueue_waiting(it->second.waiting, std::move(order));
            return;
        }
    }
    auto body = [state, key, order = std::move(order)]() mutable {
        worker_loop(state, key, std::move(order));
    };
    auto started = state->options.spawn ? state->options.spawn(std::move(body))
                                        : spawn_detached(std::move(body));
    if (started) return;
    // Without a worker the lane's writes are dropped; the next request tries a thread again.
    std::size_t dropped = 1;
    {
        std::lock_guard lock(state->mutex);
        if (auto it = state->lanes.find(key); it != state->lanes.end()) {
            dropped += it->second.waiting.size();
            state->lanes.erase(it);
        }
        state->idle.notify_all();
    }
    VLOG_WARN(kTarget, "could not start a device write worker; " + std::string(member) + " skipped",
              field("error", started.error()), field("dropped", dropped));
}

}  // namespace

WriteJobs::WriteJobs(WriteJobOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

WriteJobs::~WriteJobs() = default;

void WriteJobs::dpi(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                    std::uint32_t dpi) {
    if (!route) {
        VLOG_DEBUG(kTarget, "no target device — DPI write skipped", field("dpi", dpi));
        return;
    }
    auto snapshot = target_route_snapshot(target, *route);
    submit(state_, WorkOrder{std::move(*route), std::move(snapshot), DpiWrite{dpi}});
}

void WriteJobs::smartshift(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                           hid::SmartShiftSettings settings) {
    if (!route) {
        VLOG_DEBUG(kTarget, "no target device — SmartShift write skipped");
        return;
    }
    auto snapshot = target_route_snapshot(target, *route);
    submit(state_, WorkOrder{std::move(*route), std::move(snapshot), SmartShiftWrite{settings}});
}

void WriteJobs::smartshift_toggle(const TargetRouteHandle& target,
                                  std::optional<hid::DeviceRoute> route) {
    if (!route) {
        VLOG_DEBUG(kTarget, "no target device — SmartShift toggle skipped");
        return;
    }
    auto snapshot = target_route_snapshot(target, *route);
    submit(state_, WorkOrder{std::move(*route), std::move(snapshot), SmartShiftToggle{}});
}

void WriteJobs::wheel_mode(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                           std::optional<WheelResolution> resolution,
                           std::optional<bool> inverted) {
    if (!route) {
        VLOG_DEBUG(kTarget, "no target device — wheel mode write skipped",
                   field("resolution", optional_text(resolution)),
                   field("inverted", optional_text(inverted)));
        return;
    }
    if (!resolution && !inverted) {
        VLOG_DEBUG(kTarget, "no configured wheel mode fields — write skipped");
        return;
    }
    auto snapshot = target_route_snapshot(target, *route);
    submit(state_,
           WorkOrder{std::move(*route), std::move(snapshot), WheelModeWrite{resolution, inverted}});
}

void WriteJobs::lighting(hid::DeviceRoute route, hid::Rgb colour) {
    submit(state_, WorkOrder{std::move(route), std::nullopt, LightingWrite{colour}});
}

bool WriteJobs::wait_idle(WriteDuration timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, timeout, [&] { return state_->lanes.empty(); });
}

DeviceOps DeviceOps::hardware() {
    DeviceOps ops;
    ops.resolve = [](const hid::DeviceRoute& route) { return hid::resolve_route_channel(route); };
    ops.set_lighting = [](const hid::DeviceRoute& route, hid::Rgb colour) {
        return hid::set_keyboard_lighting(route, colour, hid::LightingMethod::Auto);
    };
    ops.apply_dpi = [](ChannelHandle channel, std::uint8_t index, std::uint16_t dpi) {
        return hid::apply_dpi(std::move(channel), index, dpi);
    };
    ops.write_smartshift = [](ChannelHandle channel, std::uint8_t index,
                              hid::SmartShiftSettings settings) {
        return hid::write_smartshift_config(std::move(channel), index, settings);
    };
    ops.toggle_smartshift = [](ChannelHandle channel, std::uint8_t index) {
        return hid::toggle_smartshift(std::move(channel), index);
    };
    ops.apply_wheel_mode = [](ChannelHandle channel, std::uint8_t index,
                              std::optional<WheelResolution> resolution,
                              std::optional<bool> inverted, bool check) {
        return hid::apply_wheel_mode(std::move(channel), index, resolution, inverted, check);
    };
    return ops;
}

DeviceOps DeviceOps::hardware(platform::HidAccess& access, hidpp::ChannelOptions options) {
    DeviceOps ops = hardware();
    ops.resolve = [&access, options](const hid::DeviceRoute& route) {
        return hid::resolve_route_channel(route, access, options);
    };
    ops.set_lighting = [&access, options](const hid::DeviceRoute& route, hid::Rgb colour) {
        return hid::set_keyboard_lighting(route, colour, hid::LightingMethod::Auto, access,
                                          options);
    };
    return ops;
}

}  // namespace velmora::agent_core
