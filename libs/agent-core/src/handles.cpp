/*
 * Supplies the built-in action for each button and gesture direction, and builds complete default
 * maps from them. The map builders walk the enum values by index and ask the single-value
 * functions for each action. Binding resolution starts from these maps and lays the user's choices
 * on top, so a change here reaches every button or direction the user has not set.
 */
#include "velmora/agent_core/handles.hpp"

namespace velmora::agent_core {

using core::Action;
using core::ActionKind;
using core::BindableButton;
using core::GestureDirection;

Action default_button_action(BindableButton button) {
    switch (button) {
        case BindableButton::LeftClick:
            return Action::of(ActionKind::LeftClick);
        case BindableButton::RightClick:
            return Action::of(ActionKind::RightClick);
        case BindableButton::MiddleClick:
            return Action::of(ActionKind::MiddleClick);
        case BindableButton::Back:
            return Action::of(ActionKind::BrowserBack);
        case BindableButton::Forward:
            return Action::of(ActionKind::BrowserForward);
        case BindableButton::DpiToggle:
            return Action::of(ActionKind::CycleDpiPresets);
        case BindableButton::Thumbwheel:
            return Action::of(ActionKind::AppExpose);
        case BindableButton::ThumbwheelScrollUp:
            return Action::of(ActionKind::HorizontalScrollRight);
        case BindableButton::ThumbwheelScrollDown:
            return Action::of(ActionKind::HorizontalScrollLeft);
        case BindableButton::GestureButton:
            return Action::of(ActionKind::MissionControl);
    }
    // The switch has no default label, which lets the compiler warn about an unhandled enumerator;
    // this line catches values outside the enum.
    return Action::of(ActionKind::None);
}

Action default_gesture_action(GestureDirection direction) {
    switch (direction) {
        case GestureDirection::Up:
            return Action::of(ActionKind::MissionControl);
        case GestureDirection::Down:
            return Action::of(ActionKind::ShowDesktop);
        case GestureDirection::Left:
            return Action::of(ActionKind::PrevTab);
        case GestureDirection::Right:
            return Action::of(ActionKind::NextTab);
        case GestureDirection::Click:
            return Action::of(ActionKind::AppExpose);
    }
    return Action::of(ActionKind::None);
}

std::map<BindableButton, Action> default_button_actions() {
    std::map<BindableButton, Action> out;
    // The cast relies on the enumerators running from 0 to kBindableButtonCount - 1 without gaps.
    // A new button needs both a higher count and a case above, or it is left out of the map or
    // gets None.
    for (std::size_t i = 0; i < core::kBindableButtonCount; ++i) {
        auto button = static_cast<BindableButton>(i);
        out.emplace(button, default_button_action(button));
    }
    return out;
}

GestureMap default_gesture_actions() {
    GestureMap out;
    // The same contiguous numbering is assumed for directions, with kGestureDirectionCount as the
    // bound.
    for (std::size_t i = 0; i < core::kGestureDirectionCount; ++i) {
        auto direction = static_cast<GestureDirection>(i);
        out.emplace(direction, default_gesture_action(direction));
    }
    return out;
}

}  // namespace velmora::agent_core
