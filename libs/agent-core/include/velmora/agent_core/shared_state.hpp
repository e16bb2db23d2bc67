#pragma once
// Everything the agent's other threads share with the core: the handles and their values, the
// write requests and the event monitor.

#include "velmora/agent_core/event_monitor.hpp"
#include "velmora/agent_core/handles.hpp"
#include "velmora/agent_core/receiver_lease.hpp"
#include "velmora/agent_core/shared.hpp"
#include "velmora/agent_core/write_requests.hpp"
