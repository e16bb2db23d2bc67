/*
 * Decides for each mouse event whether it is swallowed (true) or reaches the applications (false),
 * and executes the action bound to it. handle_hook_event() records the event for the monitor, then
 * dispatch() sends motion to on_motion() and buttons to on_button(), which leaves what is no
 * gesture to plain_button(). A gesture spans several events: the press sets held_ and starts
 * swipe_, motion may fire a swipe, and the release fires the click only if no swipe was decided.
 * start_hook_runtime() wraps the runtime in the handler that the hook thread calls.
 */
#include "velmora/hook/hook_runtime.hpp"

#include "velmora/base/log.hpp"
#include "velmora/core/labels.hpp"
#include "velmora/inject/action_executor.hpp"

namespace velmora::hook {

namespace {

using core::BindableButton;
constexpr std::string_view kLog = "velmora_agent_core::hook_runtime";

// Buttons 0 and 1 can't start a gesture, even if the gesture map names them.
bool is_gesture_capable(std::uint8_t button) {
    return button >= 2 && button <= 4;
}

// The cast relies on BindableButton using the system's button numbers. on_button() drops numbers
// beyond press_swallowed_ before they get here.
BindableButton bindable(std::uint8_t os_button) {
    return static_cast<BindableButton>(os_button);
}

// Buttons 0 to 4 bound to their own action reach the applications untouched.
bool is_identity(std::uint8_t os_button, const core::Action& action) {
    // The index is the button number. Button 3 bound to MouseBack is an identity and passes, while
    // button 3 bound to MouseForward is swallowed and executed.
    static constexpr core::ActionKind kIdentity[] = {
        core::ActionKind::LeftClick, core::ActionKind::RightClick, core::ActionKind::MiddleClick,
        core::ActionKind::MouseBack, core::ActionKind::MouseForward};
    return os_button < std::size(kIdentity) && action.kind == kIdentity[os_button];
}

std::string_view label(std::uint8_t os_button) {
    return core::button_label(bindable(os_button));
}

// Motion matches no branch and is left out of the monitor.
void record_for_monitor(agent_core::EventMonitor& monitor, const HookEvent& event) {
    if (!monitor.enabled()) return;
    if (const auto* b = std::get_if<HookButton>(&event))
        agent_core::record_monitor_button(monitor, b->button, b->pressed);
    else if (const auto* s = std::get_if<HookScroll>(&event))
        agent_core::record_monitor_scroll(monitor, s->dx, s->dy);
    else if (std::holds_alternative<HookTapDisabled>(event))
        agent_core::record_monitor_tap_disabled(monitor);
}

}  // namespace

// Takes the owner's Click entry, or the button's default action if the owner or the entry is
// missing. The result is a copy, so it stays usable after the maps change.
core::Action gesture_click_action(
    const std::map<core::BindableButton, agent_core::GestureMap>& gestures,
    core::BindableButton owner) {
    if (auto it = gestures.find(owner); it != gestures.end())
        if (auto click = it->second.find(core::GestureDirection::Click); click != it->second.end())
            return core::clone_action(click->second);
    return agent_core::default_button_action(owner);
}

HookRuntime::HookRuntime(agent_core::HookMapsHandle hook_maps, agent_core::DpiCycleHandle dpi_cycle,
                         agent_core::TargetRouteHandle target,
                         agent_core::EventMonitorHandle monitor, inject::Injector& injector)
    : hook_maps_(std::move(hook_maps)),
      dpi_cycle_(std::move(dpi_cycle)),
      target_(std::move(target)),
      monitor_(std::move(monitor)),
      injector_(injector) {
    // A null handle becomes empty maps, so the reads further down need no null check.
    if (!hook_maps_) hook_maps_ = std::make_shared<agent_core::Shared<agent_core::HookMaps>>();
}

// Stamps the event with the current time. The other overload takes the time from its caller, which
// lets swipe timing be scripted.
bool HookRuntime::handle_hook_event(const HookEvent& event) {
    return handle_hook_event(event, hid::MonotonicClock::now());
}

bool HookRuntime::handle_hook_event(const HookEvent& event, hid::MonotonicInstant now) {
    // Called inside the tap's callback: a failure lets the event pass.
    try {
        // Recorded before dispatch, so the monitor also sees events that are then swallowed.
        if (monitor_) record_for_monitor(*monitor_, event);
        return dispatch(event, now);
    } catch (const std::exception& e) {
        VLOG_ERROR(kLog, "hook event handling failed — event passed",
                   log::field("error", e.what()));
    } catch (...) {
        VLOG_ERROR(kLog, "hook event handling failed — event passed");
    }
    return false;
}

bool HookRuntime::dispatch(const HookEvent& event, hid::MonotonicInstant now) {
    if (const auto* motion = std::get_if<HookMotion>(&event)) return on_motion(*motion, now);
    if (const auto* button = std::get_if<HookButton>(&event)) return on_button(*button, now);
    if (std::holds_alternative<HookTapDisabled>(event)) {
        // The release may have been missed while the tap was off, and a hold left standing would
        // turn later motion into swipes. press_swallowed_ is kept, so a release that does arrive
        // is still swallowed, but fires no click.
        held_.reset();
        swipe_.end_press();
    }
    return false;  // scroll and the tap-disabled notice always pass
}

bool HookRuntime::on_motion(const HookMotion& motion, hid::MonotonicInstant now) {
    if (!held_) return false;
    // Motion counts only while a gesture button is held, and nothing fires until the classifier
    // names a direction.
    const auto direction = hid::classify_swipe(swipe_, motion.dx, motion.dy, now);
    if (!direction) return false;
    const auto owner = bindable(*held_);
    // The cast needs both direction enums to number their directions alike.
    const auto dir = static_cast<core::GestureDirection>(*direction);
    // A direction without an entry falls back to the owner's click action, then to the button's
    // default. The action is copied out, so it is executed after the read has ended.
    auto action = hook_maps_->read([&](const agent_core::HookMaps& maps) {
        if (auto it = maps.gestures.find(owner); it != maps.gestures.end())
            if (auto bound = it->second.find(dir); bound != it->second.end())
                return core::clone_action(bound->second);
        return gesture_click_action(maps.gestures, owner);
    });
    VLOG_INFO(kLog, "gesture swipe → executing bound action", log::field("button", label(*held_)),
              log::field("dir", core::direction_name(dir)),
              log::field("action", core::action_label(action)));
    execute(action);
    return false;  // motion always reaches the applications, also the motion of a swipe
}

bool HookRuntime::on_button(const HookButton& button, hid::MonotonicInstant now) {
    const std::uint8_t b = button.button;
    // Keeps the indexing of press_swallowed_ in range; higher buttons pass.
    if (b >= press_swallowed_.size()) return false;
    if (is_gesture_capable(b) && button.pressed) {
        // Ownership is looked up only at the press. The release goes by held_, so a map change
        // during the hold can't leave the gesture open.
        const bool owner = hook_maps_->read(
            [&](const agent_core::HookMaps& maps) { return maps.gestures.contains(bindable(b)); });
        if (owner) {
            // A second gesture press takes over the hold. With 3 held and 4 pressed, held_ becomes
            // 4; the release of 3 then goes to plain_button(), which swallows it without a click.
            held_ = b;
            swipe_.start_press(now);
            press_swallowed_[b] = true;
            return true;
        }
    } else if (is_gesture_capable(b) && !button.pressed && held_ == b) {
        held_.reset();
        // Read before end_press() ends the press this depends on. A decided swipe has already had
        // its action, so the release must not add a click.
        const bool decided = swipe_.decided || !swipe_.pressed();
        swipe_.end_press();
        // Cleared here because this path bypasses plain_button(), which would otherwise find the
        // old entry at a later release.
        press_swallowed_[b].reset();
        // The applications never saw the press, so they must not see its release either.
        if (decided) return true;
        auto action = hook_maps_->read([&](const agent_core::HookMaps& maps) {
            return gesture_click_action(maps.gestures, bindable(b));
        });
        VLOG_INFO(kLog, "gesture click → executing bound action", log::field("button", label(b)),
                  log::field("action", core::action_label(action)));
        execute(action);
        return true;
    }
    return plain_button(button);
}

// Handles buttons outside a gesture: the press decides from the maps and stores its verdict, and
// the release repeats that verdict.
bool HookRuntime::plain_button(const HookButton& button) {
    const std::uint8_t b = button.button;
    if (!button.pressed) {
        // The release follows its press, whatever the maps say by now.
        if (auto swallowed = press_swallowed_[b]) {
            // Used up, so one press answers for one release.
            press_swallowed_[b].reset();
            return *swallowed;
        }
    }
    auto action =
        hook_maps_->read([&](const agent_core::HookMaps& maps) -> std::optional<core::Action> {
            auto it = maps.buttons.find(bindable(b));
            if (it == maps.buttons.end()) return std::nullopt;
            return core::clone_action(it->second);
        });
    // An unbound button or an identity passes, and other bindings are swallowed. A release with no
    // stored press also gets here; it is judged by the current maps but executes nothing.
    const bool swallow = action && !is_identity(b, *action);
    if (button.pressed) {
        // Stored for false as well, so the release of a passed press still passes if the button is
        // bound to something else meanwhile.
        press_swallowed_[b] = swallow;
        if (swallow) {
            VLOG_INFO(kLog, "button → executing bound action", log::field("button", label(b)),
                      log::field("action", core::action_label(*action)));
            execute(*action);
        }
    }
    return swallow;
}

void HookRuntime::execute(const core::Action& action) {
    inject::execute_action(injector_, action, dpi_cycle_, target_);
}

// Returns nullopt both without permission and when the tap can't be installed; the log tells the
// two apart.
std::optional<HookHandle> start_hook_runtime(agent_core::HookMapsHandle hook_maps,
                                             agent_core::DpiCycleHandle dpi_cycle,
                                             agent_core::TargetRouteHandle target,
                                             agent_core::EventMonitorHandle monitor,
                                             HookRuntimeOptions options) {
    // An empty trusted function counts as permission not granted, so no hook is started.
    const auto trusted = [&] { return options.tap.trusted && options.tap.trusted(); };
    if (!trusted()) {
        VLOG_WARN(kLog,
                  "Accessibility not granted — events will not be captured. Open System Settings "
                  "→ Privacy & Security → Accessibility.");
        return std::nullopt;
    }
    inject::Injector& injector = options.injector ? *options.injector : inject::injector();
    // The handler holds a shared pointer, which keeps the runtime alive as long as the hook thread
    // can call it.
    auto runtime = std::make_shared<HookRuntime>(std::move(hook_maps), std::move(dpi_cycle),
                                                 std::move(target), std::move(monitor), injector);
    HookHandler handler = [runtime](const HookEvent& event) {
        return runtime->handle_hook_event(event);
    };
    // Permission may have gone since the first check, so it is asked again just before the
    // install. Running both steps in one lambda brings their failures to a single place.
    auto installed = [&]() -> std::expected<HookHandle, HookError> {
        if (!trusted()) return std::unexpected(HookError::accessibility_denied());
        return HookStarter::start(std::move(handler), options.tap);
    }();
    if (!installed) {
        VLOG_WARN(kLog, "could not install OS mouse hook — events will not be captured",
                  log::field("error", installed.error().display()));
        return std::nullopt;
    }
    VLOG_INFO(kLog, "OS mouse hook installed");
    return std::move(*installed);
}

}  // namespace velmora::hook
