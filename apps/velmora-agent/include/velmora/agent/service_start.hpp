#pragma once
// What the core hands to the agent's RPC service, and the one call that starts it on the
// core's runtime. The service library provides the body (service_start.cpp until then).

#include <asio/any_io_executor.hpp>
#include <memory>

#include "velmora/agent_core/event_monitor.hpp"
#include "velmora/agent_core/guarded.hpp"
#include "velmora/agent_core/orchestrator.hpp"
#include "velmora/agent_core/watchers/pairing_watcher.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/hid/pairing.hpp"

namespace velmora::agent {

using AgentStateHandle = std::shared_ptr<agent_core::Guarded<agent_core::AgentState>>;

struct ServiceInputs {
    AgentStateHandle state;
    agent_core::OrchestratorHandles handles;
    agent_core::HookActiveHandle hook_active;
    agent_core::EventMonitorHandle monitor;
    base::QueueSender<agent_core::PairingCommand> pairing_commands;
    // The pairing watcher's events, for the bridge to the RPC clients.
    base::QueueReceiver<hid::PairingEvent> pairing_events;
};

// Spawns the pairing bridge and the IPC listener as detached tasks on `executor`.
void start_agent_service(asio::any_io_executor executor, ServiceInputs inputs);

}  // namespace velmora::agent
