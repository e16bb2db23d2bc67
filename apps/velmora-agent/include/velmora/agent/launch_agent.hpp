#pragma once
// The per-user LaunchAgent: a property list in ~/Library/LaunchAgents that starts the agent at
// login and again after an unsuccessful exit. The reconcile writes it while launch_at_login is
// on (only when its bytes differ), removes it while off, and always removes the settings
// application's legacy one and temporaries of its own that a kill left behind. It never talks
// to launchd; changes take effect at the next login.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/paths.hpp"

namespace velmora::agent {

inline constexpr std::string_view kAgentLabel = "org.velmora.agent";
inline constexpr std::string_view kLegacyLabel = "org.velmora.velmora";

// The property list for an agent at `executable` (bytes; invalid UTF-8 becomes U+FFFD). An
// error text when the path holds a character that XML 1.0 cannot carry.
std::expected<std::string, std::string> launch_agent_plist(std::string_view executable);

// <home>/Library/LaunchAgents; none without a home folder.
std::optional<std::string> launch_agents_dir(const core::Environment& env);

struct LaunchAgentOptions {
    const core::Environment* env = nullptr;  // null: the process's
    // The running executable's path; empty: /proc/self/exe.
    std::function<std::expected<std::string, std::string>()> executable;
    // Whether a launchd reads the folder: false leaves ~/Library alone (one DEBUG line).
    // Empty: only under the simulated platform.
    std::optional<bool> launchd_present;
};

// Logs its own outcome; never fails its caller. Blocks on file I/O, and on another call of
// this process until that one is done.
void reconcile_launch_agent(bool enabled, const LaunchAgentOptions& options = {});

}  // namespace velmora::agent
