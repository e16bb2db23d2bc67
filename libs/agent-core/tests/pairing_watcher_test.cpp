// The pairing watcher with scripted sessions: one session at a time, commands forwarded,
// a Start that follows a finished session never lost.

#include "velmora/agent_core/watchers/pairing_watcher.hpp"

#include <gtest/gtest.h>

#include "velmora/base/log.hpp"
#include "watcher_test_support.hpp"

namespace velmora::agent_core {
namespace {

using hid::PairingControl;
using hid::PairingError;
using hid::PairingEvent;
using testing::next;
using SessionResult = std::expected<void, PairingError>;

// What the scripted sessions report to the test, and the gate that lets one tidy up and end
// after it has sent its final event.
struct Script {
    base::QueueSender<std::optional<std::string>> started;
    base::QueueSender<PairingControl> controls;
    base::QueueSender<int> abandoned;
    base::QueueReceiver<int> finish_gate;
    bool hold_after_paired = false;
};

struct AbandonGuard {
    base::QueueSender<int> abandoned;
    bool finished = false;
    ~AbandonGuard() {
        if (!finished) abandoned.send(1);
    }
};

// A session: Started; a Cancel ends it with Cancelled; a Pair pairs (slot 1), then, when the
// script asks, waits for the gate before it returns, as the real session tidies the receiver.
asio::awaitable<SessionResult> scripted_session(std::shared_ptr<Script> script,
                                                std::optional<std::string> receiver,
                                                base::QueueReceiver<PairingControl> control,
                                                base::QueueSender<PairingEvent> events) {
    AbandonGuard guard{script->abandoned};
    script->started.send(receiver);
    events.send(PairingEvent::Started{});
    for (;;) {
        auto request = co_await control.receive();
        if (!request) break;
        script->controls.send(*request);
        if (std::holds_alternative<PairingControl::Pair>(request->value)) {
            events.send(PairingEvent::Paired{1});
            if (script->hold_after_paired) (void)co_await script->finish_gate.receive();
            guard.finished = true;
            co_return SessionResult{};
        }
        break;
    }
    events.send(PairingEvent::Failed{PairingError::Cancelled{}});
    guard.finished = true;
    co_return std::unexpected(PairingError::Cancelled{});
}

struct Fixture {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    base::QueueReceiver<std::optional<std::string>> started;
    base::QueueReceiver<PairingControl> controls;
    base::QueueReceiver<int> abandoned;
    base::QueueSender<int> finish;
    base::QueueSender<PairingCommand> commands;
    base::QueueReceiver<PairingEvent> bridge;

