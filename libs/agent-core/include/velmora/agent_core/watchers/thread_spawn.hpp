#pragma once
// How the watchers start their threads. The default is base::spawn_thread; tests give one
// that fails, to see each watcher's degraded mode.

#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace velmora::agent_core {

using ThreadSpawner = std::function<std::expected<std::thread, std::string>(
    std::string name, std::function<void()> body)>;

// Starts `body` on a thread named `name` (empty: unnamed) through `spawner` (empty: the
// default) and detaches it; on failure the error text, and `body` has been destroyed.
std::expected<void, std::string> spawn_detached(const ThreadSpawner& spawner, std::string name,
                                                std::function<void()> body);

}  // namespace velmora::agent_core
