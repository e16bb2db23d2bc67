/*
 * Adds up pointer movement during a press and reports one swipe direction once the press is old
 * enough, long enough and straight enough. The caller owns the SwipeState; after a decision, calls
 * return nothing until that state is reset.
 */
#include "velmora/hid/gesture.hpp"

#include <algorithm>
#include <limits>

namespace velmora::hid {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();

std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp(v, kMin, kMax));
}

// Widens before negating because the 32-bit minimum has no positive counterpart; -2147483648
// becomes 2147483647.
std::int32_t saturating_abs(std::int32_t v) {
    return saturate(v < 0 ? -static_cast<std::int64_t>(v) : v);
}

}  // namespace

std::string_view gesture_direction_name(GestureDirection direction) {
    switch (direction) {
        case kGestureUp:
            return "Up";
        case kGestureDown:
            return "Down";
        case kGestureLeft:
            return "Left";
        case kGestureRight:
            return "Right";
        case kGestureClick:
            return "Click";
        default:
            return "Unknown";
    }
}

std::optional<GestureDirection> classify_swipe(SwipeState& state, std::int32_t dx, std::int32_t dy,
                                               MonotonicInstant now) {
    if (state.decided || !state.press_started_at) return std::nullopt;

    // Movement during the first moments of a press still counts toward the swipe.
    state.sum_dx = saturate(static_cast<std::int64_t>(state.sum_dx) + dx);
    state.sum_dy = saturate(static_cast<std::int64_t>(state.sum_dy) + dy);

    // The sums are already updated here, so early movement is kept although no direction is
    // returned yet.
    if (now < *state.press_started_at) return std::nullopt;
    if (now - *state.press_started_at < kSwipeCommitDelay) return std::nullopt;

    const std::int32_t ax = saturating_abs(state.sum_dx);
    const std::int32_t ay = saturating_abs(state.sum_dy);
    const std::int32_t major = std::max(ax, ay);
    if (major < kSwipeMinDistance) return std::nullopt;

    // Multiplied in 64 bits, then clamped, so a huge distance cannot overflow.
    const std::int32_t scaled = saturate(static_cast<std::int64_t>(major) * kSwipeTolerancePercent);
    const std::int32_t tolerance = std::max(scaled / 100, kSwipeMinTolerance);

    // Equal distances take the vertical branch: 50 by 50 passes only if the tolerance is at least
    // 50. Positive y means down.
    if (ax > ay) {
        if (ay > tolerance) return std::nullopt;
        state.decided = true;
        return state.sum_dx > 0 ? kGestureRight : kGestureLeft;
    }
    if (ax > tolerance) return std::nullopt;
    state.decided = true;
    return state.sum_dy > 0 ? kGestureDown : kGestureUp;
}

}  // namespace velmora::hid
