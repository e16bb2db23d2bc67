#pragma once
// The agent core's state (the agent state record): the configuration in force, the devices of
// the last applied inventory snapshot, the frontmost application, the inventory kept for the
// RPC service, and the shared handles through which the other threads see the active device's
// bindings. It lives behind one asynchronous mutex; every operation here runs with it held.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/agent_core/handles.hpp"
#include "velmora/agent_core/match_key.hpp"
#include "velmora/core/config.hpp"
#include "velmora/hid/inventory/records.hpp"
#include "velmora/hid/route.hpp"

namespace velmora::agent_core {

// One device of the applied snapshot.
struct LiveDevice {
    std::string key;        // match_key_text(match): the settings key
    std::string model_key;  // orders devices whose match keys are equal
    std::optional<std::string> serial;
    std::optional<hid::DeviceRoute> route;
    std::array<std::uint8_t, 4> unit_id{};
    bool online = false;
    std::optional<hid::Capabilities> capabilities;
    std::uint8_t slot = 0;  // 0xFF for a directly attached device
    MatchKey match;
};

// What the RPC status reports as 0, 1 and 2.
enum class InventoryStatus : std::uint8_t { NotEnumerated, Enumerated, Unavailable };

struct InventoryState {
    InventoryStatus status = InventoryStatus::NotEnumerated;
    std::vector<hid::InventoryEntry> entries;  // the last applied snapshot's, when Enumerated
};

struct Orchestrator {
    std::vector<LiveDevice> live_devices;  // sorted by match key
    core::Config config;
    std::optional<std::string> frontmost_app;
    InventoryState inventory;
    std::set<std::string> first_seen;  // keys the last snapshot saw for the first time

    HookMapsHandle hook_maps;
    GestureBindingsHandle gesture_bindings;
    DpiCycleHandle dpi_cycle;
    ThumbwheelSensitivityHandle thumbwheel_sensitivity;
    TargetRouteHandle target_route;
    ReceiverLeaseHandle receiver_lease;
    HookActiveHandle hook_active;  // beside the record: read without its mutex

    std::size_t active_index = 0;  // no active device when past the end
    bool force_push = false;

    // The active device, if `active_index` names one.
    const LiveDevice* active_device() const {
        return active_index < live_devices.size() ? &live_devices[active_index] : nullptr;
    }
};

// The agent state record is the Orchestrator: one object, one set of names.
using AgentState = Orchestrator;

// The six handles the capture watcher takes, in its order; each is used through its own lock.
struct OrchestratorHandles {
    HookMapsHandle hook_maps;
    GestureBindingsHandle gesture_bindings;
    DpiCycleHandle dpi_cycle;
    TargetRouteHandle target_route;
    ThumbwheelSensitivityHandle thumbwheel_sensitivity;
    ReceiverLeaseHandle receiver_lease;
};

inline OrchestratorHandles clone_handles(const Orchestrator& o) {
    return {o.hook_maps,    o.gesture_bindings,       o.dpi_cycle,
            o.target_route, o.thumbwheel_sensitivity, o.receiver_lease};
}

// Fresh handles with their start values, `config` in force, and the shared state refreshed
// once, before any other thread can see the handles.
Orchestrator make_orchestrator(core::Config config);

// Replaces the hook maps; the old value is dropped after the lock is released.
void store_hook_maps(const HookMapsHandle& lock, HookMaps maps);

// Recomputes and publishes the hook maps, the gesture-button map, the DPI cycle and the
// thumb-wheel sensitivity from the configuration, the active device and the frontmost app.
void refresh_shared_state(Orchestrator& orchestrator);

// The first live device whose key equals `selected_device`, else position 0.
void select_active_device(Orchestrator& orchestrator);

// A changed frontmost application rebuilds only the hook maps.
void update_frontmost_app(Orchestrator& orchestrator, std::optional<std::string> app);

// NotEnumerated becomes Unavailable; an applied snapshot's entries stay.
void mark_inventory_unavailable(Orchestrator& orchestrator);

// The next applied snapshot pushes settings to every online, routed device.
void request_force_push(Orchestrator& orchestrator);

}  // namespace velmora::agent_core
