/*
 * Holds the agent's configuration and live device state, and publishes what other parts need
 * through shared handles. A change of device or configuration calls for refresh_shared_state,
 * which rebuilds every derived value; a change of front app rebuilds only the hook maps. After the
 * device list changes, select_active_device must run before the refresh, because the published
 * values are resolved for the active device.
 */
#include "velmora/agent_core/orchestrator.hpp"

#include "velmora/agent_core/binding_resolution.hpp"

namespace velmora::agent_core {

namespace {

// The view points into the device's own key string, so use it before the device list changes.
std::optional<std::string_view> active_key(const Orchestrator& o) {
    const auto* device = o.active_device();
    if (!device) return std::nullopt;
    return std::string_view(device->key);
}

std::optional<std::string_view> app_of(const Orchestrator& o) {
    if (!o.frontmost_app) return std::nullopt;
    return std::string_view(*o.frontmost_app);
}

void publish_hook_maps(Orchestrator& o) {
    auto key = active_key(o);
    auto app = app_of(o);
    // Both maps go out in one store, so they are resolved for the same device and app.
    store_hook_maps(o.hook_maps, HookMaps{resolve_button_bindings(o.config.devices, key, app),
                                          resolve_gesture_bindings(o.config.devices, key, app)});
}

}  // namespace

Orchestrator make_orchestrator(core::Config config) {
    Orchestrator o;
    o.hook_maps = std::make_shared<Shared<HookMaps>>();
    o.gesture_bindings = std::make_shared<Shared<GestureMap>>();
    o.dpi_cycle = std::make_shared<Shared<DpiCycle>>();
    // Read before `config` is moved from further down.
    o.thumbwheel_sensitivity =
        std::make_shared<std::atomic<std::int32_t>>(config.app_settings.thumbwheel_sensitivity);
    o.target_route = std::make_shared<hid::CaptureChannelSlot>();
    o.receiver_lease = std::make_shared<ReceiverLease>();
    o.hook_active = std::make_shared<std::atomic<bool>>(false);
    o.config = std::move(config);
    // Needs every handle it stores through to exist and the configuration to be in place.
    refresh_shared_state(o);
    return o;
}

void store_hook_maps(const HookMapsHandle& lock, HookMaps maps) {
    lock->store(std::move(maps));
}

void refresh_shared_state(Orchestrator& o) {
    publish_hook_maps(o);
    auto key = active_key(o);
    o.gesture_bindings->store(resolve_gesture_button_map(o.config.devices, key));

    DpiCycle cycle;
    if (key) {
        auto it = o.config.devices.find(std::string(*key));
        if (it != o.config.devices.end()) cycle.presets = it->second.dpi_presets;
    }
    // The route comes from the live device, so it is published even when the device has no stored
    // settings and the presets stay at their defaults.
    if (const auto* device = o.active_device()) cycle.route = device->route;
    o.dpi_cycle->store(std::move(cycle));

    o.thumbwheel_sensitivity->store(o.config.app_settings.thumbwheel_sensitivity);
}

void select_active_device(Orchestrator& o) {
    // Index 0 is the fallback when nothing is selected or the selected device is not present.
    o.active_index = 0;
    if (!o.config.selected_device) return;
    for (std::size_t i = 0; i < o.live_devices.size(); ++i) {
        if (o.live_devices[i].key == *o.config.selected_device) {
            o.active_index = i;
            return;
        }
    }
}

void update_frontmost_app(Orchestrator& o, std::optional<std::string> app) {
    if (app == o.frontmost_app) return;
    o.frontmost_app = std::move(app);
    publish_hook_maps(o);
}

void mark_inventory_unavailable(Orchestrator& o) {
    // Only the initial state changes; once a snapshot has been applied, its status stays.
    if (o.inventory.status == InventoryStatus::NotEnumerated)
        o.inventory.status = InventoryStatus::Unavailable;
}

void request_force_push(Orchestrator& o) {
    o.force_push = true;
}

}  // namespace velmora::agent_core
