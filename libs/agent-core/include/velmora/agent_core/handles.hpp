#pragma once
// The shared binding state of the active device and the handles through which the capture
// watcher, the hook thread, the action executor, the RPC service and the write jobs see it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "velmora/agent_core/receiver_lease.hpp"
#include "velmora/agent_core/shared.hpp"
#include "velmora/core/bindings.hpp"
#include "velmora/hid/capture.hpp"
#include "velmora/hid/route.hpp"

namespace velmora::agent_core {

using GestureMap = std::map<core::GestureDirection, core::Action>;

struct HookMaps {
    // All ten buttons after every refresh; buttons 0 to 4 are the OS mouse buttons.
    std::map<core::BindableButton, core::Action> buttons;
    // Empty, or one entry: the OS-hook gesture owner (MiddleClick, Back or Forward).
    std::map<core::BindableButton, GestureMap> gestures;
    bool operator==(const HookMaps&) const = default;
};

struct DpiCycle {
    std::vector<std::uint32_t> presets;                   // the active device's, in file order
    std::optional<std::vector<std::uint16_t>> supported;  // nearest-value snapping when present
    std::optional<hid::DeviceRoute> route;                // the active device's
    std::size_t index = 0;                                // current preset position
    bool operator==(const DpiCycle&) const = default;
};

using HookMapsHandle = std::shared_ptr<Shared<HookMaps>>;
using GestureBindingsHandle = std::shared_ptr<Shared<GestureMap>>;
using DpiCycleHandle = std::shared_ptr<Shared<DpiCycle>>;
// Written only by the control-capture session.
using TargetRouteHandle = std::shared_ptr<hid::CaptureChannelSlot>;
using ThumbwheelSensitivityHandle = std::shared_ptr<std::atomic<std::int32_t>>;
using ReceiverLeaseHandle = std::shared_ptr<ReceiverLease>;
// Whether the OS mouse hook runs; written only by the core's loop, read by the RPC status.
using HookActiveHandle = std::shared_ptr<std::atomic<bool>>;

// The value the agent writes into field 42 of every mouse and scroll event it posts, by which
// its own event tap lets them pass.
inline constexpr std::int64_t AGENT_EVENT_MARKER = 0x564C4D52;  // "VLMR"

// The action of each button when nothing binds it.
core::Action default_button_action(core::BindableButton button);
// The action of each gesture-button direction when nothing binds it.
core::Action default_gesture_action(core::GestureDirection direction);
// All ten buttons / all five directions with their defaults.
std::map<core::BindableButton, core::Action> default_button_actions();
GestureMap default_gesture_actions();

}  // namespace velmora::agent_core
