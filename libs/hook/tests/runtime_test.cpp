// The hook runtime's mapping of hooked events to bindings, replayed as event scripts.

#include <gtest/gtest.h>

#include "runtime_support.hpp"
#include "velmora/base/log.hpp"

namespace {

using namespace hook_test;
using Strings = std::vector<std::string>;
// The log target passed to CaptureSink::find, so that lines logged under other targets do not
// count.
constexpr std::string_view kLog = "velmora_agent_core::hook_runtime";

TEST(HookRuntime, IdentityBindingsAndUnboundButtonsPass) {
    Runtime r;
    // Buttons 0 to 4 pass with the maps Runtime starts with. The same must hold once store({})
    // leaves no entries at all, so a missing entry and an identity entry are equal to the caller.
    for (std::uint8_t b = 0; b < 5; ++b) {
        EXPECT_FALSE(r.press(b));
        EXPECT_FALSE(r.release(b));
    }
    r.maps->store({});  // nothing bound at all
    EXPECT_FALSE(r.press(0));
    EXPECT_FALSE(r.release(0));
    EXPECT_TRUE(r.actions().empty());
}

TEST(HookRuntime, ABoundButtonIsSwallowedAndActsOnThePress) {
    velmora::log::CaptureSink logs;
    Runtime r;
    r.bind(BindableButton::RightClick, Action::of(ActionKind::Copy));
    EXPECT_TRUE(r.press(1));
    // A recorded chord reads as "key" plus its virtual key code: Copy is key code 8, hence "key8".
    // Modifiers are not part of the string.
    EXPECT_EQ(r.actions(), Strings{"key8"});
    EXPECT_TRUE(r.release(1));
    EXPECT_EQ(r.actions(), Strings{"key8"}) << "nothing runs on the release";
    auto ran = logs.find("button → executing bound action", kLog);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].get("button"), "Right Click");
    EXPECT_EQ(ran[0].get("action"), "Copy");
}

TEST(HookRuntime, ScrollAlwaysPasses) {
    Runtime r;
    // The scroll arrives while the middle button is a swallowed gesture hold, the state in which a
    // runtime would be most likely to hold back input.
    r.own_gestures(BindableButton::MiddleClick, {});
    EXPECT_TRUE(r.press(2));
    EXPECT_FALSE(r.feed(HookScroll{
        .dx = 1, .dy = -2, .product = {}, .vendor_id = {}, .product_id = {}, .continuous = true}));
}

TEST(HookRuntime, AClickWithoutSwipeRunsTheClickBindingOrTheOwnersDefault) {
    struct Case {
        BindableButton owner;
        ac::GestureMap gestures;
        Strings expected;
    };
    // The first three cases have no gesture entries, so the owner falls back to its own default
    // action. The last one has a Click entry, which takes the place of the Back button's default:
    // Paste is key code 9.
    const Case cases[] = {
        {BindableButton::Back, {}, {"key33"}},          // BrowserBack
        {BindableButton::Forward, {}, {"key30"}},       // BrowserForward
        {BindableButton::MiddleClick, {}, {"click2"}},  // MiddleClick
        {BindableButton::Back,
         {{GestureDirection::Click, Action::of(ActionKind::Paste)}},
         {"key9"}},
    };
    for (const auto& c : cases) {
        velmora::log::CaptureSink logs;
        Runtime r;
        r.own_gestures(c.owner, c.gestures);
        // The cast works because the values of BindableButton are the button numbers of the
        // events: middle is 2, Back 3 and Forward 4.
        const auto b = static_cast<std::uint8_t>(c.owner);
        EXPECT_TRUE(r.press(b));
        r.wait_ms(300);
        EXPECT_FALSE(r.move(10, 5)) << "too little motion for a swipe";
        // Nothing may run yet, since the runtime can tell a click from a swipe only when the
        // button comes up.
        EXPECT_TRUE(r.actions().empty());
        EXPECT_TRUE(r.release(b));
        EXPECT_EQ(r.actions(), c.expected);
        EXPECT_EQ(logs.find("gesture click → executing bound action", kLog).size(), 1u);
    }
}

TEST(HookRuntime, ASwipeInEachDirectionRunsOnceDuringTheHold) {
    struct Case {
        std::int32_t dx, dy;
        GestureDirection direction;
        const char* name;
    };
    const Case cases[] = {{0, -80, GestureDirection::Up, "Up"},
                          {0, 80, GestureDirection::Down, "Down"},
                          {-80, 0, GestureDirection::Left, "Left"},
                          {80, 0, GestureDirection::Right, "Right"}};
    const ac::GestureMap gestures = {
        {GestureDirection::Up, Action::of(ActionKind::MissionControl)},
        {GestureDirection::Down, Action::of(ActionKind::AppExpose)},
        {GestureDirection::Left, Action::of(ActionKind::Undo)},
        {GestureDirection::Right, Action::of(ActionKind::Redo)},
        {GestureDirection::Click, Action::of(ActionKind::Copy)},
    };
    // Matched to cases by index. Undo and Redo both record as "key6" because they differ only in
    // Shift, so for Left and Right it is the "dir" field of the log line below that proves the
    // direction.
    const Strings expected[] = {
        {"com.apple.expose.awake"}, {"com.apple.expose.front.awake"}, {"key6"}, {"key6"}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        velmora::log::CaptureSink logs;
        Runtime r;
        r.own_gestures(BindableButton::Forward, gestures);
        EXPECT_TRUE(r.press(4));
        r.wait_ms(100);
        // The swipe comes in two halves, for example 40 and 40 for Right, so the motion has to be
        // summed over the hold to reach 80.
        EXPECT_FALSE(r.move(c.dx / 2, c.dy / 2));
        r.wait_ms(100);
        EXPECT_FALSE(r.move(c.dx / 2, c.dy / 2)) << "motion is never swallowed";
        EXPECT_EQ(r.actions(), expected[i]);
        // A further full-length move in the same hold, which would be a second swipe if the hold
        // did not remember that it had already fired.
        EXPECT_FALSE(r.move(c.dx, c.dy));
        EXPECT_TRUE(r.release(4)) << "the release after a swipe is swallowed";
        EXPECT_EQ(r.actions(), expected[i]) << "no second action, no click action";
        auto swiped = logs.find("gesture swipe → executing bound action", kLog);
        ASSERT_EQ(swiped.size(), 1u);
        EXPECT_EQ(swiped[0].get("button"), "Forward");
        EXPECT_EQ(swiped[0].get("dir"), c.name);
    }
}

