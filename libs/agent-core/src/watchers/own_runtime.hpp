#pragma once
// A watcher thread's own single-threaded runtime, driving the watcher's loop to its end.

#include <asio/awaitable.hpp>
#include <string_view>

namespace velmora::agent_core::detail {

// Runs `loop` on a runtime built here. When the runtime cannot be built: WARN `build_failure`
// with the error, and the loop (with all it owns) is dropped unstarted. An exception escaping
// the loop: WARN `failure`. Whatever still runs on the runtime when the loop ends is dropped.
void run_on_own_runtime(asio::awaitable<void> loop, std::string_view target,
                        std::string_view build_failure, std::string_view failure);

}  // namespace velmora::agent_core::detail
