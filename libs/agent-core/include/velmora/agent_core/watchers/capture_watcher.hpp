#pragma once
// The capture watcher: keeps a control-capture session running on the active device and
// carries out what it captures. Once a tick it compares the session it wants (the active
// device's route, whether the thumb wheel and the gesture button are to be diverted) with
// the one it runs, stops one that no longer fits and starts the fitting one at a later tick.
// While a pairing wants or holds the receiver lease, no session runs.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "velmora/agent_core/handles.hpp"
#include "velmora/agent_core/orchestrator.hpp"
#include "velmora/agent_core/watchers/thread_spawn.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/core/bindings.hpp"
#include "velmora/hid/capture.hpp"

namespace velmora::agent_core {

// The input side, bound by the caller (the agent wires in the action executor and the
// synthetic scroll). Both run on the watcher's thread.
struct CaptureActions {
    std::function<void(const core::Action&)> execute;
    // One line scroll of the thumb wheel: +n lines right, -n left.
    std::function<void(std::int32_t lines)> thumbwheel_scroll;
};

// One control-capture session, as hid::run_control_capture runs it.
using CaptureSessionRunner = std::function<asio::awaitable<std::expected<void, hid::CaptureError>>(
    hid::DeviceRoute route, hid::CaptureStopReceiver stop,
    base::QueueSender<hid::CaptureEvent> events, TargetRouteHandle target, bool capture_thumbwheel,
    bool capture_gesture)>;

struct CaptureWatcherOptions {
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
    CaptureSessionRunner run_session;  // empty: hid::run_control_capture
    hid::CaptureClock clock;           // empty: the monotonic clock
};

// The loop, on a single-threaded executor (or a strand); it never resolves.
asio::awaitable<void> capture_watch_loop(OrchestratorHandles handles, CaptureActions actions,
                                         CaptureWatcherOptions options = {});

// The thread body: builds its own runtime and runs the loop on it.
void capture_watcher(OrchestratorHandles handles, CaptureActions actions,
                     CaptureWatcherOptions options);

// Starts the (unnamed) capture watcher thread, detached. When it cannot be started: a WARN,
// and the agent runs without control capture.
void spawn_capture_watcher(OrchestratorHandles handles, CaptureActions actions,
                           CaptureWatcherOptions options = {}, const ThreadSpawner& spawner = {});

}  // namespace velmora::agent_core
