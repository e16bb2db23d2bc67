#pragma once
// The frontmost-application watcher: polls the frontmost application's bundle identifier and
// reports its first reading (none included) and then every change to the core, until the
// core stops listening.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "velmora/agent_core/watchers/thread_spawn.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/platform/applications.hpp"

namespace velmora::agent_core {

struct AppWatcherOptions {
    std::chrono::nanoseconds period = std::chrono::seconds(1);
    std::shared_ptr<platform::Applications> applications;  // empty: the process's
};

// The thread body; returns once a send finds the receiver gone.
void foreground_app_watcher(base::QueueSender<std::optional<std::string>> sender,
                            AppWatcherOptions options);

// Starts the thread velmora-app-watcher, detached. When it cannot be started: a WARN, and
// the sender is dropped, so the core sees the channel closed.
void spawn_app_watcher(base::QueueSender<std::optional<std::string>> sender,
                       AppWatcherOptions options = {}, const ThreadSpawner& spawner = {});

}  // namespace velmora::agent_core
