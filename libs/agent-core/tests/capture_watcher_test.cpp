// The capture watcher with scripted capture sessions and a recording input side.

#include "velmora/agent_core/watchers/capture_watcher.hpp"

#include <gtest/gtest.h>

#include "velmora/base/log.hpp"
#include "watcher_test_support.hpp"

namespace velmora::agent_core {
namespace {

using namespace std::chrono_literals;
using core::Action;
using core::ActionKind;
using core::BindableButton;
using testing::next;

// What a session was opened with, as reported to the test. The sender is the session's own event
// queue, so whatever the test sends on it reaches the watcher as if the device had produced it.
struct SessionStart {
    hid::DeviceRoute route;
    bool thumbwheel = false;
    bool gesture = false;
    base::QueueSender<hid::CaptureEvent> events;  // to play the device
};

// Shared by the test and the sessions. The failure counter is atomic because the test may set it
// while sessions run on the runtime.
struct CaptureScript {
    base::QueueSender<SessionStart> started;
    base::QueueSender<hid::DeviceRoute> stopped;
    std::atomic<int> fail_next{0};  // sessions that fail at once
};

// The parameters are taken by value so that the coroutine frame owns them. The lambda that calls
// this returns before the session ends, and a reference into it would dangle after the first
// suspension.
asio::awaitable<std::expected<void, hid::CaptureError>> scripted_capture(
    std::shared_ptr<CaptureScript> script, hid::DeviceRoute route, hid::CaptureStopReceiver stop,
    base::QueueSender<hid::CaptureEvent> events, bool thumbwheel, bool gesture) {
    // The start is announced before the failure check, so a session that fails at once is seen as
    // a start too. It never reports to stopped, which only hears of sessions that were told to
    // stop.
    script->started.send(SessionStart{route, thumbwheel, gesture, events});
    if (script->fail_next > 0) {
        --script->fail_next;
        co_return std::unexpected(hid::CaptureError::device_not_found());
    }
    (void)co_await stop.receive();
    script->stopped.send(route);
    co_return std::expected<void, hid::CaptureError>{};
}

// The two routes differ only in the first argument, so a switch between them has to be noticed
// from that alone.
const hid::DeviceRoute kMouse = hid::DeviceRoute::bolt(1, "AB12");
const hid::DeviceRoute kOther = hid::DeviceRoute::bolt(2, "AB12");

struct Fixture {
    OrchestratorHandles handles = testing::default_capture_handles();
    std::shared_ptr<CaptureScript> script = std::make_shared<CaptureScript>();
    base::QueueReceiver<SessionStart> started;
    base::QueueReceiver<hid::DeviceRoute> stopped;
    base::QueueReceiver<Action> executed;
    base::QueueReceiver<std::int32_t> scrolled;
    // Milliseconds added to the clock's base of one hour. It is shared with the clock lambda, so a
    // test can move time forward while the watcher runs.
    std::shared_ptr<std::atomic<std::int64_t>> now_ms =
        std::make_shared<std::atomic<std::int64_t>>(0);
    // Members are destroyed in reverse order, so the runtime goes before the handles, script and
    // receivers that its coroutine works with. Keep it declared after them.
    testing::RuntimeThread runtime;

    Fixture() {
        auto [s_tx, s_rx] = base::make_unbounded_queue<SessionStart>();
        auto [st_tx, st_rx] = base::make_unbounded_queue<hid::DeviceRoute>();
        script->started = std::move(s_tx);
        script->stopped = std::move(st_tx);
        started = std::move(s_rx);
        stopped = std::move(st_rx);
    }

    // Kept apart from the constructor so that a test can first seed the handles or set fail_next,
    // and the first session is then already armed from that state.
    void start() {
        auto [e_tx, e_rx] = base::make_unbounded_queue<Action>();
        auto [l_tx, l_rx] = base::make_unbounded_queue<std::int32_t>();
        executed = std::move(e_rx);
        scrolled = std::move(l_rx);
        // The callback only borrows the action, while the queue keeps it past the call, so a clone
        // is sent.
        CaptureActions actions{[e_tx](const Action& a) { e_tx.send(core::clone_action(a)); },
                               [l_tx](std::int32_t lines) { l_tx.send(lines); }};
        CaptureWatcherOptions options;
        // With a short tick, a change to a handle is picked up almost at once and the tests wait
        // very little.
        options.tick = 1ms;
        options.run_session = [script = script](hid::DeviceRoute route,
                                                hid::CaptureStopReceiver stop,
                                                base::QueueSender<hid::CaptureEvent> events,
                                                TargetRouteHandle, bool thumbwheel, bool gesture) {
            return scripted_capture(script, std::move(route), std::move(stop), std::move(events),
                                    thumbwheel, gesture);
        };
        options.clock = [now = now_ms] {
            return hid::MonotonicInstant{std::chrono::hours(1) + std::chrono::milliseconds(*now)};
        };
        runtime.spawn(capture_watch_loop(handles, std::move(actions), std::move(options)));
    }

