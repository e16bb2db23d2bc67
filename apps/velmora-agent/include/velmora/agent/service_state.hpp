#pragma once
// The service state: the bundle of shared handles that every RPC task of the agent works on.
// Copying it copies the handles, never what they point to, so every connection and every
// request sees the same objects. The program builds it once and hands it to serve_ipc.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "hidpp/channel.hpp"
#include "velmora/agent_core/event_monitor.hpp"
#include "velmora/agent_core/guarded.hpp"
#include "velmora/agent_core/handles.hpp"
#include "velmora/agent_core/orchestrator.hpp"
#include "velmora/base/async_mutex.hpp"
#include "velmora/core/config.hpp"
#include "velmora/platform/accessibility.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::agent {

class PairingContext;

// The agent state record behind the one asynchronous mutex the core's loop also takes.
using AgentStateHandle = std::shared_ptr<agent_core::Guarded<agent_core::AgentState>>;

// How the device methods reach devices. Tests give an in-process access layer and shorter
// limits; the agent keeps the defaults.
struct DeviceMethodOptions {
    platform::HidAccess* access = nullptr;  // null: platform::hid_access()
    hidpp::ChannelOptions channel{};
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(5);
};

// What the methods need of the program and of the operating system, injected so that the
// service can be built and tested without them.
struct ServiceHooks {
    // Keeps the LaunchAgent property list in step with `launch_at_login`; empty: nothing.
    std::function<void(bool launch_at_login)> reconcile_launch_agent;
    // null: platform::accessibility()
    platform::Accessibility* accessibility = nullptr;
    // empty: core::load_config()
    std::function<std::expected<core::Config, core::ConfigError>()> load_config;
};

// What is shared by every copy of the service state and is no handle of the core's.
struct ServiceShared {
    ServiceHooks hooks;
    DeviceMethodOptions devices;
    // One reload at a time: its read, apply and reconcile all finish before the next starts.
    base::AsyncMutex reload;
};

struct ServiceState {
    AgentStateHandle agent_state;
    agent_core::HookMapsHandle hook_maps;
    agent_core::GestureBindingsHandle gesture_bindings;
    agent_core::DpiCycleHandle dpi_cycle;
    agent_core::ThumbwheelSensitivityHandle thumbwheel_sensitivity;
    agent_core::TargetRouteHandle target_route;
    agent_core::ReceiverLeaseHandle receiver_lease;
    agent_core::HookActiveHandle hook_active;
    std::shared_ptr<PairingContext> pairing;
    agent_core::EventMonitorHandle event_monitor;
    std::shared_ptr<ServiceShared> shared;

    platform::Accessibility& accessibility() const;
    platform::HidAccess& hid_access() const;
};

// Copies the core's handles out of `state` (taking its mutex without waiting for a loop: call
// it before the core's loop runs) and bundles them with the pairing context and the monitor.
ServiceState make_service_state(AgentStateHandle state, std::shared_ptr<PairingContext> pairing,
                                agent_core::EventMonitorHandle monitor, ServiceHooks hooks = {},
                                DeviceMethodOptions devices = {});

}  // namespace velmora::agent
