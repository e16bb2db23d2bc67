#include "velmora/agent_core/watchers/capture_watcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <variant>

#include "capture_events.hpp"
#include "child_tasks.hpp"
#include "own_runtime.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent_core {

namespace {

constexpr std::string_view kTarget = "velmora_agent_core::watchers::gesture";

// One session's task: runs the session to its end.
asio::awaitable<void> capture_session_task(CaptureSessionRunner runner, detail::CaptureKey key,
                                           hid::CaptureStopReceiver stop,
                                           base::QueueSender<hid::CaptureEvent> events,
                                           TargetRouteHandle target) {
    try {
        auto result =
            co_await runner(std::move(key.route), std::move(stop), std::move(events),
                            std::move(target), key.capture_thumbwheel, key.capture_gesture);
        if (!result)
            VLOG_DEBUG(kTarget, "capture session ended",
                       log::field("error", result.error().display()));
    } catch (const std::exception& e) {
        VLOG_DEBUG(kTarget, "capture session ended", log::field("error", e.what()));
    }
}

CaptureSessionRunner default_runner() {
    return [](hid::DeviceRoute route, hid::CaptureStopReceiver stop,
              base::QueueSender<hid::CaptureEvent> events, TargetRouteHandle target,
              bool thumbwheel, bool gesture) {
        return hid::run_control_capture(std::move(route), std::move(stop), std::move(events),
                                        std::move(target), thumbwheel, gesture);
    };
}

// The loop waits on one queue only: waiting on several at once with an awaitable operator can
// drop an item that one of them had already taken when another won.
struct Tick {};
struct SessionEnded {
    std::uint64_t number;
};
using LoopInput = std::variant<hid::CaptureEvent, Tick, SessionEnded>;

asio::awaitable<void> forward_events(base::QueueReceiver<hid::CaptureEvent> events,
                                     base::QueueSender<LoopInput> input) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event || !input.send(*event)) co_return;
    }
}

// The first tick at once; ticks missed while the loop was busy follow back to back.
asio::awaitable<void> tick_every(std::chrono::steady_clock::duration period,
                                 base::QueueSender<LoopInput> input) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = asio::steady_timer::clock_type::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        if (!input.send(Tick{})) co_return;
        next += period;
    }
}

// Runs a session, reports its number into the loop's queue, then gives the lease permit back.
// The permit goes with the task, so a runtime that drops it unfinished releases it too.
asio::awaitable<void> run_and_report(asio::awaitable<void> session, std::uint64_t number,
                                     base::QueueSender<LoopInput> input,
                                     ReceiverLease::Permit permit) {
    co_await std::move(session);
    input.send(SessionEnded{number});
    permit.release();
}

}  // namespace

asio::awaitable<void> capture_watch_loop(OrchestratorHandles handles, CaptureActions actions,
                                         CaptureWatcherOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto runner = options.run_session ? std::move(options.run_session) : default_runner();
    detail::CaptureEventHandler handler(handles, std::move(actions), std::move(options.clock));

    auto [input_tx, input_rx] = base::make_unbounded_queue<LoopInput>();
    auto [events_tx, events_rx] = base::make_unbounded_queue<hid::CaptureEvent>();
    detail::ChildTasks children(executor);
    children.spawn(forward_events(std::move(events_rx), input_tx));
    children.spawn(tick_every(options.tick, input_tx));
    std::uint64_t counter = 0;
    std::optional<detail::CaptureKey> current;
    base::OneShotSender<std::monostate> stop;

    for (;;) {
        // The loop holds a sender itself, so the queue never reads closed.
        auto input = co_await input_rx.receive();
        if (!input) co_return;
        if (auto* event = std::get_if<hid::CaptureEvent>(&*input)) {
            handler.handle(*event);
            continue;
        }
        if (auto* ended = std::get_if<SessionEnded>(&*input)) {
            // Only the session the watcher still counts as running ends unexpectedly.
            if (ended->number == counter && current) {
                VLOG_WARN(kTarget,
                          "capture session for the active device ended unexpectedly, re-arming");
                current.reset();
                stop = {};
            }
            continue;
        }

        auto desired = detail::desired_capture(handles);
        if (current && current == desired) continue;
        if (current) {
            // The new session, if any, starts at a later tick, once this one let go of the
            // lease permit.
            std::move(stop).send(std::monostate{});
            stop = {};
            current.reset();
            continue;
        }
        if (!desired) continue;
        auto permit = handles.receiver_lease->try_take_for_capture();
        if (!permit) continue;
        auto [stop_tx, stop_rx] = base::make_oneshot<std::monostate>();
        ++counter;
        current = desired;
        stop = std::move(stop_tx);
        asio::co_spawn(
            executor,
            run_and_report(capture_session_task(runner, std::move(*desired), std::move(stop_rx),
                                                events_tx, handles.target_route),
                           counter, input_tx, std::move(*permit)),
            asio::detached);
    }
}

void capture_watcher(OrchestratorHandles handles, CaptureActions actions,
                     CaptureWatcherOptions options) {
    detail::run_on_own_runtime(
        capture_watch_loop(std::move(handles), std::move(actions), std::move(options)), kTarget,
        "capture watcher: async runtime could not be built; capture is off",
        "capture watcher failed; capture is off");
}

void spawn_capture_watcher(OrchestratorHandles handles, CaptureActions actions,
                           CaptureWatcherOptions options, const ThreadSpawner& spawner) {
    auto started = spawn_detached(spawner, "",
                                  [handles = std::move(handles), actions = std::move(actions),
                                   options = std::move(options)]() mutable {
                                      capture_watcher(std::move(handles), std::move(actions),
                                                      std::move(options));
                                  });
    if (!started)
        VLOG_WARN(kTarget, "could not spawn capture watcher — control capture disabled",
                  log::field("error", started.error()));
}

}  // namespace velmora::agent_core
