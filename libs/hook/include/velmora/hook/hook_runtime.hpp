#pragma once
// The hook runtime: installs the OS mouse hook once Accessibility trust is granted and maps
// the hooked events to the active device's bindings. Ordinary buttons run their bound
// action on the press and are swallowed on press and release (identity bindings pass); a
// middle, back or forward button that owns gestures is held: a swipe during the hold runs
// the direction's action, a release without a swipe runs the click action. Events are
// recorded for the event monitor while a settings client polls it.

#include <array>
#include <optional>

#include "velmora/agent_core/event_monitor.hpp"
#include "velmora/agent_core/handles.hpp"
#include "velmora/hid/gesture.hpp"
#include "velmora/hook/event_tap.hpp"
#include "velmora/inject/synthetic_events.hpp"

namespace velmora::hook {

// The owner's Click binding, else the owner's default action.
core::Action gesture_click_action(
    const std::map<core::BindableButton, agent_core::GestureMap>& gestures,
    core::BindableButton owner);

// The handler's state: the shared handles, the hold of a gesture owner and, per button,
// whether its press was swallowed (its release goes the same way, whatever the maps say by
// then). Used on the hook thread only.
class HookRuntime {
  public:
    HookRuntime(agent_core::HookMapsHandle hook_maps, agent_core::DpiCycleHandle dpi_cycle,
                agent_core::TargetRouteHandle target, agent_core::EventMonitorHandle monitor,
                inject::Injector& injector = inject::injector());

    // True swallows the OS event. Never throws.
    bool handle_hook_event(const HookEvent& event);
    // The same with the time the event happened (tests and benchmarks).
    bool handle_hook_event(const HookEvent& event, hid::MonotonicInstant now);

  private:
    bool dispatch(const HookEvent& event, hid::MonotonicInstant now);
    bool on_motion(const HookMotion& motion, hid::MonotonicInstant now);
    bool on_button(const HookButton& button, hid::MonotonicInstant now);
    bool plain_button(const HookButton& button);
    void execute(const core::Action& action);

    agent_core::HookMapsHandle hook_maps_;
    agent_core::DpiCycleHandle dpi_cycle_;
    agent_core::TargetRouteHandle target_;
    agent_core::EventMonitorHandle monitor_;
    inject::Injector& injector_;

    std::optional<std::uint8_t> held_;  // the gesture owner being held
    hid::SwipeState swipe_;
    // Per OS button: whether its last press was swallowed (none: no press seen).
    std::array<std::optional<bool>, 5> press_swallowed_{};
};

struct HookRuntimeOptions {
    TapOptions tap;
    inject::Injector* injector = nullptr;  // null: inject::injector()
};

// Installs the hook when trusted; none (logged) when trust is missing or installing fails.
// Blocks until the hook thread is ready or has ended.
std::optional<HookHandle> start_hook_runtime(agent_core::HookMapsHandle hook_maps,
                                             agent_core::DpiCycleHandle dpi_cycle,
                                             agent_core::TargetRouteHandle target,
                                             agent_core::EventMonitorHandle monitor,
                                             HookRuntimeOptions options);

}  // namespace velmora::hook