    Fixture() {
        auto [s_tx, s_rx] = base::make_unbounded_queue<std::optional<std::string>>();
        auto [c_tx, c_rx] = base::make_unbounded_queue<PairingControl>();
        auto [a_tx, a_rx] = base::make_unbounded_queue<int>();
        auto [f_tx, f_rx] = base::make_unbounded_queue<int>();
        script->started = std::move(s_tx);
        script->controls = std::move(c_tx);
        script->abandoned = std::move(a_tx);
        script->finish_gate = std::move(f_rx);
        started = std::move(s_rx);
        controls = std::move(c_rx);
        abandoned = std::move(a_rx);
        finish = std::move(f_tx);
    }
    void start_watcher() {
        auto [cmd_tx, cmd_rx] = base::make_unbounded_queue<PairingCommand>();
        auto [ev_tx, ev_rx] = base::make_unbounded_queue<PairingEvent>();
        commands = std::move(cmd_tx);
        bridge = std::move(ev_rx);
        PairingWatcherOptions options;
        options.run_session = [script = script](std::optional<std::string> r,
                                                base::QueueReceiver<PairingControl> c,
                                                base::QueueSender<PairingEvent> e) {
            return scripted_session(script, std::move(r), std::move(c), std::move(e));
        };
        runtime.spawn(pairing_watch_loop(std::move(cmd_rx), std::move(ev_tx), options));
    }
    // Runs the loop on a runtime this thread also destroys: nothing else posts into it then.
    testing::RuntimeThread runtime;
};

hid::DiscoveredDevice keyboard() {
    return {"Keyboard", {1, 2, 3, 4, 5, 6}, hidpp::DeviceKind::Keyboard, 0};
}

TEST(PairingWatcher, AStartAfterAFinishedSessionIsNeverDropped) {
    Fixture f;
    f.script->hold_after_paired = true;
    f.start_watcher();

    f.commands.send(PairingCommand::start("r1"));
    EXPECT_EQ(next(f.started), std::optional<std::optional<std::string>>("r1"));
    EXPECT_EQ(next(f.bridge), PairingEvent(PairingEvent::Started{}));
    f.commands.send(PairingCommand::pair(keyboard()));
    EXPECT_EQ(next(f.controls), PairingControl::pair(keyboard()));
    // The bridge has seen the end and let the lease go; the client starts again while the
    // session still gives the receiver back.
    EXPECT_EQ(next(f.bridge), PairingEvent(PairingEvent::Paired{1}));
    f.commands.send(PairingCommand::start("r2"));
    f.finish.send(1);
    EXPECT_EQ(next(f.started), std::optional<std::optional<std::string>>("r2"));
    EXPECT_EQ(next(f.bridge), PairingEvent(PairingEvent::Started{}));
}

TEST(PairingWatcher, CommandsThatDoNotFitTheStateAreDropped) {
    log::CaptureSink logs;
    Fixture f;
    f.start_watcher();

    // Nothing running: Pair and Cancel change nothing.
    f.commands.send(PairingCommand::pair(keyboard()));
    f.commands.send(PairingCommand::cancel());
    f.commands.send(PairingCommand::start());
    EXPECT_EQ(next(f.started), std::optional<std::optional<std::string>>(std::in_place));
    // A second Start while the first session runs is dropped; Cancel reaches the session.
    f.commands.send(PairingCommand::start("second"));
    f.commands.send(PairingCommand::cancel());
    EXPECT_EQ(next(f.controls), PairingControl::cancel());
    EXPECT_EQ(next(f.bridge), PairingEvent(PairingEvent::Started{}));
    EXPECT_EQ(next(f.bridge), PairingEvent(PairingEvent::Failed{PairingError::Cancelled{}}));

    // Idle again: the next Start gets a new session with a fresh control channel.
    f.commands.send(PairingCommand::start("third"));
    EXPECT_EQ(next(f.started), std::optional<std::optional<std::string>>("third"));
    f.commands.send(PairingCommand::pair(keyboard()));
    EXPECT_EQ(next(f.controls), PairingControl::pair(keyboard()));

    auto ended =
        logs.find("pairing session ended with error", "velmora_agent_core::watchers::pairing");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].get("error"), "pairing was cancelled");
    EXPECT_TRUE(
        testing::eventually([&] { return logs.find("pairing session ended").size() == 1; }));
}

TEST(PairingWatcher, ClosingTheCommandChannelAbandonsTheSessionAndEnds) {
    Fixture f;
    f.start_watcher();
    f.commands.send(PairingCommand::start());
    ASSERT_TRUE(next(f.started));
    f.commands = {};
    ASSERT_TRUE(testing::eventually([&] { return f.runtime.done(); }));
    EXPECT_EQ(next(f.abandoned), 1);
    // The event sender went with the watcher: the bridge sees its channel close.
    EXPECT_EQ(next(f.bridge), PairingEvent(PairingEvent::Started{}));
    EXPECT_EQ(f.bridge.blocking_receive_for(testing::kPatience).error(), base::RecvError::Closed);
}

TEST(PairingWatcher, AThreadThatCannotStartWarnsAndDropsBothEnds) {
    log::CaptureSink logs;
    auto [cmd_tx, cmd_rx] = base::make_unbounded_queue<PairingCommand>();
    auto [ev_tx, ev_rx] = base::make_unbounded_queue<PairingEvent>();
    spawn_pairing_watcher(
        std::move(cmd_rx), std::move(ev_tx), {},
        [](std::string, std::function<void()>) -> std::expected<std::thread, std::string> {
            return std::unexpected(std::string("no threads left"));
        });
    EXPECT_FALSE(cmd_tx.send(PairingCommand::start()));
    EXPECT_EQ(ev_rx.try_receive().error(), base::RecvError::Closed);
    auto warned = logs.find("could not spawn pairing watcher thread");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].get("error"), "no threads left");
}

}  // namespace
}  // namespace velmora::agent_core
