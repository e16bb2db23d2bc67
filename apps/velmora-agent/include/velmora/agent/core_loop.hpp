#pragma once
// The agent core's main: brings the LaunchAgent and the Accessibility prompt up to date,
// creates the shared state, starts the watchers, the capture watcher, the event-monitor
// ticker and the RPC service, then runs the one loop that applies inventory reports,
// frontmost-application changes and Accessibility trust changes, and owns the OS mouse hook.
// The loop ends once those three inputs have all closed.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "velmora/agent/service_start.hpp"
#include "velmora/agent_core/watchers/accessibility_watcher.hpp"
#include "velmora/agent_core/watchers/app_watcher.hpp"
#include "velmora/agent_core/watchers/inventory_watcher.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/core/config.hpp"
#include "velmora/hook/hook_runtime.hpp"

namespace velmora::agent {

struct CoreOptions {
    // Empty members: the real ones.
    std::function<void(bool enabled)> reconcile_launch_agent;
    std::function<void(asio::any_io_executor, ServiceInputs)> start_service;
    std::function<std::optional<hook::HookHandle>(const agent_core::OrchestratorHandles&,
                                                  const agent_core::EventMonitorHandle&)>
        start_hook;
    std::function<bool()> trusted;  // Accessibility trust as it stands, never prompting
    agent_core::InventoryWatcherOptions inventory;
    agent_core::AppWatcherOptions app;
    agent_core::AccessibilityWatcherOptions accessibility;
};

// Blocks the calling thread (velmora-agent-core) until the loop ends; `runtime` must be run
// by other threads meanwhile.
void run_core(asio::io_context& runtime, core::Config config, CoreOptions options = {});

// What the loop reads: the three watcher channels, and what it acts on.
struct CoreLoopInputs {
    AgentStateHandle state;
    agent_core::EventMonitorHandle monitor;
    base::QueueReceiver<agent_core::InventoryReport> inventory;
    base::QueueReceiver<std::optional<std::string>> app;
    base::QueueReceiver<bool> trust;
};

// The loop alone, as run_core runs it once everything is started (tests feed the channels):
// blocks until the three channels have closed, then stops the hook. Of `options` it uses
// `start_hook`, `trusted` and, as the reinstall retry's period, `accessibility.period`.
void run_core_loop(asio::io_context& runtime, CoreLoopInputs inputs, const CoreOptions& options);

}  // namespace velmora::agent
