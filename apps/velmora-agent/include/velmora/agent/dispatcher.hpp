#pragma once
// The body of the `Agent` service: one decoded request in, the response of the same method
// out. It never fails: device and pairing errors are values inside the answer.

#include <asio/awaitable.hpp>

#include "velmora/agent/client_events.hpp"
#include "velmora/agent/service_state.hpp"
#include "velmora/ipc/envelope.hpp"
#include "velmora/ipc/messages.hpp"

namespace velmora::agent {

// The answer, and for next_pairing the way back for its event should the answer never be
// sent (cancelled, expired, or the connection gone).
struct Dispatched {
    ipc::AgentResponse response;
    Reclaim reclaim;
};

asio::awaitable<Dispatched> dispatch_request(ServiceState state, ipc::RequestContext context,
                                             ipc::AgentRequest request);

// The methods on the agent's own state.
asio::awaitable<ipc::AgentStatus> agent_status(const ServiceState& state);
asio::awaitable<ipc::InventoryList> agent_inventory(const ServiceState& state);
asio::awaitable<ipc::AgentSnapshot> agent_snapshot(const ServiceState& state);
asio::awaitable<void> reload_config(const ServiceState& state);
void request_accessibility_prompt(const ServiceState& state);
std::vector<ipc::MonitorEvent> poll_monitor(const ServiceState& state);

}  // namespace velmora::agent
