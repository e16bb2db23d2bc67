/*
 * Carries out the bound action for each capture event. handle() sorts events by kind; a gesture or
 * button is looked up in the shared maps and run at once, while a thumb-wheel turn first goes
 * through an accumulator that decides when enough movement has gathered. Bindings are read afresh
 * for each event, so a changed binding counts from the next one. The free function at the end
 * reads the same shared handles to decide whether a capture session is wanted and which controls
 * it takes over.
 */
#include "capture_events.hpp"

#include <cstdlib>

#include "velmora/base/log.hpp"
#include "velmora/core/labels.hpp"

namespace velmora::agent_core::detail {

namespace {

constexpr std::string_view kTarget = "velmora_agent_core::watchers::gesture";

using core::BindableButton;

log::Field button_field(std::uint8_t button) {
    // The range check comes before the cast: a number past the named buttons is logged as it came
    // instead of being looked up by name.
    if (button >= core::kBindableButtonCount) return log::field("button", button);
    return log::field("button", core::button_name(static_cast<BindableButton>(button)));
}

log::Field direction_field(std::uint8_t direction) {
    if (direction >= core::kGestureDirectionCount) return log::field("direction", direction);
    return log::field("direction",
                      core::direction_name(static_cast<core::GestureDirection>(direction)));
}

std::optional<core::Action> bound_button(const HookMapsHandle& maps, BindableButton button) {
    return maps->read([button](const HookMaps& m) -> std::optional<core::Action> {
        auto it = m.buttons.find(button);
        if (it == m.buttons.end()) return std::nullopt;
        // Cloned inside the read, so the caller gets an action of its own and holds nothing that
        // points into the shared map.
        return core::clone_action(it->second);
    });
}

}  // namespace

CaptureEventHandler::CaptureEventHandler(OrchestratorHandles handles, CaptureActions actions,
                                         hid::CaptureClock clock)
    : handles_(std::move(handles)), actions_(std::move(actions)), clock_(std::move(clock)) {
    // rotation() calls the clock without checking it, so an empty one is replaced here once.
    if (!clock_) clock_ = [] { return hid::MonotonicClock::now(); };
}

void CaptureEventHandler::handle(hid::CaptureEvent event) {
    switch (hid::capture_event_kind(event)) {
        case hid::kCaptureGesture:
            return gesture(hid::capture_event_value(event));
        case hid::kCaptureButton:
            return button(hid::capture_event_value(event));
        case hid::kCaptureRotation:
            return rotation(hid::capture_event_rotation(event));
        default:
            return;  // no other kind is sent
    }
}

void CaptureEventHandler::gesture(std::uint8_t direction) {
    std::optional<core::Action> action;
    // An unknown direction leaves the action empty and so ends in the same ignored branch as an
    // unbound one.
    if (direction < core::kGestureDirectionCount) {
        const auto dir = static_cast<core::GestureDirection>(direction);
        action = handles_.gesture_bindings->read(
            [dir](const GestureMap& m) -> std::optional<core::Action> {
                auto it = m.find(dir);
                if (it == m.end()) return std::nullopt;
                return core::clone_action(it->second);
            });
    }
    if (!action) {
        VLOG_DEBUG(kTarget, "gesture with no binding — ignored", direction_field(direction));
        return;
    }
    VLOG_DEBUG(kTarget, "gesture → action", direction_field(direction),
               log::field("action", core::action_label(*action)));
    if (actions_.execute) actions_.execute(*action);
}

void CaptureEventHandler::button(std::uint8_t button) {
    std::optional<core::Action> action;
    if (button < core::kBindableButtonCount)
        action = bound_button(handles_.hook_maps, static_cast<BindableButton>(button));
    // Unlike a thumb-wheel turn, a button without a binding gets no default action.
    if (!action) {
        VLOG_DEBUG(kTarget, "HID++ button with no binding — ignored", button_field(button));
        return;
    }
    VLOG_DEBUG(kTarget, "HID++ button → action", button_field(button),
               log::field("action", core::action_label(*action)));
    if (actions_.execute) actions_.execute(*action);
}

void CaptureEventHandler::rotation(std::int16_t amount) {
    // Widened before abs(): -32768 has no positive counterpart in 16 bits, but becomes 32768 units
    // here.
    const auto units = static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(amount)));
    const bool up = amount >= 0;
    const auto which =
        up ? BindableButton::ThumbwheelScrollUp : BindableButton::ThumbwheelScrollDown;
    // Each direction gathers in its own accumulator, so a turn back adds nothing to what the other
    // way has gathered.
    auto& acc = up ? up_ : down_;
    auto action = bound_button(handles_.hook_maps, which);
    if (!action) action = default_button_action(which);
    const std::int32_t sensitivity = handles_.thumbwheel_sensitivity->load();

    switch (action->kind) {
        case core::ActionKind::HorizontalScrollLeft:
        case core::ActionKind::HorizontalScrollRight: {
            // The bound action picks the sign, not the turn: with HorizontalScrollLeft bound to
            // the upward turn, 2 whole lines go out as -2.
            const std::int32_t lines = accumulate_line_scroll(acc, sensitivity, units);
            if (lines == 0) return;
            if (actions_.thumbwheel_scroll)
                actions_.thumbwheel_scroll(
                    action->kind == core::ActionKind::HorizontalScrollRight ? lines : -lines);
            return;
        }
        // Returns before the accumulator is touched, so these turns leave no movement behind for a
        // later binding.
        case core::ActionKind::None:
            return;
        default:
            // Other actions fire only when the accumulator says so, which depends on the time as
            // well as the units; until then the turn is only counted.
            if (!accumulate_counted_fire(acc, sensitivity, units, clock_())) return;
            VLOG_DEBUG(kTarget, "thumb wheel → action",
                       button_field(static_cast<std::uint8_t>(which)),
                       log::field("action", core::action_label(*action)));
            if (actions_.execute) actions_.execute(*action);
            return;
    }
}

std::optional<CaptureKey> desired_capture(const OrchestratorHandles& handles) {
    if (handles.receiver_lease->in_use()) return std::nullopt;
    auto route = handles.dpi_cycle->read([](const DpiCycle& c) { return c.route; });
    if (!route) return std::nullopt;
    const std::int32_t sensitivity = handles.thumbwheel_sensitivity->load();
    const bool gesture =
        !handles.gesture_bindings->read([](const GestureMap& m) { return m.empty(); });
    // The wheel is taken over only when that changes something: with the default sensitivity and
    // all three wheel bindings unset or equal to their defaults, the flag stays false.
    bool thumbwheel = sensitivity != kDefaultThumbwheelSensitivity;
    if (!thumbwheel) {
        thumbwheel = handles.hook_maps->read([](const HookMaps& m) {
            for (auto button : {BindableButton::Thumbwheel, BindableButton::ThumbwheelScrollUp,
                                BindableButton::ThumbwheelScrollDown}) {
                auto it = m.buttons.find(button);
                if (it != m.buttons.end() && !(it->second == default_button_action(button)))
                    return true;
            }
            return false;
        });
    }
    return CaptureKey{std::move(*route), thumbwheel, gesture};
}

}  // namespace velmora::agent_core::detail