TEST(HookRuntime, ASwipeWithoutBindingRunsTheClickAction) {
    Runtime r;
    r.own_gestures(BindableButton::MiddleClick,
                   {{GestureDirection::Up, Action::of(ActionKind::Copy)}});
    r.press(2);
    r.wait_ms(200);
    // A move of 90 to the right is a swipe, but only Up is bound. The middle button's default
    // click runs instead, and it does so during the hold: no release is fed before the check.
    r.move(90, 0);
    EXPECT_EQ(r.actions(), Strings{"click2"});
}

TEST(HookRuntime, TapDisabledEndsAHoldAndTheReleaseFollowsItsSwallowedPress) {
    Runtime r;
    r.own_gestures(BindableButton::Back, {});
    EXPECT_TRUE(r.press(3));
    // After the notice, a move of 100 following a 200 ms wait would be long enough for a swipe, so
    // the empty action list shows that the hold itself is gone.
    EXPECT_FALSE(r.feed(HookTapDisabled{}));
    r.wait_ms(200);
    EXPECT_FALSE(r.move(0, 100)) << "no hold, no swipe";
    // A plain button now; its press was swallowed, so its release is too, and no click runs.
    EXPECT_TRUE(r.release(3));
    EXPECT_TRUE(r.actions().empty());
}

TEST(HookRuntime, AReleaseFollowsItsPressWhenTheMapsChangeBetweenDecisionSwallowedRelease) {
    Runtime r;
    r.bind(BindableButton::LeftClick, Action::of(ActionKind::Copy));
    EXPECT_TRUE(r.press(0));
    r.maps->store(identity_maps());  // e.g. another application came to the front
    EXPECT_TRUE(r.release(0)) << "the application never saw the press";
    EXPECT_FALSE(r.press(0));
    r.bind(BindableButton::LeftClick, Action::of(ActionKind::Paste));
    EXPECT_FALSE(r.release(0)) << "the application saw the press, so it gets the release";
    // Only the first press ran an action. Paste was bound after the second press had already
    // passed, and a release does not run a plain binding, so no "key9" appears.
    EXPECT_EQ(r.actions(), Strings{"key8"});
    // With no press seen, the maps decide.
    EXPECT_TRUE(r.release(0));
}

TEST(HookRuntime, AGestureOwnerPressedWhileAnotherIsHeldStartsANewHold) {
    Runtime r;
    r.own_gestures(BindableButton::Back, {});
    r.own_gestures(BindableButton::Forward, {});
    EXPECT_TRUE(r.press(3));
    // The second press replaces the hold of button 3. Releasing 3 then runs no click, while
    // releasing 4 ends the current hold and gives Forward's default, key code 30.
    EXPECT_TRUE(r.press(4));
    EXPECT_TRUE(r.release(3)) << "its press was swallowed";
    EXPECT_TRUE(r.actions().empty());
    EXPECT_TRUE(r.release(4));
    EXPECT_EQ(r.actions(), Strings{"key30"});
}

TEST(HookRuntime, TheMonitorRecordsButtonsScrollsAndNoticesButNoMotion) {
    Runtime r;
    r.feed(HookButton{0, true});
    // This first poll returns nothing and also switches the recording on. The press of button 0
    // fed before it is therefore missing from the final list.
    EXPECT_TRUE(ac::poll_event_monitor(*r.monitor).empty()) << "off until polled";
    r.press(3);
    r.move(5, 5);
    r.feed(HookScroll{.dx = 1.5f,
                      .dy = -2,
                      .product = {},
                      .vendor_id = {},
                      .product_id = {},
                      .continuous = false});
    r.feed(HookTapDisabled{});
    r.release(3);
    // Entries come in the order they were fed. The move between the press and the scroll leaves
    // none, and the scroll keeps only its two deltas.
    EXPECT_EQ(ac::poll_event_monitor(*r.monitor),
              (std::vector<ac::MonitorEvent>{ac::MonitorButton{"Back", true},
                                             ac::MonitorScroll{1.5f, -2}, ac::MonitorTapDisabled{},
                                             ac::MonitorButton{"Back", false}}));
}

}  // namespace
