#include "velmora/agent_core/watchers/thumbwheel_accumulator.hpp"

#include <cmath>
#include <limits>

namespace velmora::agent_core {

namespace {

// A difference of two instants that counts backwards as zero.
hid::MonotonicInstant::duration elapsed(hid::MonotonicInstant since, hid::MonotonicInstant now) {
    return now > since ? now - since : hid::MonotonicInstant::duration::zero();
}

}  // namespace

std::int32_t accumulate_line_scroll(ThumbwheelAccumulator& acc, std::int32_t sensitivity,
                                    std::uint32_t units) {
    // A negative sensitivity would pile up a negative remainder that no later turning could
    // pay off; it scrolls nothing instead.
    const float rate = static_cast<float>(sensitivity < 0 ? 0 : sensitivity) / 14.0f;
    acc.scroll_remainder += rate * static_cast<float>(units);
    const float whole = std::trunc(acc.scroll_remainder);
    if (!(whole >= 1.0f)) return 0;  // also catches NaN
    acc.scroll_remainder -= whole;
    constexpr auto kMax = static_cast<float>(std::numeric_limits<std::int32_t>::max());
    return whole >= kMax ? std::numeric_limits<std::int32_t>::max()
                         : static_cast<std::int32_t>(whole);
}

bool accumulate_counted_fire(ThumbwheelAccumulator& acc, std::int32_t sensitivity,
                             std::uint32_t units, hid::MonotonicInstant now) {
    if (acc.last_event && elapsed(*acc.last_event, now) > kThumbwheelCountReset) acc.count = 0;
    acc.last_event = now;
    if (acc.last_fire && elapsed(*acc.last_fire, now) < kThumbwheelDeadTime) return false;
    // 64-bit: 28 - s cannot overflow for any 32-bit s, and the count stops at the threshold.
    const std::int64_t below = 28 - static_cast<std::int64_t>(sensitivity);
    const std::int64_t threshold = below >= 2 ? below : 1;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    acc.count = acc.count > kMax - units ? kMax : acc.count + units;
    if (acc.count < threshold) return false;
    acc.count = 0;
    acc.last_fire = now;
    return true;
}

}  // namespace velmora::agent_core