    // Writes the shared handle and returns without waiting for the watcher. Follow it with
    // expect_start or a read of stopped before relying on the new session.
    void activate(const hid::DeviceRoute& route) {
        handles.dpi_cycle->write([&](DpiCycle& c) { c.route = route; });
    }
    void bind(BindableButton button, Action action) {
        handles.hook_maps->write([&](HookMaps& m) { m.buttons[button] = std::move(action); });
    }
    // A session start, with what it was armed for.
    void expect_start(const hid::DeviceRoute& route, bool thumbwheel, bool gesture) {
        // A failed ASSERT leaves only this helper, not the test, and last_events then still
        // belongs to the session before.
        auto s = next(started);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->route, route);
        EXPECT_EQ(s->thumbwheel, thumbwheel);
        EXPECT_EQ(s->gesture, gesture);
        last_events = s->events;
    }
    // Event sender of the session most recently seen by expect_start. It has no queue behind it
    // until that has been called once.
    base::QueueSender<hid::CaptureEvent> last_events;
};

TEST(CaptureWatcher, SessionsFollowTheActiveDeviceAndWhatItNeedsDiverted) {
    Fixture f;
    f.start();
    f.activate(kMouse);
    f.expect_start(kMouse, false, false);  // defaults and sensitivity 14: the wheel stays native

    f.activate(kOther);
    EXPECT_EQ(next(f.stopped), kMouse);
    f.expect_start(kOther, false, false);

    // A refresh that publishes equal values changes nothing.
    f.handles.hook_maps->store(HookMaps{default_button_actions(), {}});
    // Lowering the sensitivity from 14 to 13 is enough to divert the wheel. If the equal store
    // above had caused a restart of its own, its start would come first with the wheel native and
    // fail the expectation below.
    f.handles.thumbwheel_sensitivity->store(13);
    EXPECT_EQ(next(f.stopped), kOther);
    f.expect_start(kOther, true, false);

    f.handles.thumbwheel_sensitivity->store(14);
    EXPECT_EQ(next(f.stopped), kOther);
    f.expect_start(kOther, false, false);
    // At sensitivity 14 the scroll directions leave the wheel native, so here the binding on
    // Thumbwheel alone makes the session divert it.
    f.bind(BindableButton::Thumbwheel, Action::of(ActionKind::MissionControl));
    EXPECT_EQ(next(f.stopped), kOther);
    f.expect_start(kOther, true, false);

    // A table with one direction is enough to arm gestures. The wheel stays diverted, since its
    // binding from the step before is still in place.
    f.handles.gesture_bindings->store(
        GestureMap{{core::GestureDirection::Up, Action::of(ActionKind::AppExpose)}});
    EXPECT_EQ(next(f.stopped), kOther);
    f.expect_start(kOther, true, true);

    // No active device: capture stops and nothing starts.
    f.handles.dpi_cycle->write([](DpiCycle& c) { c.route.reset(); });
    EXPECT_EQ(next(f.stopped), kOther);
}

TEST(CaptureWatcher, ASessionThatEndsByItselfIsReArmedAtTheNextTick) {
    // Declared before the fixture so that it is destroyed after it and still catches what the
    // runtime logs while shutting down.
    log::CaptureSink logs;
    Fixture f;
    f.script->fail_next = 1;
    f.start();
    f.activate(kMouse);
    f.expect_start(kMouse, false, false);
    // No handle changed between the two starts, so the second comes from re-arming alone. It finds
    // fail_next used up and keeps running, which is why the end of a session is logged once.
    f.expect_start(kMouse, false, false);
    auto warned = logs.find("capture session for the active device ended unexpectedly, re-arming",
                            "velmora_agent_core::watchers::gesture");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    auto ended = logs.find("capture session ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].get("error"), "no connected device matched the capture route");
}

TEST(CaptureWatcher, APairingStartTakesTheReceiverAndCaptureResumesAfterIt) {
    Fixture f;
    f.start();
    f.activate(kMouse);
    f.expect_start(kMouse, false, false);

    testing::PairingStart pairing(f.handles.receiver_lease);
    EXPECT_EQ(next(f.stopped), kMouse);
    // The pairing is expected to get the lease only after the running session has stopped, which
    // the line above has waited for.
    EXPECT_EQ(pairing.taken(), true);

    // No session while the pairing holds the lease.
    std::this_thread::sleep_for(30ms);
    // The pause above spans about thirty ticks of 1 ms, ample chance for a session to start
    // wrongly. Empty, rather than Closed, also shows that the queue itself is still open.
    EXPECT_EQ(f.started.try_receive().error(), base::RecvError::Empty);
    pairing.release();
    f.expect_start(kMouse, false, false);
}

TEST(CaptureWatcher, CaptureEventsBecomeActions) {
    log::CaptureSink logs;
    Fixture f;
    f.handles.gesture_bindings->store(
        GestureMap{{core::GestureDirection::Up, Action::of(ActionKind::MissionControl)}});
    // Without an entry for Thumbwheel a press of the wheel has no action to find. The gesture
    // table is seeded before the start as well, so the very first session asks for gestures and
    // not for the wheel.
    f.handles.hook_maps->write([](HookMaps& m) { m.buttons.erase(BindableButton::Thumbwheel); });
    f.start();
    f.activate(kMouse);
    f.expect_start(kMouse, false, true);
    auto& device = f.last_events;

    // Events are handled in order. Once the action of the bound gesture arrives, the unbound one
    // before it has been dealt with and its log line exists, so the test needs no further waiting.
    // The button pair below works the same way.
    device.send(hid::gesture_capture_event(1));  // Down: not bound
    device.send(hid::gesture_capture_event(0));
    EXPECT_EQ(next(f.executed), Action::of(ActionKind::MissionControl));
    device.send(hid::button_capture_event(hid::kButtonThumbwheel));  // not in the map
    device.send(hid::button_capture_event(hid::kButtonDpiToggle));
    EXPECT_EQ(next(f.executed), Action::of(ActionKind::CycleDpiPresets));
    EXPECT_EQ(logs.find("gesture with no binding — ignored")[0].get("direction"), "Down");
    EXPECT_EQ(logs.find("HID++ button with no binding — ignored")[0].get("button"), "Thumbwheel");
    auto bound = logs.find("HID++ button → action");
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].get("button"), "DpiToggle");

