/*
 * Turns one decoded request into its response. dispatch_request owns the state and context while
 * run_method picks the method by the request's variant index, waits for it and wraps the result in
 * the matching response type. Status, inventory and snapshot copy what they need under the agent
 * state lock and build their answer from the copy. A config reload also holds a reload lock, taken
 * before the state lock. A pairing event taken from the service travels back beside the response
 * with a Reclaim, which the connection disarms once the answer has been sent.
 */
#include "velmora/agent/dispatcher.hpp"

#include <type_traits>

#include "velmora/agent/device_methods.hpp"
#include "velmora/agent/pairing_service.hpp"
#include "velmora/agent_core/settings_push.hpp"
#include "velmora/agent_core/write_requests.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view kTarget = "velmora_agent::server";

using Req = ipc::Request;
using Resp = ipc::Response;

ipc::InventoryState wire_state(agent_core::InventoryStatus status) {
    switch (status) {
        case agent_core::InventoryStatus::NotEnumerated:
            return ipc::InventoryState::NotEnumerated;
        case agent_core::InventoryStatus::Enumerated:
            return ipc::InventoryState::Enumerated;
        case agent_core::InventoryStatus::Unavailable:
            return ipc::InventoryState::Unavailable;
    }
    // Reached only by a value outside the three enumerators, which then counts as not enumerated.
    return ipc::InventoryState::NotEnumerated;
}

ipc::MonitorEvent wire_event(const agent_core::MonitorEvent& event) {
    return std::visit(
        [](const auto& e) -> ipc::MonitorEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, agent_core::MonitorButton>) {
                return {ipc::MonitorEvent::Button{e.button, e.pressed}};
            } else if constexpr (std::is_same_v<E, agent_core::MonitorScroll>) {
                return {ipc::MonitorEvent::Scroll{e.dx, e.dy}};
            } else {
                // Whatever is neither a button nor a scroll lands here, so a new kind of monitor
                // event needs a branch of its own above.
                return {ipc::MonitorEvent::TapDisabled{}};
            }
        },
        event);
}

// What status and snapshot read under the lock.
struct StateLook {
    bool launch_at_login = false;
    ipc::InventoryState inventory = ipc::InventoryState::NotEnumerated;
    ipc::InventoryList entries;
};

// Copies under the lock and lets it go on return, so callers work on the copy while others may
// already change the state.
asio::awaitable<StateLook> look_at_state(const ServiceState& state, bool with_entries) {
    StateLook look;
    auto access = co_await state.agent_state->lock();
    look.launch_at_login = access->config.app_settings.launch_at_login;
    look.inventory = wire_state(access->inventory.status);
    // The list is copied only on request and only once the inventory is enumerated. In the other
    // two states it stays empty, so an empty list alone does not tell whether there are no
    // devices; the inventory state does.
    if (with_entries && look.inventory == ipc::InventoryState::Enumerated)
        look.entries = access->inventory.entries;
    co_return look;
}

// Asked after the lock is released: the system call may take its time.
ipc::AgentStatus status_from(const ServiceState& state, const StateLook& look) {
    ipc::AgentStatus status;
    // A status query passes false, unlike request_accessibility_prompt, which passes true for the
    // sake of the prompt.
    status.accessibility_trusted = state.accessibility().is_trusted(false);
    // The flag may be absent, which reads as an inactive hook.
    status.hook_active = state.hook_active && state.hook_active->load();
    status.launch_at_login = look.launch_at_login;
    status.inventory_state = look.inventory;
    return status;
}

// The case numbers are positions in the AgentRequest variant, so reordering its alternatives means
// renumbering here. Where a case reads parameters, std::get throws on a mismatch; a case without
// parameters would quietly answer for the wrong method. Only the pairing event case fills
// `reclaim`.
asio::awaitable<ipc::AgentResponse> run_method(const ServiceState& state,
                                               const ipc::RequestContext& context,
                                               ipc::AgentRequest request, Reclaim& reclaim) {
    switch (request.index()) {
        case 0:
            co_return Resp::ProtocolVersion{ipc::AGENT_PROTOCOL_VERSION};
        case 1: {
            auto status = co_await agent_status(state);
            co_return Resp::Status{std::move(status)};
        }
        case 2: {
            auto entries = co_await agent_inventory(state);
            co_return Resp::Inventory{std::move(entries)};
        }
        case 3:
            // The reply carries no outcome: a file that could not be loaded is logged, and the
            // client gets the same answer.
            co_await reload_config(state);
            co_return Resp::ReloadConfig{};
        case 4: {
            auto& r = std::get<Req::SetDpi>(request);
            auto result = co_await set_dpi(state, std::move(r.route), r.dpi);
            co_return Resp::SetDpi{std::move(result)};
        }
        case 5: {
            auto& r = std::get<Req::SetLighting>(request);
            auto result = co_await set_lighting(state, std::move(r.route), r.lighting);
            co_return Resp::SetLighting{std::move(result)};
        }
        case 6: {
            auto& r = std::get<Req::SetSmartshift>(request);
            const hid::SmartShiftSettings settings{r.mode, r.auto_disengage, r.tunable_torque};
            auto result = co_await set_smartshift(state, std::move(r.route), settings);
            co_return Resp::SetSmartshift{std::move(result)};
        }
        case 7: {
            auto& r = std::get<Req::ReadDpi>(request);
            auto result = co_await read_dpi(state, std::move(r.route));
            co_return Resp::ReadDpi{std::move(result)};
        }
        case 8: {
            auto& r = std::get<Req::ReadSmartshift>(request);
            auto result = co_await read_smartshift(state, std::move(r.route));
            co_return Resp::ReadSmartshift{std::move(result)};
        }
        case 9:
            request_accessibility_prompt(state);
            co_return Resp::RequestAccessibilityPrompt{};
        case 10: {
            auto& r = std::get<Req::StartPairing>(request);
            auto result = co_await start_pairing(state.pairing, std::move(r.receiver_id));
            co_return Resp::StartPairing{std::move(result)};
        }
        case 11:
            co_return Resp::PairDevice{
                pair_device(*state.pairing, std::get<Req::PairDevice>(request).address)};
        case 12:
            co_return Resp::CancelPairing{cancel_pairing(*state.pairing)};
        case 13: {
            // Waits for an event with the request's own deadline. The reclaim must leave together
            // with the event, because it gives the event back if the answer never gets out to the
            // client.
            auto next = co_await next_pairing(state.pairing, context.deadline);
            reclaim = std::move(next.reclaim);
            co_return Resp::NextPairing{std::move(next.event)};
        }
        case 14: {
            auto snapshot = co_await agent_snapshot(state);
            co_return Resp::Snapshot{std::move(snapshot)};
        }
        // Poll requests have no number of their own, so any index not listed above ends here; a
        // new request needs its own case.
        default:
            co_return Resp::PollEventMonitor{poll_monitor(state)};
    }
}

}  // namespace

