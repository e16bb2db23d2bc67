// Every action over the recording layer: what reaches the system, field for field.

#include <gtest/gtest.h>

#include "support.hpp"
#include "velmora/base/log.hpp"
#include "velmora/core/labels.hpp"
#include "velmora/inject/action_executor.hpp"

namespace {

using namespace inject_test;
using velmora::core::Action;
using velmora::core::ActionKind;
using velmora::hid::DeviceRoute;
namespace ac = velmora::agent_core;
namespace inject = velmora::inject;

// Flag bits 20, 17, 18 and 19. They combine with |, so kCmd | kShift is 0x120000.
constexpr std::uint64_t kCmd = 0x100000, kShift = 0x20000, kCtrl = 0x40000, kOpt = 0x80000;

// What one action must cause. An empty vector is a check too: nothing may be posted, or no device
// write requested.
struct Row {
    Action action;
    std::vector<Posted> posted;
    std::vector<WriteCall> writes;
};

// Goes into the shared cycle state as well as the expected writes, so a request sent with another
// route fails the comparison.
const DeviceRoute kRoute = DeviceRoute::bolt(2, "AB12CD34");

// Rows follow the order of the action variant, which the test checks by index. A new action needs
// its row at the matching position, not at the end. The two desktop rows expect the session tap
// because post_hotkey_chord posts there, while key_chord uses the HID tap.
std::vector<Row> action_table() {
    auto of = Action::of;
    const auto session = TapLocation::Session;
    return {
        {of(ActionKind::None), {}, {}},
        {of(ActionKind::LeftClick), click(0), {}},
        {of(ActionKind::RightClick), click(1), {}},
        {of(ActionKind::MiddleClick), click(2), {}},
        {of(ActionKind::MouseBack), extra(3), {}},
        {of(ActionKind::MouseForward), extra(4), {}},
        {of(ActionKind::Copy), chord(8, kCmd), {}},
        {of(ActionKind::Paste), chord(9, kCmd), {}},
        {of(ActionKind::Cut), chord(7, kCmd), {}},
        {of(ActionKind::Undo), chord(6, kCmd), {}},
        {of(ActionKind::Redo), chord(6, kCmd | kShift), {}},
        {of(ActionKind::SelectAll), chord(0, kCmd), {}},
        {of(ActionKind::Find), chord(3, kCmd), {}},
        {of(ActionKind::Save), chord(1, kCmd), {}},
        {of(ActionKind::BrowserBack), chord(33, kCmd), {}},
        {of(ActionKind::BrowserForward), chord(30, kCmd), {}},
        {of(ActionKind::NewTab), chord(17, kCmd), {}},
        {of(ActionKind::CloseTab), chord(13, kCmd), {}},
        {of(ActionKind::ReopenTab), chord(17, kCmd | kShift), {}},
        {of(ActionKind::NextTab), chord(48, kCtrl), {}},
        {of(ActionKind::PrevTab), chord(48, kCtrl | kShift), {}},
        {of(ActionKind::ReloadPage), chord(15, kCmd), {}},
        {of(ActionKind::MissionControl), dock("com.apple.expose.awake"), {}},
        {of(ActionKind::AppExpose), dock("com.apple.expose.front.awake"), {}},
        // The hot key's modifier word keeps bits 16 to 23 and bit 8 only.
        {of(ActionKind::PreviousDesktop), chord(123, 0x840100, session), {}},
        {of(ActionKind::NextDesktop), chord(124, 0x840000, session), {}},
        {of(ActionKind::ShowDesktop), dock("com.apple.showdesktop.awake"), {}},
        {of(ActionKind::LaunchpadShow), dock("com.apple.launchpad.toggle"), {}},
        {of(ActionKind::LockScreen), chord(12, kCmd | kCtrl), {}},
        {of(ActionKind::Screenshot), chord(20, kCmd | kShift), {}},
        {of(ActionKind::CaptureRegion), chord(21, kCmd | kCtrl | kShift), {}},
        {of(ActionKind::PlayPause), media(16), {}},
        {of(ActionKind::NextTrack), media(17), {}},
        {of(ActionKind::PrevTrack), media(18), {}},
        {of(ActionKind::VolumeUp), media(0), {}},
        {of(ActionKind::VolumeDown), media(1), {}},
        {of(ActionKind::MuteVolume), media(7), {}},
        {of(ActionKind::CycleDpiPresets), {}, {{"dpi", kRoute, 1600}}},
        {Action::set_dpi_preset(0), {}, {{"dpi", kRoute, 800}}},
        {of(ActionKind::ToggleSmartShift), {}, {{"smartshift_toggle", kRoute}}},
        {of(ActionKind::ScrollUp), scroll(3, 0), {}},
        {of(ActionKind::ScrollDown), scroll(-3, 0), {}},
        {of(ActionKind::HorizontalScrollLeft), scroll(0, -3), {}},
        {of(ActionKind::HorizontalScrollRight), scroll(0, 3), {}},
        // Bits 4 to 7 of the modifier byte mean nothing.
        {Action::custom_shortcut({.modifiers = 0xF0 | 0x0F, .key_code = 8, .display = "x"}),
         chord(8, kCmd | kShift | kCtrl | kOpt),
         {}},
    };
}

// Starts at index 0 of {800, 1600}. One cycle step therefore lands on index 1 and writes 1600,
// while choosing preset 0 writes 800, as the two DPI rows expect.
ac::DpiCycleHandle two_presets() {
    return std::make_shared<ac::Shared<ac::DpiCycle>>(
        ac::DpiCycle{.presets = {800, 1600}, .supported = {}, .route = kRoute, .index = 0});
}

TEST(ActionTable, EveryActionPostsItsEventsAndRequests) {
    const auto table = action_table();
    // Fails when an action kind is added without a row. It is an ASSERT because the loop would be
    // meaningless over an incomplete table.
    ASSERT_EQ(table.size(), velmora::core::kActionKindCount);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        // Catches swapped or misplaced rows before their events are compared, so the failure
        // points at the table and not at the executor.
        ASSERT_EQ(row.action.index(), i) << "the table is in variant order";
        SCOPED_TRACE(velmora::core::action_label(row.action));
        // Input, injector and recorder are new for each row, so events left by one action cannot
        // satisfy or spoil the next.
        velmora::platform::RecordingSyntheticInput input(desktop_knobs());
        inject::Injector injector(input);
        auto writes = std::make_shared<RecordingWrites>();
        // The recorder must be in place before the action runs, or its device writes would not be
        // captured. It is taken out again at the end of the iteration.
        ac::ScopedDeviceWrites scoped(writes);
        // A new preset handle is made per call, so the step taken by the cycling row does not move
        // the start index of the preset row after it.
        inject::execute_action(injector, row.action, two_presets(), nullptr);
        // Whole vectors are compared, so order, count and tap location matter as well as the event
        // contents.
        EXPECT_EQ(input.posted(), row.posted);
        EXPECT_EQ(writes->calls(), row.writes);
        // Holds for rows that create no source too, where both counts are 0.
        EXPECT_EQ(input.sources_created(), input.sources_released()) << "no source survives";
    }
}

