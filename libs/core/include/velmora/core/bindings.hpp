#pragma once
// The vocabulary of bindings: bindable buttons, gesture directions, actions, key chords,
// per-button bindings and the gesture owner. Variant indices are fixed: the hook handler,
// capture events and the action executor index by them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::core {

// Indices 0 to 4 equal the OS mouse-button numbers.
enum class BindableButton : std::uint8_t {
    LeftClick,
    RightClick,
    MiddleClick,
    Back,
    Forward,
    DpiToggle,
    Thumbwheel,
    ThumbwheelScrollUp,
    ThumbwheelScrollDown,
    GestureButton,
};
inline constexpr std::size_t kBindableButtonCount = 10;

enum class GestureDirection : std::uint8_t { Up, Down, Left, Right, Click };
inline constexpr std::size_t kGestureDirectionCount = 5;

enum class ActionKind : std::uint8_t {
    None,
    LeftClick,
    RightClick,
    MiddleClick,
    MouseBack,
    MouseForward,
    Copy,
    Paste,
    Cut,
    Undo,
    Redo,
    SelectAll,
    Find,
    Save,
    BrowserBack,
    BrowserForward,
    NewTab,
    CloseTab,
    ReopenTab,
    NextTab,
    PrevTab,
    ReloadPage,
    MissionControl,
    AppExpose,
    PreviousDesktop,
    NextDesktop,
    ShowDesktop,
    LaunchpadShow,
    LockScreen,
    Screenshot,
    CaptureRegion,
    PlayPause,
    NextTrack,
    PrevTrack,
    VolumeUp,
    VolumeDown,
    MuteVolume,
    CycleDpiPresets,
    SetDpiPreset,  // payload: preset index
    ToggleSmartShift,
    ScrollUp,
    ScrollDown,
    HorizontalScrollLeft,
    HorizontalScrollRight,
    CustomShortcut,  // payload: KeyCombo
};
inline constexpr std::size_t kActionKindCount = 45;

// Bits of KeyCombo::modifiers; bits 4 to 7 are kept as read and mean nothing.
inline constexpr std::uint8_t kModifierCommand = 1u << 0;
inline constexpr std::uint8_t kModifierShift = 1u << 1;
inline constexpr std::uint8_t kModifierControl = 1u << 2;
inline constexpr std::uint8_t kModifierOption = 1u << 3;

struct KeyCombo {
    std::uint8_t modifiers = 0;
    // macOS virtual key code; the executor treats 0 as no key.
    std::uint16_t key_code = 0;
    // Ready-made label for the chord, used when not empty.
    std::string display;

    bool operator==(const KeyCombo&) const = default;
};

// A tagged action: `preset` is meaningful only for SetDpiPreset, `shortcut` only for
// CustomShortcut; equality ignores the payload of other kinds.
struct Action {
    ActionKind kind = ActionKind::None;
    std::uint8_t preset = 0;
    KeyCombo shortcut;

    static Action of(ActionKind kind) { return Action{kind, 0, {}}; }
    static Action set_dpi_preset(std::uint8_t index) {
        return Action{ActionKind::SetDpiPreset, index, {}};
    }
    static Action custom_shortcut(KeyCombo combo) {
        return Action{ActionKind::CustomShortcut, 0, std::move(combo)};
    }
    std::uint8_t index() const { return static_cast<std::uint8_t>(kind); }

    bool operator==(const Action& other) const;
};

// An independent deep copy (the shortcut's display text included).
Action clone_action(const Action& action);

using GestureActions = std::map<GestureDirection, Action>;

// One action, or a table of gesture directions to actions.
struct Binding {
    std::variant<Action, GestureActions> shape;

    static Binding single(Action action) { return Binding{std::move(action)}; }
    static Binding gestures(GestureActions table) { return Binding{std::move(table)}; }
    const Action* as_single() const { return std::get_if<Action>(&shape); }
    const GestureActions* as_gestures() const { return std::get_if<GestureActions>(&shape); }

    bool operator==(const Binding&) const = default;
};

// A device's gesture owner when one is set: a button, or Off.
class GestureOwner {
  public:
    static constexpr GestureOwner off() { return GestureOwner(std::nullopt); }
    static constexpr GestureOwner of(BindableButton button) { return GestureOwner(button); }
    constexpr bool is_off() const { return !button_.has_value(); }
    constexpr std::optional<BindableButton> button() const { return button_; }

    bool operator==(const GestureOwner&) const = default;

  private:
    constexpr explicit GestureOwner(std::optional<BindableButton> button) : button_(button) {}
    std::optional<BindableButton> button_;
};

// Configuration names, by index; the name form of buttons and directions in log fields.
std::string_view button_name(BindableButton button);
std::string_view direction_name(GestureDirection direction);
std::string_view action_name(ActionKind kind);
std::span<const std::string_view> button_names();
std::span<const std::string_view> direction_names();
std::span<const std::string_view> action_names();

// Byte-exact lookups; none for a name outside the table.
std::optional<BindableButton> button_from_name(std::string_view name);
std::optional<GestureDirection> direction_from_name(std::string_view name);
std::optional<ActionKind> action_kind_from_name(std::string_view name);

// From an index (a capture-event byte, an OS button number); none when out of range.
std::optional<BindableButton> button_from_index(std::uint8_t index);
std::optional<GestureDirection> direction_from_index(std::uint8_t index);

// True for SetDpiPreset and CustomShortcut.
bool action_has_payload(ActionKind kind);

}  // namespace velmora::core
