#pragma once
// A mouse event as the agent's event tap decodes it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velmora::hook {

struct HookButton {
    std::uint8_t button = 0;  // 0 left, 1 right, 2 to 4 the other buttons; never above 4
    bool pressed = false;
    friend bool operator==(const HookButton&, const HookButton&) = default;
};

struct HookScroll {
    float dx = 0;  // horizontal (axis 2)
    float dy = 0;  // vertical (axis 1)
    // The device behind the scroll, when known.
    std::optional<std::string> product;
    std::optional<std::uint32_t> vendor_id;
    std::optional<std::uint32_t> product_id;
    bool continuous = false;
    friend bool operator==(const HookScroll&, const HookScroll&) = default;
};

struct HookMotion {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const HookMotion&, const HookMotion&) = default;
};

// The system disabled the tap.
struct HookTapDisabled {
    friend bool operator==(const HookTapDisabled&, const HookTapDisabled&) = default;
};

using HookEvent = std::variant<HookButton, HookScroll, HookMotion, HookTapDisabled>;

}  // namespace velmora::hook