TEST(ActionTable, NoneLogsNothing) {
    // The sink has to exist before the action runs to catch what it logs.
    velmora::log::CaptureSink logs;
    velmora::platform::RecordingSyntheticInput input;
    inject::Injector injector(input);
    // None must cope with a null preset handle.
    inject::execute_action(injector, Action::of(ActionKind::None), nullptr, nullptr);
    EXPECT_TRUE(logs.events().empty());
    EXPECT_TRUE(input.posted().empty());
}

TEST(ActionTable, CustomShortcutWithoutKeyCodePostsNothing) {
    velmora::log::CaptureSink logs;
    velmora::platform::RecordingSyntheticInput input;
    inject::Injector injector(input);
    // Key code 0 counts as "no key" for a custom shortcut, although the SelectAll row posts a
    // chord with that same code. A custom shortcut on that key is thus ignored with a warning.
    inject::execute_action(injector,
                           Action::custom_shortcut({.modifiers = 1, .key_code = 0, .display = {}}),
                           nullptr, nullptr);
    EXPECT_TRUE(input.posted().empty());
    auto warned = logs.find("CustomShortcut with no key code — press ignored",
                            "velmora_inject::inject::macos");
    ASSERT_EQ(warned.size(), 1u);
    // The display text is empty, so the logged chord is built from modifier bit 0 and key code 0.
    EXPECT_EQ(warned[0].get("chord"), "⌘A");
}

TEST(ActionTable, ThumbwheelScrollPostsWholeLinesHorizontally) {
    velmora::platform::RecordingSyntheticInput input;
    inject::Injector injector(input);
    // One call makes one event. The sign passes through unchanged, and the vertical amount stays
    // 0.
    injector.thumbwheel_scroll(2);
    injector.thumbwheel_scroll(-5);
    using velmora::platform::ScrollUnit;
    EXPECT_EQ(input.posted(), (std::vector<Posted>{scroll_event(ScrollUnit::Line, 0, 2),
                                                   scroll_event(ScrollUnit::Line, 0, -5)}));
}

}  // namespace
