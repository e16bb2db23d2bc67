#pragma once
// What the capture watcher remembers of thumb-wheel turning in one direction: the fraction of
// a line not yet scrolled, and for a counted action the units turned since its last firing.
// The arithmetic is bounded whatever the sensitivity: no debt grows without limit and one
// rotation posts at most one scroll.

#include <chrono>
#include <cstdint>
#include <optional>

#include "velmora/hid/gesture.hpp"

namespace velmora::agent_core {

inline constexpr std::int32_t kDefaultThumbwheelSensitivity = 14;
// A pause longer than this starts a counted action's count afresh.
inline constexpr std::chrono::milliseconds kThumbwheelCountReset{300};
// After a counted action fires, turning in the same direction is ignored this long.
inline constexpr std::chrono::milliseconds kThumbwheelDeadTime{200};

struct ThumbwheelAccumulator {
    std::optional<hid::MonotonicInstant> last_event;
    std::optional<hid::MonotonicInstant> last_fire;
    float scroll_remainder = 0.0f;
    std::int64_t count = 0;
};

// Adds `units` of turning at `sensitivity` (14: one line per unit) to a horizontal scroll;
// the whole lines to post now, 0 for none. A sensitivity below zero scrolls nothing and owes
// nothing.
std::int32_t accumulate_line_scroll(ThumbwheelAccumulator& acc, std::int32_t sensitivity,
                                    std::uint32_t units);

// Adds `units` of turning at `now` to a counted action, which fires once per 28 - sensitivity
// units turned (every unit from sensitivity 27 up); true when it fires now.
bool accumulate_counted_fire(ThumbwheelAccumulator& acc, std::int32_t sensitivity,
                             std::uint32_t units, hid::MonotonicInstant now);

}  // namespace velmora::agent_core
