#pragma once
// The swipe classifier: turns the movement made while a gesture button is held into at most
// one swipe direction per press. Pure: the caller owns and guards the state, and passes the
// monotonic time of the call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::hid {

// Gesture direction index, the same numbering the settings' gesture map uses (the settings
// store lives above this library, so the number travels here and it converts).
using GestureDirection = std::uint8_t;
inline constexpr GestureDirection kGestureUp = 0;
inline constexpr GestureDirection kGestureDown = 1;
inline constexpr GestureDirection kGestureLeft = 2;
inline constexpr GestureDirection kGestureRight = 3;
// A press that ended without a swipe; never produced by the classifier itself.
inline constexpr GestureDirection kGestureClick = 4;

// "Up", "Down", "Left", "Right", "Click"; "Unknown" past the last.
std::string_view gesture_direction_name(GestureDirection direction);

using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;

// No direction is committed during the first 160 ms of a press.
inline constexpr std::chrono::nanoseconds kSwipeCommitDelay = std::chrono::milliseconds(160);
// The major axis must reach this many device counts.
inline constexpr std::int32_t kSwipeMinDistance = 50;
// The off-axis movement may be at most 35 % of the major axis, and never less than 40.
inline constexpr std::int32_t kSwipeTolerancePercent = 35;
inline constexpr std::int32_t kSwipeMinTolerance = 40;

// One gesture button being tracked.
struct SwipeState {
    std::optional<MonotonicInstant> press_started_at;  // empty: no press in progress
    std::int32_t sum_dx = 0;                           // positive = right
    std::int32_t sum_dy = 0;                           // positive = down
    bool decided = false;

    void start_press(MonotonicInstant now) {
        press_started_at = now;
        sum_dx = 0;
        sum_dy = 0;
        decided = false;
    }
    void end_press() { press_started_at.reset(); }
    bool pressed() const { return press_started_at.has_value(); }
};

// Adds one report's movement and returns the direction once per press, when the press is old
// enough and one axis dominates enough. Constant time, no allocation.
std::optional<GestureDirection> classify_swipe(SwipeState& state, std::int32_t dx, std::int32_t dy,
                                               MonotonicInstant now);
// The same, reading the monotonic clock.
inline std::optional<GestureDirection> classify_swipe(SwipeState& state, std::int32_t dx,
                                                      std::int32_t dy) {
    return classify_swipe(state, dx, dy, MonotonicClock::now());
}

}  // namespace velmora::hid
