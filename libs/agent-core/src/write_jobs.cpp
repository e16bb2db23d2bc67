#include "velmora/agent_core/write_jobs.hpp"

#include <algorithm>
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
#include "work_order.hpp"

namespace velmora::agent_core {

namespace {

constexpr std::string_view kTarget = detail::kHardwareTarget;

using log::field;
using WheelResolution = hid::WheelResolution;
using namespace detail;

// The lane of a write: its device. Writes to one device never overlap, because their
// channels would share the device's replies: two channels on one interface both see every
// answer, and same-shaped requests (the feature lookups of the device) cannot tell whose
// answer is whose.
std::string lane_key(const hid::DeviceRoute& route) {
    // Slot 2 of a Bolt receiver "AB12" gives "bolt|2|ab12"; a direct device gives
    // "direct|vendor:product" in decimal, so two direct devices with the same ids share a lane.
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

}  // namespace

// Owned jointly by the WriteJobs and its workers, so a detached worker can finish after the
// WriteJobs is destroyed. The mutex guards `lanes`; it is not held while a write runs.
struct WriteJobs::State {
    explicit State(WriteJobOptions o) : options(std::move(o)) {}

    struct Lane {
        std::deque<WorkOrder> waiting;  // not yet started, in request order
    };

    // Const, because workers and callers read it without the mutex.
    const WriteJobOptions options;
    mutable std::mutex mutex;
    // Notified whenever a lane is removed, even if others remain, so a waiter has to check `lanes`
    // again.
    mutable std::condition_variable idle;
    std::map<std::string, Lane> lanes;  // a lane exists while its worker runs
};

namespace {

using State = WriteJobs::State;

// A request that finds its device busy waits behind the running write. A waiting write of
// the same setting is replaced (the newer one goes to the back), so each setting waits at most
// once: a wheel-mode write keeps the replaced one's fields it does not set itself; a toggle
// cancels a waiting toggle (two flips are none) and flips the mode of a waiting SmartShift
// write (the state the two would leave behind, in one write).
void enqueue_waiting(std::deque<WorkOrder>& waiting, WorkOrder order) {
    auto setting = setting_of(order.payload);
    auto same = [&](const WorkOrder& w) { return setting_of(w.payload) == setting; };
    if (std::holds_alternative<SmartShiftToggle>(order.payload)) {
        auto before = std::find_if(waiting.begin(), waiting.end(), same);
        if (before == waiting.end()) {
            waiting.push_back(std::move(order));
            return;
        }
        if (std::holds_alternative<SmartShiftToggle>(before->payload)) {
            waiting.erase(before);
            return;
        }
        auto settings = std::get<SmartShiftWrite>(before->payload).settings;
        settings.mode = settings.mode == hid::SmartShiftMode::Free ? hid::SmartShiftMode::Ratchet
                                                                   : hid::SmartShiftMode::Free;
        order.payload = SmartShiftWrite{settings};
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
            order->started = now(state->options);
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

// Default way to start a worker, used when the options bring no spawn function. An error means
// that the body will not run, and submit then clears the lane.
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

// Does not wait for running or queued writes; a caller that needs them finished calls wait_idle
// first.
WriteJobs::~WriteJobs() = default;

void WriteJobs::dpi(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                    std::uint32_t dpi) {
    if (!route) {
        VLOG_DEBUG(kTarget, "no target device — DPI write skipped", field("dpi", dpi));
        return;
    }
    // Taken before the route is moved into the order, and at request time: a later change of
    // target does not alter which channel this write uses.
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
    // With neither field set there is nothing to write, so no lane or worker is started.
    if (!resolution && !inverted) {
        VLOG_DEBUG(kTarget, "no configured wheel mode fields — write skipped");
        return;
    }
    auto snapshot = target_route_snapshot(target, *route);
    submit(state_,
           WorkOrder{std::move(*route), std::move(snapshot), WheelModeWrite{resolution, inverted}});
}

// Takes no target handle and so carries no snapshot; the write works from the route alone.
void WriteJobs::lighting(hid::DeviceRoute route, hid::Rgb colour) {
    submit(state_, WorkOrder{std::move(route), std::nullopt, LightingWrite{colour}});
}

// Returns true once no lane is left for any device, false if the timeout comes first. Requests
// made during the wait extend it.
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

// Replaces only the two operations that start from a route; the others work on a channel that is
// already open. `access` is captured by reference and must outlive these ops and every worker that
// uses them, while `options` is copied.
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