asio::awaitable<ipc::AgentStatus> agent_status(const ServiceState& state) {
    auto look = co_await look_at_state(state, false);
    co_return status_from(state, look);
}

asio::awaitable<ipc::InventoryList> agent_inventory(const ServiceState& state) {
    auto look = co_await look_at_state(state, true);
    // The move is spelled out because a member of a local is not moved implicitly on return;
    // without it the whole list would be copied.
    co_return std::move(look.entries);
}

asio::awaitable<ipc::AgentSnapshot> agent_snapshot(const ServiceState& state) {
    // One look serves both parts, so the inventory state and the list agree. Two separate looks
    // could straddle a change.
    auto look = co_await look_at_state(state, true);
    ipc::AgentSnapshot snapshot;
    snapshot.status = status_from(state, look);
    snapshot.inventory = std::move(look.entries);
    co_return snapshot;
}

asio::awaitable<void> reload_config(const ServiceState& state) {
    // Read, apply and reconcile of one reload end before the next reload reads the file, so
    // the file stored last is the newest one and the LaunchAgent agrees with it.
    auto one_at_a_time = co_await state.shared->reload.lock();
    // A loader hook replaces the default when set. Loading happens before the state lock is taken,
    // so reading the file does not keep the state locked.
    const auto& load = state.shared->hooks.load_config;
    auto loaded = load ? load() : core::load_config();
    if (!loaded) {
        // Leaves before anything is changed: config, wheel modes and launch agent all stay as they
        // were.
        VLOG_WARN(kTarget, "reload_config: parse failed; keeping current config",
                  log::field("error", loaded.error().display()));
        co_return;
    }
    bool launch_at_login = false;
    {
        auto access = co_await state.agent_state->lock();
        // From here on nothing waits: a cancellation can no longer leave half a reload.
        auto& agent = *access;
        // Goes first because the steps below work from the agent, and wheel_mode_fields reads its
        // device settings: run earlier, they would still see the old config.
        agent.config = std::move(*loaded);
        agent_core::select_active_device(agent);
        agent_core::refresh_shared_state(agent);
        for (const auto& device : agent.live_devices) {
            // Only devices that are online and have a route can be written to; the others are
            // skipped.
            if (!device.online || !device.route) continue;
            auto [resolution, inverted] =
                agent_core::wheel_mode_fields(device, agent.config.devices);
            // The request goes out even when neither field is set, but then with an empty route.
            // One field that is set is enough to pass the device's route along.
            std::optional<hid::DeviceRoute> route;
            if (resolution || inverted) route = device.route;
            agent_core::request_wheel_mode_write(agent.target_route, std::move(route), resolution,
                                                 inverted);
        }
        // Copied out under the lock, so the hook below can run without it. The reload lock is
        // still held there, so a slow hook delays the next reload but does not keep the agent
        // state locked.
        launch_at_login = agent.config.app_settings.launch_at_login;
    }
    if (state.shared->hooks.reconcile_launch_agent)
        state.shared->hooks.reconcile_launch_agent(launch_at_login);
}

// Called for the prompt alone; the result is dropped, and a client learns the current trust from a
// status request.
void request_accessibility_prompt(const ServiceState& state) {
    (void)state.accessibility().is_trusted(true);
}

std::vector<ipc::MonitorEvent> poll_monitor(const ServiceState& state) {
    std::vector<ipc::MonitorEvent> out;
    // Without a monitor the answer is an empty list, the same as when nothing has happened since.
    if (!state.event_monitor) return out;
    const auto events = agent_core::poll_event_monitor(*state.event_monitor);
    out.reserve(events.size());
    for (const auto& event : events) out.push_back(wire_event(event));
    return out;
}

// Takes its arguments by value because run_method and the methods below it keep references to the
// state and context across their waits. This frame keeps both alive even if the connection goes
// away meanwhile.
asio::awaitable<Dispatched> dispatch_request(ServiceState state, ipc::RequestContext context,
                                             ipc::AgentRequest request) {
    Reclaim reclaim;
    auto response = co_await run_method(state, context, std::move(request), reclaim);
    co_return Dispatched{std::move(response), std::move(reclaim)};
}

}  // namespace velmora::agent
