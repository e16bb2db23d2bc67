/*
 * Starts the body on a detached thread through the caller's spawner, or base::spawn_thread when
 * that is empty; nobody can join it, so the body must own what it uses.
 */
#include "velmora/agent_core/watchers/thread_spawn.hpp"

#include "velmora/base/thread.hpp"

namespace velmora::agent_core {

std::expected<void, std::string> spawn_detached(const ThreadSpawner& spawner, std::string name,
                                                std::function<void()> body) {
    auto thread = spawner ? spawner(std::move(name), std::move(body))
                          : base::spawn_thread(std::move(name), std::move(body));
    if (!thread) return std::unexpected(std::move(thread.error()));
    thread->detach();
    return {};
}

}  // namespace velmora::agent_core
