/*
 * Turns a device's stored settings into the lookup tables for button presses and gestures.
 * effective_bindings lays the front app's overrides over the device's own bindings, and
 * effective_gesture_owner picks the one button that may carry a swipe table. The button resolver
 * and the hook gesture resolver combine these, while the gesture button's own map ignores the app.
 * Actions are copied into the results, so a table stays valid after the settings change, and no
 * state is kept between calls.
 */
#include "velmora/agent_core/binding_resolution.hpp"

namespace velmora::agent_core {

using core::BindableButton;
using core::Binding;

namespace {

// The pointer aims into `devices`, so it holds only while that map keeps the entry. No key and an
// unknown key both give null.
const core::DeviceConfig* find_entry(const DeviceSettings& devices,
                                     std::optional<std::string_view> key) {
    if (!key) return nullptr;
    auto it = devices.find(std::string(*key));
    return it == devices.end() ? nullptr : &it->second;
}

bool is_hook_owner(BindableButton button) {
    return button == BindableButton::MiddleClick || button == BindableButton::Back ||
           button == BindableButton::Forward;
}

}  // namespace

// An override replaces the whole binding, not just its click. If Back carries a gesture table and
// the app overrides Back, the result holds a single action for Back and resolve_gesture_bindings
// then finds no table to return.
std::map<BindableButton, Binding> effective_bindings(const DeviceSettings& devices,
                                                     std::optional<std::string_view> key,
                                                     std::optional<std::string_view> app) {
    const auto* entry = find_entry(devices, key);
    if (!entry) return {};
    auto bindings = entry->bindings;
    if (app) {
        auto per_app = entry->per_app_bindings.find(std::string(*app));
        if (per_app != entry->per_app_bindings.end()) {
            for (const auto& [button, action] : per_app->second)
                bindings.insert_or_assign(button, Binding::single(core::clone_action(action)));
        }
    }
    return bindings;
}

// A stored owner settles the matter. Otherwise the first other button in map order with a gesture
// table wins, and the gesture button owns gestures when it is unbound or has a table itself. App
// overrides play no part here.
std::optional<BindableButton> effective_gesture_owner(const DeviceSettings& devices,
                                                      std::optional<std::string_view> key) {
    const auto* entry = find_entry(devices, key);
    if (!entry) return BindableButton::GestureButton;
    if (entry->gesture_owner) return entry->gesture_owner->button();
    for (const auto& [button, binding] : entry->bindings) {
        if (button != BindableButton::GestureButton && binding.as_gestures()) return button;
    }
    auto gesture = entry->bindings.find(BindableButton::GestureButton);
    if (gesture == entry->bindings.end() || gesture->second.as_gestures())
        return BindableButton::GestureButton;
    return std::nullopt;
}

std::map<BindableButton, core::Action> resolve_button_bindings(
    const DeviceSettings& devices, std::optional<std::string_view> key,
    std::optional<std::string_view> app) {
    auto buttons = default_button_actions();
    for (const auto& [button, binding] : effective_bindings(devices, key, app)) {
        if (const auto* action = binding.as_single()) {
            buttons[button] = core::clone_action(*action);
        } else if (const auto* table = binding.as_gestures()) {
            // A plain press of a gesture-bound button runs the table's Click entry; without one,
            // the default action filled in above stays.
            auto click = table->find(core::GestureDirection::Click);
            if (click != table->end()) buttons[button] = core::clone_action(click->second);
        }
    }
    return buttons;
}

std::map<BindableButton, GestureMap> resolve_gesture_bindings(const DeviceSettings& devices,
                                                              std::optional<std::string_view> key,
                                                              std::optional<std::string_view> app) {
    if (!key) return {};
    auto owner = effective_gesture_owner(devices, key);
    if (!owner || !is_hook_owner(*owner)) return {};
    auto bindings = effective_bindings(devices, key, app);
    auto it = bindings.find(*owner);
    if (it == bindings.end()) return {};
    const auto* table = it->second.as_gestures();
    if (!table) return {};
    GestureMap copy;
    for (const auto& [direction, action] : *table)
        copy.emplace(direction, core::clone_action(action));
    return {{*owner, std::move(copy)}};
}

GestureMap resolve_gesture_button_map(const DeviceSettings& devices,
                                      std::optional<std::string_view> key) {
    // An absent owner also compares unequal to GestureButton, so it gives the empty map too.
    if (!key || effective_gesture_owner(devices, key) != BindableButton::GestureButton) return {};
    // Starting from the defaults lets a partial table work: one that sets only Up leaves the other
    // directions at their default actions.
    auto map = default_gesture_actions();
    if (const auto* entry = find_entry(devices, key)) {
        auto it = entry->bindings.find(BindableButton::GestureButton);
        if (it != entry->bindings.end()) {
            if (const auto* table = it->second.as_gestures()) {
                for (const auto& [direction, action] : *table)
                    map[direction] = core::clone_action(action);
            }
        }
    }
    return map;
}

}  // namespace velmora::agent_core
