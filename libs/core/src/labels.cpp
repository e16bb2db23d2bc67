/*
 * Gives the display texts for actions, key combinations and buttons. Fixed texts come from tables
 * indexed by enum value, so a change to an enum's order needs the same change here. action_label
 * builds the text itself for the two kinds that carry data, and passes shortcuts on to
 * key_combo_label.
 */
#include "velmora/core/labels.hpp"

#include <fmt/format.h>

#include <array>

namespace velmora::core {
namespace {

// Entries stand in ActionKind order. The two empty ones belong to kinds that action_label words
// itself; they must stay, or each later label would move to the wrong action.
constexpr std::array<std::string_view, kActionKindCount> kActionLabels = {
    "Do Nothing",
    "Left Click",
    "Right Click",
    "Middle Click",
    "Back (Button 4)",
    "Forward (Button 5)",
    "Copy",
    "Paste",
    "Cut",
    "Undo",
    "Redo",
    "Select All",
    "Find",
    "Save",
    "Browser Back",
    "Browser Forward",
    "New Tab",
    "Close Tab",
    "Reopen Tab",
    "Next Tab",
    "Previous Tab",
    "Reload Page",
    "Mission Control",
    "App Expos\u00e9",
    "Previous Desktop",
    "Next Desktop",
    "Show Desktop",
    "Launchpad",
    "Lock Screen",
    "Screenshot",
    "Capture Region",
    "Play / Pause",
    "Next Track",
    "Previous Track",
    "Volume Up",
    "Volume Down",
    "Mute",
    "Cycle DPI Presets",
    "",
    "Toggle SmartShift",
    "Scroll Up",
    "Scroll Down",
    "Scroll Left",
    "Scroll Right",
    "",
};

// Entries stand in BindableButton order, from index 0 to "Gesture Button" at 9.
constexpr std::array<std::string_view, kBindableButtonCount> kButtonLabels = {
    "Left Click",  "Right Click",    "Middle Click",     "Back",           "Forward", "DPI Toggle",
    "Thumb Wheel", "Thumb Wheel Up", "Thumb Wheel Down", "Gesture Button",
};

// Letters of macOS virtual key codes 0 to 35; empty where the code is no letter key.
constexpr std::array<std::string_view, 36> kKeyLetters = {
    "A", "S", "D", "F", "", "", "Z", "X", "C", "V", "", "B", "Q", "W", "E", "R", "Y", "T",
    "",  "",  "",  "",  "", "", "",  "",  "",  "",  "", "",  "",  "O", "U", "",  "I", "P",
};

}  // namespace

std::string action_label(const Action& action) {
    switch (action.kind) {
        case ActionKind::SetDpiPreset:
            // Presets are stored from 0 but shown from 1. The sum is done in unsigned, so preset
            // 255 shows as 256 and does not wrap to 0.
            return fmt::format("DPI Preset {}", static_cast<unsigned>(action.preset) + 1);
        case ActionKind::CustomShortcut:
            return key_combo_label(action.shortcut);
        default:
            return std::string(
                kActionLabels[static_cast<std::size_t>(action.kind) % kActionKindCount]);
    }
}

// A stored display text wins over the computed one. Otherwise the modifier symbols come in a fixed
// order, followed by the key: code 8 gives "C", while code 36 lies past the table and gives "key
// 0x24".
std::string key_combo_label(const KeyCombo& combo) {
    if (!combo.display.empty()) return combo.display;
    std::string out;
    if (combo.modifiers & kModifierControl) out += "\u2303";
    if (combo.modifiers & kModifierOption) out += "\u2325";
    if (combo.modifiers & kModifierShift) out += "\u21e7";
    if (combo.modifiers & kModifierCommand) out += "\u2318";
    if (combo.key_code < kKeyLetters.size() && !kKeyLetters[combo.key_code].empty())
        out += kKeyLetters[combo.key_code];
    else
        out += fmt::format("key 0x{:02X}", combo.key_code);
    return out;
}

std::string_view button_label(BindableButton button) {
    return kButtonLabels[static_cast<std::size_t>(button) % kBindableButtonCount];
}

}  // namespace velmora::core
