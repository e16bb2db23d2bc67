/*
 * Assembles the service's state from the agent's state and the handles passed in, and chooses
 * between an injected platform backend and the real one.
 */
#include "velmora/agent/service_state.hpp"

#include "velmora/agent/pairing_service.hpp"

namespace velmora::agent {

platform::Accessibility& ServiceState::accessibility() const {
    // Injected objects are held by plain pointer, so whoever supplies one must keep it alive while
    // the returned reference is in use.
    auto* injected = shared->hooks.accessibility;
    return injected ? *injected : platform::accessibility();
}

platform::HidAccess& ServiceState::hid_access() const {
    auto* injected = shared->devices.access;
    return injected ? *injected : platform::hid_access();
}

ServiceState make_service_state(AgentStateHandle state, std::shared_ptr<PairingContext> pairing,
                                agent_core::EventMonitorHandle monitor, ServiceHooks hooks,
                                DeviceMethodOptions devices) {
    ServiceState out;
    {
        // One lock covers the whole group of reads, so the fields come from the same moment.
        auto access = state->lock_blocking();
        out.hook_maps = access->hook_maps;
        out.gesture_bindings = access->gesture_bindings;
        out.dpi_cycle = access->dpi_cycle;
        out.thumbwheel_sensitivity = access->thumbwheel_sensitivity;
        out.target_route = access->target_route;
        out.receiver_lease = access->receiver_lease;
        out.hook_active = access->hook_active;
    }
    // The guard's block has closed by now, so the handle is not moved from under a held lock.
    out.agent_state = std::move(state);
    out.pairing = std::move(pairing);
    out.event_monitor = std::move(monitor);
    out.shared = std::make_shared<ServiceShared>();
    out.shared->hooks = std::move(hooks);
    out.shared->devices = devices;
    return out;
}

}  // namespace velmora::agent
