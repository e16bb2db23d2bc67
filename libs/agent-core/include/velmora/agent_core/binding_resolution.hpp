#pragma once
// Which action each button and gesture of a device triggers: its configured bindings over the
// defaults, with the frontmost application's per-app bindings over both. Pure functions of the
// configuration's `devices` map, a device key and a bundle identifier.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/agent_core/handles.hpp"
#include "velmora/core/bindings.hpp"
#include "velmora/core/settings.hpp"

namespace velmora::agent_core {

using DeviceSettings = std::map<std::string, core::DeviceConfig>;

// The device's bindings with the application's per-app actions replacing whole bindings.
// Empty without a key or without a settings entry for it.
std::map<core::BindableButton, core::Binding> effective_bindings(
    const DeviceSettings& devices, std::optional<std::string_view> key,
    std::optional<std::string_view> app);

// The button whose swipes are gestures, or none. Per-app bindings play no part.
std::optional<core::BindableButton> effective_gesture_owner(const DeviceSettings& devices,
                                                            std::optional<std::string_view> key);

// All ten buttons: a Single binding's action, a gesture table's Click action, else the default.
std::map<core::BindableButton, core::Action> resolve_button_bindings(
    const DeviceSettings& devices, std::optional<std::string_view> key,
    std::optional<std::string_view> app);

// The OS-hook gesture table: one entry when the owner is MiddleClick, Back or Forward and its
// effective binding is a gesture table; else empty.
std::map<core::BindableButton, GestureMap> resolve_gesture_bindings(
    const DeviceSettings& devices, std::optional<std::string_view> key,
    std::optional<std::string_view> app);

// The gesture button's direction table (defaults under the configured table) when the device's
// owner is the gesture button; else empty. Per-app bindings play no part.
GestureMap resolve_gesture_button_map(const DeviceSettings& devices,
                                      std::optional<std::string_view> key);

}  // namespace velmora::agent_core
