// The hook and the injection through a real velmora-sim process: events fed into the tap,
// verdicts collected, posted events recorded and looped back through the tap.

#include "sim_process.hpp"

#include <gtest/gtest.h>

#include "runtime_support.hpp"
#include "velmora/inject/action_executor.hpp"

namespace {

using namespace hook_test;
using nlohmann::json;
using namespace std::chrono_literals;
// Used in both directions: put into field 42 of fed events to mark them as our own, and compared
// with field 42 of the posted ones.
constexpr std::int64_t kMarker = velmora::inject::SYNTHETIC_EVENT_MARKER;

// The order of the members matters, because they are destroyed in reverse. The hook handle goes
// first and stops its thread, then the injector, which holds a reference to *input, then the two
// clients, and the simulator process and its directory last.
struct SimHook {
    e2e::TempDir dir;
    std::optional<e2e::Simulator> sim;
    std::unique_ptr<velmora::platform::EventTapService> taps;
    std::unique_ptr<velmora::platform::SyntheticInput> input;
    std::unique_ptr<velmora::inject::Injector> injector;
    ac::HookMapsHandle maps = std::make_shared<ac::Shared<ac::HookMaps>>(identity_maps());
    std::optional<velmora::hook::HookHandle> handle;

    SimHook() {
        // The fixture lists no interfaces, as these tests need only the event side of the
        // simulator. Both clients connect to the same socket, which lets an event posted through
        // input come back through the tap.
        sim.emplace(
            e2e::Simulator::write_fixture(dir, "empty.json", {{"interfaces", json::array()}}));
        taps = velmora::platform::make_simulated_event_tap_service(sim->socket().string());
        input = velmora::platform::make_simulated_synthetic_input(sim->socket().string());
        injector = std::make_unique<velmora::inject::Injector>(*input);
    }
    void start() {
        velmora::hook::HookRuntimeOptions o;
        // The options hold plain pointers to taps and injector, so both must outlive the handle.
        o.tap.service = taps.get();
        o.tap.trusted = [] { return true; };
        o.tap.slice = 20ms;
        o.injector = injector.get();
        handle =
            velmora::hook::start_hook_runtime(maps, std::make_shared<ac::Shared<ac::DpiCycle>>(),
                                              nullptr, std::make_shared<ac::EventMonitor>(), o);
        ASSERT_TRUE(handle);
        // Waits for the tap to be enabled, so that events fed right after start() do not reach the
        // simulator before the hook is listening.
        sim->call("control.tap_wait_enabled");
    }
    std::vector<std::string> feed(json events) {
        auto answer = sim->call("control.tap_feed", {{"events", std::move(events)}});
        std::vector<std::string> out;
        // One verdict per fed event, in the same order, so tests can compare whole lists.
        for (const auto& v : answer["verdicts"]) out.push_back(v["verdict"].get<std::string>());
        return out;
    }
    json posted() { return sim->call("control.posted")["posted"]; }
};

using Strings = std::vector<std::string>;

TEST(SimulatedHook, ARemappedButtonIsSwallowedAndItsClickLoopsBackMarked) {
    SimHook h;
    h.maps->write([](ac::HookMaps& m) {
        m.buttons[BindableButton::RightClick] = Action::of(ActionKind::MiddleClick);
    });
    h.start();
    // Types 3 and 4 are right button down and up. Both are swallowed: the press because it is
    // bound, the release because it follows its press.
    EXPECT_EQ(h.feed({{{"type", 3}}, {{"type", 4}}}), (Strings{"swallowed", "swallowed"}));
    // Fed after the loop-backs on the same stream, so their verdicts are in before its own.
    EXPECT_EQ(h.feed({{{"type", 5}, {"fields", {{"4", 1}}}}}), Strings{"passed"});
    const json posted = h.posted();
    ASSERT_EQ(posted.size(), 2u);
    // The middle click is posted as an "other button" down and up, types 25 and 26, with button
    // number 2. The right button's own types 3 and 4 must not appear.
    const int types[] = {25, 26};
    for (std::size_t i = 0; i < 2; ++i) {
        const json& p = posted[i];
        EXPECT_EQ(p["what"], "event");
        EXPECT_EQ(p["tap"], 0);
        EXPECT_EQ(p["event"]["kind"], "Mouse");
        EXPECT_EQ(p["event"]["type"], types[i]);
        EXPECT_EQ(p["event"]["button"], 2);
        EXPECT_EQ(p["event"]["fields"]["42"], kMarker);
        EXPECT_EQ(p["loopback"], "passed") << "our own event passes the tap untouched";
    }
}

TEST(SimulatedHook, MarkedEventsAndHighButtonsPassAndTapDisabledEndsAHold) {
    SimHook h;
    h.maps->write([](ac::HookMaps& m) {
        m.buttons[BindableButton::LeftClick] = Action::of(ActionKind::Copy);
        m.gestures[BindableButton::Back] = {};
    });
    h.start();
    // The left button is bound to Copy, yet types 1 and 2 pass because they carry the marker.
    // Button 5 has no bindable counterpart and passes, as does the scroll of type 22. Only the
    // last event, button 3 going down, is swallowed, and it starts the hold that the next step
    // cancels.
    EXPECT_EQ(h.feed({{{"type", 1}, {"fields", {{"42", kMarker}}}},
                      {{"type", 2}, {"fields", {{"42", kMarker}}}},
                      {{"type", 25}, {"fields", {{"3", 5}}}},
                      {{"type", 22}, {"fields", {{"96", 1.5}}}},
                      {{"type", 25}, {"fields", {{"3", 3}}}}}),
              (Strings{"passed", "passed", "passed", "passed", "swallowed"}));
    h.sim->call("control.tap_disable", {{"reason", "user_input"}});
    // Without this wait the release could be fed while the tap is still disabled, and its verdict
    // would say nothing about the hook.
    h.sim->call("control.tap_wait_enabled");
    EXPECT_EQ(h.feed({{{"type", 26}, {"fields", {{"3", 3}}}}}), Strings{"swallowed"});
    EXPECT_TRUE(h.posted().empty()) << "the cancelled hold runs no click action";
}

TEST(SimulatedHook, TheHookReportsItsEndWhenTheSimulatorGoesAway) {
    SimHook h;
    h.start();
    // The notice is taken from the handle before the simulator is destroyed, so the end cannot be
    // missed. The expected reason is RunLoopFinished, as trust stays granted throughout.
    auto notice = h.handle->take_end_notice();
    h.sim.reset();
    EXPECT_EQ(notice.blocking_receive_for(10s), velmora::hook::HookEnd::RunLoopFinished);
}

TEST(SimulatedInjection, EveryKindOfOutputIsRecordedWithItsFieldsAndTapLocation) {
    SimHook h;
    // The DPI and target handles are null, which is enough here because none of these actions
    // writes to a device.
    auto run = [&](Action a) { velmora::inject::execute_action(*h.injector, a, nullptr, nullptr); };
    run(Action::of(ActionKind::MissionControl));
    run(Action::of(ActionKind::PreviousDesktop));
    run(Action::of(ActionKind::VolumeUp));
    run(Action::of(ActionKind::ScrollDown));
    h.injector->thumbwheel_scroll(-2);
    // With hot key 81 disabled, NextDesktop has to enable it, post the chord and disable it again:
    // entries 7 to 10. PreviousDesktop above found its hot key usable and needed only the two
    // chord events.
    h.sim->call("control.hotkey", {{"hotkey", 81}, {"enabled", false}});
    run(Action::of(ActionKind::NextDesktop));
    const json p = h.posted();
    // One Dock entry, two chord events, two media key events, two scrolls, then four entries for
    // the disabled hot key: 1 + 2 + 2 + 2 + 4 = 11.
    ASSERT_EQ(p.size(), 11u);
    EXPECT_EQ(p[0], (json{{"seq", 0}, {"what", "dock"}, {"name", "com.apple.expose.awake"}}));
    // The desktop switch posts the system's chord (Control, arrow key) at the session level.
    for (int i : {1, 2}) {
        EXPECT_EQ(p[i]["tap"], 1);
        EXPECT_EQ(p[i]["event"]["kind"], "Keyboard");
        EXPECT_EQ(p[i]["event"]["key_code"], 123);
        EXPECT_EQ(p[i]["event"]["flags"], 0x840000);
        EXPECT_EQ(p[i]["event"]["key_down"], i == 1);
        EXPECT_TRUE(p[i]["loopback"].is_null()) << "no loop-back at the session level";
    }
    EXPECT_EQ(p[3]["event"]["kind"], "SystemDefined");
    // A media key event packs the key number into the upper 16 bits of data1 and the key state
    // below it, 0x0A for down and 0x0B for up. Volume up is key 0, so only the state shows.
    EXPECT_EQ(p[3]["event"]["data1"], 0x0A00);
    EXPECT_EQ(p[4]["event"]["data1"], 0x0B00);
    EXPECT_EQ(p[5]["event"]["unit"], "pixel");
    // The first wheel is the vertical axis and the second the horizontal one. ScrollDown gives -3
    // pixels on the first, the thumb wheel -2 lines on the second.
    EXPECT_EQ(p[5]["event"]["wheels"], (json{-3, 0, 0}));
    EXPECT_EQ(p[5]["event"]["fields"]["42"], kMarker);
    EXPECT_EQ(p[6]["event"]["unit"], "line");
    EXPECT_EQ(p[6]["event"]["wheels"], (json{0, -2, 0}));
    EXPECT_EQ(p[7],
              (json{{"seq", 7}, {"what", "hotkey_enable"}, {"hotkey", 81}, {"enabled", true}}));
    EXPECT_EQ(p[8]["event"]["key_code"], 124);
    EXPECT_EQ(p[10],
              (json{{"seq", 10}, {"what", "hotkey_enable"}, {"hotkey", 81}, {"enabled", false}}));
    EXPECT_EQ(p[9]["event"]["key_down"], false);
}

}  // namespace

