/*
 * Turns one bound action into synthetic input or a request to write to the device. dispatch asks
 * three lookup tables in turn, for key chords, Dock notifications and media keys, and handles the
 * remaining kinds in a switch; the first match ends the call. DPI and SmartShift actions copy what
 * they need out of the shared DpiCycle under its lock and make the request after the lock is
 * released. The public execute_action wraps dispatch and turns whatever it throws into a log line.
 */
#include "velmora/inject/action_executor.hpp"

#include <exception>

#include "velmora/agent_core/write_requests.hpp"
#include "velmora/base/log.hpp"
#include "velmora/core/labels.hpp"

namespace velmora::inject {

namespace {

using core::ActionKind;
constexpr std::string_view kLog = "velmora_agent_core::hook_runtime";
// Only for a custom shortcut without a key code; the other lines logged here go to kLog.
constexpr std::string_view kInjectLog = "velmora_inject::inject::macos";

constexpr std::uint64_t kCommand = kFlagCommand;
constexpr std::uint64_t kCommandShift = kFlagCommand | kFlagShift;
constexpr std::uint64_t kControl = kFlagControl;
constexpr std::uint64_t kControlShift = kFlagControl | kFlagShift;
constexpr std::uint64_t kCommandControl = kFlagCommand | kFlagControl;
constexpr std::uint64_t kCommandControlShift = kFlagCommand | kFlagControl | kFlagShift;

// The built-in chords, by action (virtual key codes of an ANSI keyboard).
std::optional<KeyChord> builtin_chord(ActionKind kind) {
    // A kind that is not listed gives nullopt, and dispatch goes on to the next table. The
    // optional is needed because 0 is a real key code: SelectAll is key 0 with Command. Some pairs
    // share a key and differ only in Shift, such as Undo and Redo on key 6.
    switch (kind) {
        case ActionKind::Copy:
            return KeyChord{8, kCommand};
        case ActionKind::Paste:
            return KeyChord{9, kCommand};
        case ActionKind::Cut:
            return KeyChord{7, kCommand};
        case ActionKind::Undo:
            return KeyChord{6, kCommand};
        case ActionKind::Redo:
            return KeyChord{6, kCommandShift};
        case ActionKind::SelectAll:
            return KeyChord{0, kCommand};
        case ActionKind::Find:
            return KeyChord{3, kCommand};
        case ActionKind::Save:
            return KeyChord{1, kCommand};
        case ActionKind::BrowserBack:
            return KeyChord{33, kCommand};
        case ActionKind::BrowserForward:
            return KeyChord{30, kCommand};
        case ActionKind::NewTab:
            return KeyChord{17, kCommand};
        case ActionKind::CloseTab:
            return KeyChord{13, kCommand};
        case ActionKind::ReopenTab:
            return KeyChord{17, kCommandShift};
        case ActionKind::NextTab:
            return KeyChord{48, kControl};
        case ActionKind::PrevTab:
            return KeyChord{48, kControlShift};
        case ActionKind::ReloadPage:
            return KeyChord{15, kCommand};
        case ActionKind::LockScreen:
            return KeyChord{12, kCommandControl};
        case ActionKind::Screenshot:
            return KeyChord{20, kCommandShift};
        case ActionKind::CaptureRegion:
            return KeyChord{21, kCommandControlShift};
        default:
            return std::nullopt;
    }
}

const char* dock_notification_of(ActionKind kind) {
    // The names are string literals, so the returned pointer stays valid for good. Null means that
    // the kind is no Dock action.
    switch (kind) {
        case ActionKind::MissionControl:
            return "com.apple.expose.awake";
        case ActionKind::AppExpose:
            return "com.apple.expose.front.awake";
        case ActionKind::ShowDesktop:
            return "com.apple.showdesktop.awake";
        case ActionKind::LaunchpadShow:
            return "com.apple.launchpad.toggle";
        default:
            return nullptr;
    }
}

std::optional<std::int32_t> media_key_of(ActionKind kind) {
    // Volume up is media key 0, so callers must test whether there is a value, not whether the
    // value is non-zero.
    switch (kind) {
        case ActionKind::PlayPause:
            return 16;
        case ActionKind::NextTrack:
            return 17;
        case ActionKind::PrevTrack:
            return 18;
        case ActionKind::VolumeUp:
            return 0;
        case ActionKind::VolumeDown:
            return 1;
        case ActionKind::MuteVolume:
            return 7;
        default:
            return std::nullopt;
    }
}

std::uint64_t chord_modifiers(std::uint8_t modifiers) {
    // Translates the compact modifier bits of a stored shortcut into the system's event flags.
    // Command with Shift, for example, gives 0x100000 | 0x20000 = 0x120000. Bits that are not
    // tested here are dropped.
    std::uint64_t mask = 0;
    if (modifiers & core::kModifierCommand) mask |= kFlagCommand;
    if (modifiers & core::kModifierShift) mask |= kFlagShift;
    if (modifiers & core::kModifierControl) mask |= kFlagControl;
    if (modifiers & core::kModifierOption) mask |= kFlagOption;
    return mask;
}

// A copy of the chosen preset and the route, so nothing refers to the shared cycle once its lock
// is released.
struct DpiStep {
    std::uint32_t dpi;
    std::optional<hid::DeviceRoute> route;
};

// Advances the preset index (cycling, or to a preset number clamped to the last) under the
// write lock, and copies what the write needs.
std::optional<DpiStep> step_dpi(const agent_core::DpiCycleHandle& dpi_cycle,
                                std::optional<std::uint8_t> preset) {
    // A missing handle gives the same result as an empty preset list, and the caller treats both
    // as a press to ignore.
    if (!dpi_cycle) return std::nullopt;
    // Moving the index and reading the preset happen in one write, so two presses at once from
    // different threads each take their own step. The lambda names its return type because its
    // branches return different types.
    return dpi_cycle->write([&](agent_core::DpiCycle& cycle) -> std::optional<DpiStep> {
        // Must come before the arithmetic below: with a count of 0, count - 1 would wrap around
        // and the modulo would divide by zero.
        if (cycle.presets.empty()) return std::nullopt;
        const std::size_t count = cycle.presets.size();
        // With three presets, cycling from index 2 gives (2 + 1) % 3 = 0, and a requested preset 7
        // becomes min(7, 2) = 2. Both forms also bring an index left over from a longer list back
        // into range.
        cycle.index =
            preset ? std::min<std::size_t>(*preset, count - 1) : (cycle.index + 1) % count;
        return DpiStep{cycle.presets[cycle.index], cycle.route};
    });
}

void run_dpi_step(const core::Action& action, const agent_core::DpiCycleHandle& dpi_cycle,
                  const agent_core::TargetRouteHandle& target, std::optional<std::uint8_t> preset) {
    // The index has already moved when the write is requested, and nothing here moves it back. It
    // therefore tells which preset was last asked for, not what the device has confirmed.
    auto step = step_dpi(dpi_cycle, preset);
    if (!step) {
        VLOG_INFO(kLog, "no DPI presets configured for active device — press ignored",
                  log::field("action", core::action_label(action)));
        return;
    }
    VLOG_INFO(kLog, "DPI action → writing to device", log::field("dpi", step->dpi));
    // The route is moved out because step is not used again; the request gets a route of its own
    // to keep.
    agent_core::request_dpi_write(target, std::move(step->route), step->dpi);
}

void request_smartshift_toggle(const agent_core::DpiCycleHandle& dpi_cycle,
                               const agent_core::TargetRouteHandle& target) {
    std::optional<hid::DeviceRoute> route;
    // Only reads the cycle, as the toggle has no index to move. Without a cycle the route stays
    // empty and the request is still made with the target, unlike a DPI step, which needs presets.
    if (dpi_cycle) route = dpi_cycle->read([](const agent_core::DpiCycle& c) { return c.route; });
    VLOG_INFO(kLog, "SmartShift toggle → flipping wheel mode");
    agent_core::request_smartshift_toggle(target, std::move(route));
}

void dispatch(Injector& injector, const core::Action& action,
              const agent_core::DpiCycleHandle& dpi_cycle,
              const agent_core::TargetRouteHandle& target) {
    const ActionKind kind = action.kind;
    // The three tables share no kind, so their order does not change the result. A kind added to
    // two of them would be handled by the earlier one alone.
    if (auto chord = builtin_chord(kind)) return injector.key_chord(*chord);
    if (const char* name = dock_notification_of(kind)) return injector.dock_notification(name);
    if (auto key = media_key_of(kind)) return injector.media_key(*key);
    switch (kind) {
        case ActionKind::None:
            return;
        case ActionKind::LeftClick:
            return injector.click(0);
        case ActionKind::RightClick:
            return injector.click(1);
        case ActionKind::MiddleClick:
            return injector.click(2);
        case ActionKind::MouseBack:
            // The extra buttons 3 and 4 have a call of their own because click() posts nothing for
            // numbers above 2.
            return injector.extra_button(3);
        case ActionKind::MouseForward:
            return injector.extra_button(4);
        case ActionKind::PreviousDesktop:
            // Desktop switching uses the system's own hot keys, here by number, so it follows the
            // chord the system has for them rather than a fixed one.
            return injector.trigger_symbolic_hotkey(79);
        case ActionKind::NextDesktop:
            return injector.trigger_symbolic_hotkey(81);
        case ActionKind::CycleDpiPresets:
            // The empty braces stand for no preset number, which makes step_dpi cycle;
            // SetDpiPreset passes the number stored in the action instead.
            return run_dpi_step(action, dpi_cycle, target, {});
        case ActionKind::SetDpiPreset:
            return run_dpi_step(action, dpi_cycle, target, action.preset);
        case ActionKind::ToggleSmartShift:
            return request_smartshift_toggle(dpi_cycle, target);
        case ActionKind::ScrollUp:
            // The first argument is vertical and the second horizontal, in pixels. Up and right
            // are positive, so the four scroll actions differ only in axis and sign.
            return injector.scroll(3, 0);
        case ActionKind::ScrollDown:
            return injector.scroll(-3, 0);
        case ActionKind::HorizontalScrollLeft:
            return injector.scroll(0, -3);
        case ActionKind::HorizontalScrollRight:
            return injector.scroll(0, 3);
        case ActionKind::CustomShortcut: {
            const auto& combo = action.shortcut;
            // Key code 0 counts as no key set, so the press ends in a warning and no chord is
            // posted.
            if (combo.key_code == 0) {
                VLOG_WARN(kInjectLog, "CustomShortcut with no key code — press ignored",
                          log::field("chord", core::key_combo_label(combo)));
                return;
            }
            return injector.key_chord({combo.key_code, chord_modifiers(combo.modifiers)});
        }
        default:
            return;  // the chords, Dock notifications and media keys above
    }
}

}  // namespace

void execute_action(Injector& injector, const core::Action& action,
                    const agent_core::DpiCycleHandle& dpi_cycle,
                    const agent_core::TargetRouteHandle& target) {
    // Runs inside the event tap's callback too: nothing may escape.
    try {
        // The handlers around this call log and return, so a caller cannot tell a failed action
        // from one that worked.
        dispatch(injector, action, dpi_cycle, target);
    } catch (const std::exception& e) {
        VLOG_ERROR(kLog, "action failed", log::field("action", core::action_name(action.kind)),
                   log::field("error", e.what()));
    } catch (...) {
        // Catches what does not derive from std::exception. There is no message to read from it,
        // so only the action's name is logged.
        VLOG_ERROR(kLog, "action failed", log::field("action", core::action_name(action.kind)));
    }
}

void execute_action(const core::Action& action, const agent_core::DpiCycleHandle& dpi_cycle,
                    const agent_core::TargetRouteHandle& target) {
    // The extra first argument selects the overload above, so this is no recursion and the action
    // runs under the same handlers.
    execute_action(injector(), action, dpi_cycle, target);
}

void thumbwheel_scroll(std::int32_t lines) {
    // Wheel turns are not bound actions and skip dispatch. The count is in whole lines, not the
    // pixels of the scroll actions, and keeps its sign.
    injector().thumbwheel_scroll(lines);
}

}  // namespace velmora::inject
