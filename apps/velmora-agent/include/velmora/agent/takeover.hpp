#pragma once
// Taking over from a stale older agent: when another process holds agent.lock, ask it over
// the agent socket which protocol it speaks. An older one (below ours) is sent SIGTERM (the
// probe's peer alone when the connection names it, and only when it is an agent of ours;
// every agent of our uid only when no peer is known) and its lock taken once free; in every
// other case this agent gives way. Runs on the main thread before any other thread exists.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/paths.hpp"
#include "velmora/core/single_instance.hpp"
#include "velmora/platform/processes.hpp"

namespace velmora::agent {

inline constexpr std::string_view kAgentProcessName = "velmora-agent";

// The holder's answer, and who answered.
struct ProbeAnswer {
    std::uint32_t version = 0;
    std::optional<pid_t> peer_pid;  // from the connection's credentials
};

struct TakeoverOptions {
    const core::Environment* env = nullptr;  // null: the process's
    std::chrono::milliseconds probe_limit{2000};
    int lock_attempts = 20;
    std::chrono::milliseconds lock_retry{200};
    // Empty members: the agent socket, /proc, kill(2).
    std::function<std::optional<ProbeAnswer>()> probe;
    std::function<std::vector<platform::ProcessEntry>()> processes;
    std::function<std::expected<void, int>(pid_t pid, int signal)> signal;
    pid_t own_pid = 0;                       // 0: getpid()
    uid_t own_uid = static_cast<uid_t>(-1);  // -1: getuid()
};

// Connects to the agent socket and asks for protocol_version, all within `limit`; none on
// any failure.
std::optional<ProbeAnswer> probe_lock_holder(const core::Environment& env,
                                             std::chrono::milliseconds limit);

// The processes to signal. A known peer: that peer when it is a process of our uid named
// exactly velmora-agent (and not this one), else none. No peer known: every such process.
std::vector<pid_t> stale_agent_pids(const std::vector<platform::ProcessEntry>& table,
                                    std::optional<pid_t> peer_pid, pid_t own_pid, uid_t own_uid);

std::optional<core::SingleInstanceLock> take_over_stale_agent(const TakeoverOptions& options = {});

}  // namespace velmora::agent
