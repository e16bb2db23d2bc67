// The RPC service's start. Filled by the service library (listener, connections, dispatcher,
// pairing bridge); until it is linked the agent runs without its socket.

#include "velmora/agent/service_start.hpp"

#include "velmora/base/log.hpp"

namespace velmora::agent {

void start_agent_service(asio::any_io_executor, ServiceInputs) {
    VLOG_WARN("velmora_agent::server", "RPC service not built into this agent — no socket served");
}

}  // namespace velmora::agent
