#pragma once
// The Accessibility watcher: polls the process's Accessibility trust (never prompting) and
// reports its first reading and then every change to the core, until the core stops
// listening.

#include <chrono>
#include <memory>

#include "velmora/agent_core/watchers/thread_spawn.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/platform/accessibility.hpp"

namespace velmora::agent_core {

struct AccessibilityWatcherOptions {
    std::chrono::nanoseconds period = std::chrono::seconds(1) + std::chrono::milliseconds(200);
    std::shared_ptr<platform::Accessibility> accessibility;  // empty: the process's
};

// The thread body; returns once a send finds the receiver gone.
void accessibility_watcher(base::QueueSender<bool> sender, AccessibilityWatcherOptions options);

// Starts the thread velmora-accessibility-watcher, detached. When it cannot be started: a
// WARN, and the sender is dropped, so the core sees the channel closed.
void spawn_accessibility_watcher(base::QueueSender<bool> sender,
                                 AccessibilityWatcherOptions options = {},
                                 const ThreadSpawner& spawner = {});

}  // namespace velmora::agent_core
