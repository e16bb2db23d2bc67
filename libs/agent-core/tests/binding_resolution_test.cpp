/*
 * Checks how stored device settings become the bindings the agent acts on: which bindings hold in
 * an application, which button owns the gestures, which one action a button gets, and which
 * direction tables apply. The tests fill a DeviceConfig, store it under one fixed key and compare
 * the resolver's return value with a literal. A gesture table reaches the agent along two paths,
 * its Click entry as the button's action and the whole table as a gesture map, so several tests
 * ask both resolvers about the same settings. Lookups with no key, or with a key that has no
 * entry, pin down the defaults.
 */
#include "velmora/agent_core/binding_resolution.hpp"

#include <gtest/gtest.h>

namespace velmora::agent_core {
namespace {

using core::Action;
using core::ActionKind;
using core::Binding;
using core::GestureOwner;
using B = core::BindableButton;
using D = core::GestureDirection;

constexpr std::string_view kKey = "receiver:abc:slot:1";
constexpr std::string_view kApp = "com.example.editor";

Action act(ActionKind kind) {
    return Action::of(kind);
}

// Takes the entry by value, so the map holds its own copy. A test that changes its DeviceConfig
// afterwards has to call this again for the change to be seen.
DeviceSettings with_entry(core::DeviceConfig entry) {
    DeviceSettings devices;
    devices.emplace(std::string(kKey), std::move(entry));
    return devices;
}

TEST(EffectiveBindings, PerAppActionsReplaceWholeBindings) {
    core::DeviceConfig entry;
    entry.bindings[B::Back] = Binding::gestures({{D::Up, act(ActionKind::Copy)}});
    entry.bindings[B::Forward] = Binding::single(act(ActionKind::Paste));
    // Per-app entries hold a plain Action for a button, not a Binding. That is why the in-app
    // result for Back is expected as Binding::single, with the Up gesture gone, while Forward
    // falls through to the device's own binding.
    entry.per_app_bindings[std::string(kApp)] = {{B::Back, act(ActionKind::Undo)}};
    auto devices = with_entry(entry);

    auto plain = effective_bindings(devices, kKey, std::nullopt);
    EXPECT_EQ(plain, entry.bindings);
    auto other = effective_bindings(devices, kKey, "com.example.other");
    EXPECT_EQ(other, entry.bindings);
    auto in_app = effective_bindings(devices, kKey, kApp);
    EXPECT_EQ(in_app.at(B::Back), Binding::single(act(ActionKind::Undo)));
    EXPECT_EQ(in_app.at(B::Forward), Binding::single(act(ActionKind::Paste)));
    // Byte-exact: neither the key nor the bundle id is case-folded.
    EXPECT_TRUE(effective_bindings(devices, "RECEIVER:ABC:SLOT:1", kApp).empty());
    EXPECT_EQ(effective_bindings(devices, kKey, "COM.EXAMPLE.EDITOR"), entry.bindings);
    // An application alone selects nothing: without a device key there is no entry whose per-app
    // bindings could apply.
    EXPECT_TRUE(effective_bindings(devices, std::nullopt, kApp).empty());
}

TEST(EffectiveGestureOwner, FollowsTheOwnerSettingThenTheBindings) {
    struct Case {
        const char* name;
        // Three states: nullopt leaves the choice to the bindings, off() means no owner even if
        // Back has a gesture table, and of(button) names the owner even if that button has no
        // binding.
        std::optional<GestureOwner> owner;
        // A std::map iterates in key order, so the "first" gesture table is the one with the
        // lowest button value. Listing Forward before MiddleClick in the case below has no effect,
        // and MiddleClick is expected.
        std::map<B, Binding> bindings;
        std::optional<B> expected;
    } cases[] = {
        {"no entry settings", std::nullopt, {}, B::GestureButton},
        {"owner Off", GestureOwner::off(), {{B::Back, Binding::gestures({})}}, std::nullopt},
        {"owner Back", GestureOwner::of(B::Back), {}, B::Back},
        {"first gesture table wins, empty counts",
         std::nullopt,
         {{B::Forward, Binding::gestures({{D::Up, act(ActionKind::Copy)}})},
          {B::MiddleClick, Binding::gestures({})}},
         B::MiddleClick},
        {"gesture button table",
         std::nullopt,
         {{B::GestureButton, Binding::gestures({})}},
         B::GestureButton},
        {"gesture button single",
         std::nullopt,
         {{B::GestureButton, Binding::single(act(ActionKind::Copy))}},
         std::nullopt},
        {"single bindings elsewhere",
         std::nullopt,
         {{B::Back, Binding::single(act(ActionKind::Copy))}},
         B::GestureButton},
    };
    for (const auto& c : cases) {
        core::DeviceConfig entry;
        entry.gesture_owner = c.owner;
        entry.bindings = c.bindings;
        // The case name is streamed into the failure message, because the line number alone would
        // not tell which row failed.
        EXPECT_EQ(effective_gesture_owner(with_entry(entry), kKey), c.expected) << c.name;
    }
    // A key without an entry, and no key at all, give the same owner as an entry that sets
    // nothing.
    EXPECT_EQ(effective_gesture_owner({}, kKey), B::GestureButton);
    EXPECT_EQ(effective_gesture_owner({}, std::nullopt), B::GestureButton);
}

TEST(ResolveButtonBindings, DefaultsUnderBindingsWithTheClickOfGestureTables) {
    auto defaults = resolve_button_bindings({}, std::nullopt, std::nullopt);
    // The same ten buttons are expected with and without settings: a binding replaces the default
    // of its button and never adds or removes one.
    ASSERT_EQ(defaults.size(), 10u);
    EXPECT_EQ(defaults.at(B::Back), act(ActionKind::BrowserBack));
    EXPECT_EQ(defaults.at(B::ThumbwheelScrollUp), act(ActionKind::HorizontalScrollRight));
    EXPECT_EQ(defaults.at(B::GestureButton), act(ActionKind::MissionControl));

    core::DeviceConfig entry;
    entry.bindings[B::LeftClick] = Binding::single(act(ActionKind::Copy));
    // A gesture table gives its button the Click action, here Undo. Forward below has only Up and
    // MiddleClick has an empty table, so both keep their defaults.
    entry.bindings[B::Back] =
        Binding::gestures({{D::Up, act(ActionKind::Paste)}, {D::Click, act(ActionKind::Undo)}});
    entry.bindings[B::Forward] = Binding::gestures({{D::Up, act(ActionKind::Paste)}});
    entry.bindings[B::MiddleClick] = Binding::gestures({});
    auto buttons = resolve_button_bindings(with_entry(entry), kKey, std::nullopt);
    ASSERT_EQ(buttons.size(), 10u);
    EXPECT_EQ(buttons.at(B::LeftClick), act(ActionKind::Copy));
    EXPECT_EQ(buttons.at(B::Back), act(ActionKind::Undo));
    EXPECT_EQ(buttons.at(B::Forward), act(ActionKind::BrowserForward));
    EXPECT_EQ(buttons.at(B::MiddleClick), act(ActionKind::MiddleClick));
}

TEST(ResolveButtonBindings, CopiesCustomShortcutTexts) {
    core::DeviceConfig entry;
    entry.bindings[B::DpiToggle] =
        Binding::single(Action::custom_shortcut({core::kModifierCommand, 8, "Cmd+C"}));
    auto devices = with_entry(entry);
    auto buttons = resolve_button_bindings(devices, kKey, std::nullopt);
    // The settings are emptied before the text is read. If the resolved shortcut pointed into them
    // instead of holding its own text, the next line would read freed memory.
    devices.clear();
    EXPECT_EQ(buttons.at(B::DpiToggle).shortcut.display, "Cmd+C");
}

TEST(ResolveGestureBindings, OnlyForHookOwnersWithATable) {
    GestureMap back_table{{D::Up, act(ActionKind::Copy)}, {D::Click, act(ActionKind::Undo)}};
    core::DeviceConfig back;
    back.gesture_owner = GestureOwner::of(B::Back);
    back.bindings[B::Back] = Binding::gestures(back_table);
    back.per_app_bindings[std::string(kApp)] = {{B::Back, act(ActionKind::Find)}};

    auto devices = with_entry(back);
    auto gestures = resolve_gesture_bindings(devices, kKey, std::nullopt);
    ASSERT_EQ(gestures.size(), 1u);
    EXPECT_EQ(gestures.at(B::Back), back_table);
    EXPECT_EQ(resolve_button_bindings(devices, kKey, std::nullopt).at(B::Back),
              act(ActionKind::Undo));

    // The application's binding of the owner turns the hook gestures off while it is in front.
    EXPECT_TRUE(resolve_gesture_bindings(devices, kKey, kApp).empty());
    // Both resolvers have to be given the same application. With kApp the table is off and the
    // button does Find; without it the table is on and the button does Undo.
    EXPECT_EQ(resolve_button_bindings(devices, kKey, kApp).at(B::Back), act(ActionKind::Find));
    EXPECT_EQ(resolve_gesture_bindings(devices, kKey, "com.other").size(), 1u);

    // No Click: the button keeps its default.
    core::DeviceConfig no_click = back;
    // Still owned by Back and still a valid table, so only the missing Click decides what the
    // button itself does.
    no_click.bindings[B::Back] = Binding::gestures({{D::Up, act(ActionKind::Copy)}});
    EXPECT_EQ(resolve_button_bindings(with_entry(no_click), kKey, std::nullopt).at(B::Back),
              act(ActionKind::BrowserBack));

    core::DeviceConfig single = back;
    // Being the owner is not enough: with a single action on Back there is no table to hand to the
    // hook.
    single.bindings[B::Back] = Binding::single(act(ActionKind::Copy));
    EXPECT_TRUE(resolve_gesture_bindings(with_entry(single), kKey, std::nullopt).empty());

    core::DeviceConfig button_owner;
    // No owner is set, so this table makes the gesture button the owner. The hook map still stays
    // empty, because that button's table is resolved by resolve_gesture_button_map.
    button_owner.bindings[B::GestureButton] = Binding::gestures(back_table);
    EXPECT_TRUE(resolve_gesture_bindings(with_entry(button_owner), kKey, std::nullopt).empty());
    EXPECT_TRUE(resolve_gesture_bindings(devices, std::nullopt, std::nullopt).empty());
}

TEST(ResolveGestureButtonMap, DefaultsUnderTheGestureButtonTable) {
    // No key means no map at all, unlike a key without settings, which gets the defaults.
    EXPECT_TRUE(resolve_gesture_button_map({}, std::nullopt).empty());
    // A device without settings gets the five defaults.
    auto defaults = resolve_gesture_button_map({}, kKey);
    ASSERT_EQ(defaults.size(), 5u);
    EXPECT_EQ(defaults.at(D::Down), act(ActionKind::ShowDesktop));

    core::DeviceConfig left_only;
    // The table is laid over the defaults one direction at a time: Left becomes Copy and the other
    // four directions keep their default actions.
    left_only.bindings[B::GestureButton] = Binding::gestures({{D::Left, act(ActionKind::Copy)}});
    // The function takes no application, so this Find must not show up in the map.
    left_only.per_app_bindings[std::string(kApp)] = {{B::GestureButton, act(ActionKind::Find)}};
    auto map = resolve_gesture_button_map(with_entry(left_only), kKey);
    EXPECT_EQ(map, (GestureMap{{D::Up, act(ActionKind::MissionControl)},
                               {D::Down, act(ActionKind::ShowDesktop)},
                               {D::Left, act(ActionKind::Copy)},
                               {D::Right, act(ActionKind::NextTab)},
                               {D::Click, act(ActionKind::AppExpose)}}));

    core::DeviceConfig off;
    off.gesture_owner = GestureOwner::off();
    EXPECT_TRUE(resolve_gesture_button_map(with_entry(off), kKey).empty());

    core::DeviceConfig single;
    single.bindings[B::GestureButton] = Binding::single(act(ActionKind::Copy));
    // A single action switches the direction map off, and the press is then served by the button
    // map with Copy. The two assertions together show that the action is not lost.
    EXPECT_TRUE(resolve_gesture_button_map(with_entry(single), kKey).empty());
    EXPECT_EQ(resolve_button_bindings(with_entry(single), kKey, std::nullopt).at(B::GestureButton),
              act(ActionKind::Copy));
}

}  // namespace
}  // namespace velmora::agent_core
