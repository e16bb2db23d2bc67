/*
 * Holds the name tables of buttons, gesture directions and actions, and converts between enum
 * value, index and name through them. An enum's numeric value is its position in its table, so
 * both directions of the conversion depend on the tables following the declared order. Equality
 * and cloning of actions also live here and share one rule: a payload counts only for the kinds
 * that carry one.
 */
#include "velmora/core/bindings.hpp"

#include <array>

namespace velmora::core {
namespace {

// Entry order must match BindableButton. A surplus name fails to compile, but a forgotten one
// leaves an empty last entry and shifts the names after the gap.
constexpr std::array<std::string_view, kBindableButtonCount> kButtonNames = {
    "LeftClick",
    "RightClick",
    "MiddleClick",
    "Back",
    "Forward",
    "DpiToggle",
    "Thumbwheel",
    "ThumbwheelScrollUp",
    "ThumbwheelScrollDown",
    "GestureButton",
};

constexpr std::array<std::string_view, kGestureDirectionCount> kDirectionNames = {
    "Up", "Down", "Left", "Right", "Click",
};

// Same order as ActionKind: "None" is 0, "SetDpiPreset" 38 and "CustomShortcut" 44. Insert a name
// here and an enumerator there at the same place.
constexpr std::array<std::string_view, kActionKindCount> kActionNames = {
    "None",
    "LeftClick",
    "RightClick",
    "MiddleClick",
    "MouseBack",
    "MouseForward",
    "Copy",
    "Paste",
    "Cut",
    "Undo",
    "Redo",
    "SelectAll",
    "Find",
    "Save",
    "BrowserBack",
    "BrowserForward",
    "NewTab",
    "CloseTab",
    "ReopenTab",
    "NextTab",
    "PrevTab",
    "ReloadPage",
    "MissionControl",
    "AppExpose",
    "PreviousDesktop",
    "NextDesktop",
    "ShowDesktop",
    "LaunchpadShow",
    "LockScreen",
    "Screenshot",
    "CaptureRegion",
    "PlayPause",
    "NextTrack",
    "PrevTrack",
    "VolumeUp",
    "VolumeDown",
    "MuteVolume",
    "CycleDpiPresets",
    "SetDpiPreset",
    "ToggleSmartShift",
    "ScrollUp",
    "ScrollDown",
    "HorizontalScrollLeft",
    "HorizontalScrollRight",
    "CustomShortcut",
};

// Scans from the front and turns the matching position into the enum value, so "Back" at position
// 3 becomes BindableButton::Back. The comparison is case-sensitive.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

bool Action::operator==(const Action& other) const {
    if (kind != other.kind) return false;
    if (kind == ActionKind::SetDpiPreset) return preset == other.preset;
    if (kind == ActionKind::CustomShortcut) return shortcut == other.shortcut;
    return true;
}

Action clone_action(const Action& action) {
    // Starting from a default action drops any stray payload of the other kinds; the copy still
    // equals its source because operator== ignores those payloads too.
    Action copy;
    copy.kind = action.kind;
    if (action.kind == ActionKind::SetDpiPreset) copy.preset = action.preset;
    if (action.kind == ActionKind::CustomShortcut) copy.shortcut = action.shortcut;
    return copy;
}

std::string_view button_name(BindableButton button) {
    // The remainder keeps the array access in range for a value cast from outside the enum: 12 %
    // 10 reads entry 2, "MiddleClick".
    return kButtonNames[static_cast<std::size_t>(button) % kBindableButtonCount];
}
std::string_view direction_name(GestureDirection direction) {
    return kDirectionNames[static_cast<std::size_t>(direction) % kGestureDirectionCount];
}
std::string_view action_name(ActionKind kind) {
    return kActionNames[static_cast<std::size_t>(kind) % kActionKindCount];
}

std::span<const std::string_view> button_names() {
    // The span points into a table with static storage, so callers may keep it for the life of the
    // program.
    return kButtonNames;
}
std::span<const std::string_view> direction_names() {
    return kDirectionNames;
}
std::span<const std::string_view> action_names() {
    return kActionNames;
}

std::optional<BindableButton> button_from_name(std::string_view name) {
    return lookup<BindableButton>(kButtonNames, name);
}
std::optional<GestureDirection> direction_from_name(std::string_view name) {
    return lookup<GestureDirection>(kDirectionNames, name);
}
std::optional<ActionKind> action_kind_from_name(std::string_view name) {
    return lookup<ActionKind>(kActionNames, name);
}

std::optional<BindableButton> button_from_index(std::uint8_t index) {
    // Unlike the name functions, an index past the end is refused rather than wrapped: 9 gives
    // GestureButton, 10 gives none.
    if (index >= kBindableButtonCount) return std::nullopt;
    return static_cast<BindableButton>(index);
}
std::optional<GestureDirection> direction_from_index(std::uint8_t index) {
    if (index >= kGestureDirectionCount) return std::nullopt;
    return static_cast<GestureDirection>(index);
}

bool action_has_payload(ActionKind kind) {
    // These are the same two kinds whose payload operator== compares and clone_action copies; a
    // new kind with a payload has to be added in all three places.
    return kind == ActionKind::SetDpiPreset || kind == ActionKind::CustomShortcut;
}

}  // namespace velmora::core
