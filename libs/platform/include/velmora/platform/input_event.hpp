#pragma once
// Plain records of the system's input events: the numbers the system gives event types and
// event fields (only those we read or write), and the record of one synthetic event as it
// was built, which the simulator stores and tests compare.

#include <array>
#include <cstdint>
#include <map>

namespace velmora::platform {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

namespace event_type {
inline constexpr std::int32_t kNull = 0;
inline constexpr std::int32_t kLeftMouseDown = 1;
inline constexpr std::int32_t kLeftMouseUp = 2;
inline constexpr std::int32_t kRightMouseDown = 3;
inline constexpr std::int32_t kRightMouseUp = 4;
inline constexpr std::int32_t kMouseMoved = 5;
inline constexpr std::int32_t kLeftMouseDragged = 6;
inline constexpr std::int32_t kRightMouseDragged = 7;
inline constexpr std::int32_t kKeyDown = 10;
inline constexpr std::int32_t kKeyUp = 11;
inline constexpr std::int32_t kSystemDefined = 14;
inline constexpr std::int32_t kScrollWheel = 22;
inline constexpr std::int32_t kOtherMouseDown = 25;
inline constexpr std::int32_t kOtherMouseUp = 26;
inline constexpr std::int32_t kOtherMouseDragged = 27;
// The two notices of a tap the system disabled (0xFFFFFFFE, 0xFFFFFFFF as 32-bit values).
inline constexpr std::int32_t kTapDisabledByTimeout = -2;
inline constexpr std::int32_t kTapDisabledByUserInput = -1;
}  // namespace event_type

namespace event_field {
inline constexpr std::uint32_t kMouseButtonNumber = 3;
inline constexpr std::uint32_t kMouseDeltaX = 4;
inline constexpr std::uint32_t kMouseDeltaY = 5;
inline constexpr std::uint32_t kScrollDeltaAxis1 = 11;
inline constexpr std::uint32_t kScrollDeltaAxis2 = 12;
inline constexpr std::uint32_t kSourceUserData = 42;
inline constexpr std::uint32_t kScrollFixedPtDeltaAxis1 = 93;
inline constexpr std::uint32_t kScrollFixedPtDeltaAxis2 = 94;
inline constexpr std::uint32_t kScrollPointDeltaAxis1 = 96;
inline constexpr std::uint32_t kScrollPointDeltaAxis2 = 97;
inline constexpr std::uint32_t kScrollPhase = 99;
inline constexpr std::uint32_t kScrollCount = 100;
inline constexpr std::uint32_t kScrollMomentumPhase = 123;
}  // namespace event_field

enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };

// How an event was made.
enum class EventKind : std::uint8_t { Plain, Mouse, Keyboard, Scroll, SystemDefined };

// One synthetic event with every value it was built with.
struct EventRecord {
    EventKind kind = EventKind::Plain;
    std::int32_t type = event_type::kNull;
    Point location;
    std::uint32_t mouse_button = 0;  // Mouse
    std::uint16_t key_code = 0;      // Keyboard
    bool key_down = false;           // Keyboard
    std::uint64_t flags = 0;
    ScrollUnit unit = ScrollUnit::Pixel;  // Scroll
    std::uint32_t wheel_count = 0;        // Scroll
    std::array<std::int32_t, 3> wheels{};
    std::int16_t subtype = 0;                      // SystemDefined
    std::int64_t data1 = 0;                        // SystemDefined
    std::int64_t data2 = 0;                        // SystemDefined
    std::map<std::uint32_t, std::int64_t> fields;  // integer fields set after creation

    std::int64_t field(std::uint32_t number) const {
        auto it = fields.find(number);
        return it == fields.end() ? 0 : it->second;
    }
    friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

}  // namespace velmora::platform
