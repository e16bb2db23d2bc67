/*
 * Pins the exact texts shown for actions, key combinations and buttons by comparing label
 * functions with literal tables. Chosen action kinds are checked word for word, and a sweep over
 * the kind indices then covers the payload-free ones. The tables overlap on purpose-built values:
 * a custom shortcut must read like its bare key combination, and a button like the action of the
 * same name.
 */
#include "velmora/core/labels.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

using A = ActionKind;
using B = BindableButton;

TEST(ActionLabel, Texts) {
    struct Case {
        Action action;
        const char* label;
    };
    // Preset indices start at 0 but the text counts from 1, so 0 reads "DPI Preset 1" and 255
    // reads "DPI Preset 256"; adding the 1 in eight bits would wrap that last one to 0.
    const Case cases[] = {
        {Action::of(A::None), "Do Nothing"},
        {Action::of(A::LeftClick), "Left Click"},
        {Action::of(A::MouseBack), "Back (Button 4)"},
        {Action::of(A::MouseForward), "Forward (Button 5)"},
        {Action::of(A::PrevTab), "Previous Tab"},
        {Action::of(A::AppExpose), "App Expos\xC3\xA9"},
        {Action::of(A::LaunchpadShow), "Launchpad"},
        {Action::of(A::PlayPause), "Play / Pause"},
        {Action::of(A::PrevTrack), "Previous Track"},
        {Action::of(A::MuteVolume), "Mute"},
        {Action::of(A::CycleDpiPresets), "Cycle DPI Presets"},
        {Action::of(A::ToggleSmartShift), "Toggle SmartShift"},
        {Action::of(A::HorizontalScrollLeft), "Scroll Left"},
        {Action::of(A::HorizontalScrollRight), "Scroll Right"},
        {Action::set_dpi_preset(0), "DPI Preset 1"},
        {Action::set_dpi_preset(255), "DPI Preset 256"},
        {Action::custom_shortcut({1, 8, ""}), "\u2318C"},
    };
    for (const auto& c : cases) EXPECT_EQ(action_label(c.action), c.label) << int(c.action.kind);
    // No payload-free action is left without a label.
    for (std::size_t i = 0; i < kActionKindCount; ++i) {
        // The cast relies on kinds being numbered from 0 without gaps up to kActionKindCount.
        const auto kind = static_cast<A>(i);
        if (!action_has_payload(kind)) {
            EXPECT_FALSE(action_label(Action::of(kind)).empty()) << i;
        }
    }
}

TEST(KeyComboLabel, GlyphsLettersAndCodes) {
    struct Case {
        KeyCombo combo;
        const char* label;
    };
    // A non-empty third field replaces the computed text. Otherwise glyphs come in a fixed order,
    // from bits 4, 8, 2 and 1, before the key, so 15 with code 0 gives all four and then "A".
    // Codes without a name print as hex with at least two digits. Bits above the low four are
    // ignored: 240 with code 1 is plain "S".
    const Case cases[] = {
        {{15, 8, "Paste Special"}, "Paste Special"},
        {{1, 8, ""}, "\u2318C"},
        {{15, 0, ""}, "\u2303\u2325\u21e7\u2318A"},
        {{0, 0, ""}, "A"},
        {{2, 4, ""}, "\u21e7key 0x04"},
        {{0, 37, ""}, "key 0x25"},
        {{0, 256, ""}, "key 0x100"},
        {{0, 65535, ""}, "key 0xFFFF"},
        {{240, 1, ""}, "S"},
        {{4, 35, ""}, "\u2303P"},
        {{8, 33, ""}, "\u2325key 0x21"},
        {{0, 36, ""}, "key 0x24"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_combo_label(c.combo), c.label) << c.combo.key_code;
}

TEST(ButtonLabel, StaticTexts) {
    // Texts stand in button_from_index order, and the loop reads one per index, so a new button
    // needs its entry at the matching position.
    const char* labels[] = {"Left Click",       "Right Click",   "Middle Click", "Back",
                            "Forward",          "DPI Toggle",    "Thumb Wheel",  "Thumb Wheel Up",
                            "Thumb Wheel Down", "Gesture Button"};
    for (std::uint8_t i = 0; i < kBindableButtonCount; ++i)
        EXPECT_EQ(button_label(*button_from_index(i)), labels[i]);
    EXPECT_EQ(button_label(B::LeftClick), action_label(Action::of(A::LeftClick)));
    EXPECT_EQ(button_name(B::ThumbwheelScrollUp), "ThumbwheelScrollUp");
    EXPECT_EQ(direction_name(GestureDirection::Click), "Click");
}

}  // namespace
}  // namespace velmora::core
