// The RPC service's start: the pairing bridge and the listener, as detached tasks on the
// core's runtime; both end when the runtime is dropped.

#include "velmora/agent/service_start.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "velmora/agent/launch_agent.hpp"
#include "velmora/agent/listener.hpp"
#include "velmora/agent/pairing_service.hpp"
#include "velmora/agent/service_state.hpp"

namespace velmora::agent {

void start_agent_service(asio::any_io_executor executor, ServiceInputs inputs) {
    auto pairing =
        std::make_shared<PairingContext>(inputs.pairing_commands, inputs.handles.receiver_lease);
    asio::co_spawn(executor,
                   bridge_pairing_notifications(std::move(inputs.pairing_events), pairing),
                   asio::detached);
    ServiceHooks hooks;
    hooks.reconcile_launch_agent = [](bool enabled) { reconcile_launch_agent(enabled); };
    auto state =
        make_service_state(inputs.state, std::move(pairing), inputs.monitor, std::move(hooks));
    asio::co_spawn(executor, serve_ipc(std::move(state)), asio::detached);
}

}  // namespace velmora::agent
