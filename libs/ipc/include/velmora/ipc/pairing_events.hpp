#pragma once
// A pairing session's events and errors as the agent's RPC clients receive them. The kind and
// authentication bytes of a discovered device stay with the agent; a malformed receiver
// notification reaches the client as a Hid error naming the bad part.

#include "velmora/hid/pairing.hpp"
#include "velmora/ipc/messages.hpp"

namespace velmora::ipc {

AgentPairingError to_agent_pairing_error(const hid::PairingError& error);
AgentPairingEvent to_agent_pairing_event(const hid::PairingEvent& event);

}  // namespace velmora::ipc