namespace {

// Returns the error text of a failing call, and "no error" for one that succeeds, so a missing
// error shows up as a readable mismatch. Exceptions of other types are not caught and fail the
// test by themselves.
std::string error_of(e2e::Simulator& sim, const std::string& method, json params) {
    try {
        sim.call(method, std::move(params));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(SimulatedTapProtocol, AFeedTheTapNeverAnswersFailsAfterItsTimeout) {
    SimHook h;
    // This client installs a tap and then never answers its events.
    const auto tap = h.sim->call("tap.install", {{"mask", 0x2}})["tap"];
    h.sim->call("tap.enable", {{"tap", tap}, {"enabled", true}});
    EXPECT_EQ(
        error_of(*h.sim, "control.tap_feed", {{"events", {{{"type", 1}}}}, {"timeout_ms", 50}}),
        "the tap did not answer in time");
    // Types outside its mask are not offered to it.
    auto answer = h.sim->call("control.tap_feed", {{"events", {{{"type", 3}}}}});
    EXPECT_EQ(answer["verdicts"][0]["verdict"], "untapped");
}

TEST(SimulatedTapProtocol, BadParametersAreNamed) {
    SimHook h;
    EXPECT_EQ(error_of(*h.sim, "control.tap_disable", {{"reason", "sleep"}}),
              "params.reason: expected \"timeout\" or \"user_input\"");
    // The reason is valid this time, so the call gets as far as looking for a tap. There is none,
    // as this test never calls start().
    EXPECT_EQ(error_of(*h.sim, "control.tap_disable", {{"reason", "timeout"}}), "no enabled tap");
    EXPECT_EQ(error_of(*h.sim, "control.tap_feed", {{"events", {{{"type", "x"}}}}}),
              "params.events[0].type: expected an event type number");
    EXPECT_EQ(
        error_of(*h.sim, "control.tap_feed", {{"events", {{{"type", 1}, {"fields", {{"a", 1}}}}}}}),
        "params.events[0].fields: keys are field numbers");
    // Tap locations are 0 and 1, so 2 is the first value out of range.
    EXPECT_EQ(error_of(*h.sim, "post.event", {{"event", {{"type", 1}}}, {"tap", 2}}),
              "params.tap: expected a number from 0 to 1");
    EXPECT_EQ(error_of(*h.sim, "tap.verdict", {{"tap", 99}, {"seq", 1}}),
              "params.tap: no such tap of this client");
    EXPECT_EQ(error_of(*h.sim, "post.nothing", json::object()), "unknown method: post.nothing");
}

}  // namespace