    // Rotation at the default bindings: line scrolls, right for up, left for down.
    device.send(hid::rotation_capture_event(1));
    // The scroll keeps the sign and size of the rotation: 1 gives 1 line and -3 gives -3.
    EXPECT_EQ(next(f.scrolled), 1);
    device.send(hid::rotation_capture_event(-3));
    EXPECT_EQ(next(f.scrolled), -3);

    // A counted action: once per 14 units at 14, once per 15 at 13.
    f.bind(BindableButton::ThumbwheelScrollUp, Action::of(ActionKind::VolumeUp));
    device.send(hid::rotation_capture_event(14));
    EXPECT_EQ(next(f.executed), Action::of(ActionKind::VolumeUp));
    *f.now_ms = 1000;
    // At 13 an action costs 15 units. The 14 sent next give nothing, the -50 are ignored and leave
    // those 14 standing, and the final 1 makes 15 and one VolumeUp. Had the -50 counted, the sum
    // would be -35 and no action would come.
    f.handles.thumbwheel_sensitivity->store(13);
    f.bind(BindableButton::ThumbwheelScrollDown, Action::of(ActionKind::None));
    device.send(hid::rotation_capture_event(14));
    device.send(hid::rotation_capture_event(-50));  // bound to None: nothing at all
    device.send(hid::rotation_capture_event(1));
    EXPECT_EQ(next(f.executed), Action::of(ActionKind::VolumeUp));
    // One line for the action at 14 and one for the action at 13. The rotation bound to None is
    // not logged as an action.
    EXPECT_EQ(logs.find("thumb wheel → action").size(), 2u);
    EXPECT_EQ(f.scrolled.try_receive().error(), base::RecvError::Empty);
}

TEST(CaptureWatcher, AThreadThatCannotStartWarnsAndTheAgentGoesOn) {
    log::CaptureSink logs;
    Fixture f;
    // The spawner never calls the function it is given, so empty actions and default options are
    // enough here.
    spawn_capture_watcher(
        f.handles, {}, {},
        [](std::string, std::function<void()>) -> std::expected<std::thread, std::string> {
            return std::unexpected(std::string("no threads left"));
        });
    auto warned = logs.find("could not spawn capture watcher — control capture disabled",
                            "velmora_agent_core::watchers::gesture");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].get("error"), "no threads left");
}

}  // namespace
}  // namespace velmora::agent_core
