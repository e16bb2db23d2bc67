/*
 * Feeds timed pointer movements to the swipe classifier and checks both the direction it reports
 * and the sums it keeps. A press has to be started first; movement then adds up per axis until one
 * step yields a direction, after which the press is decided and ignores further movement. The
 * cases pin down the limits: at least 160 ms since the press, at least 50 units on the main axis,
 * and a cross axis of at most 40 units or 35 percent of the main one, whichever is larger.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "velmora/hid/gesture.hpp"

namespace velmora::hid {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Well above the clock's zero, so a step can also lie before the press start.
const MonotonicInstant kStart = MonotonicInstant{} + 1000s;

struct Step {
    nanoseconds at;  // since the press began
    std::int32_t dx;
    std::int32_t dy;
    // Empty means that this step must not report a direction.
    std::optional<GestureDirection> expected;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    // The sums expected after the last step, which also show whether a decided press stopped
    // adding.
    std::int32_t final_dx;
    std::int32_t final_dy;
};

TEST(ClassifySwipe, PressSequences) {
    const std::optional<GestureDirection> none;
    // Boundary pairs fix each limit as inclusive. For 200 across, 35 percent is 70, so 70 passes
    // and 71 does not; for 60 it is only 21, so the floor of 40 applies and 41 fails. The extreme
    // values check that sums stop at the 32-bit limits and that the most negative one, whose
    // magnitude does not fit in 32 bits, still decides.
    const Case cases[] = {
        {"tolerance floor is inclusive", {{200ms, 60, 40, kGestureRight}}, 60, 40},
        {"just over the floor", {{200ms, 60, 41, none}}, 60, 41},
        {"left", {{200ms, -60, 0, kGestureLeft}}, -60, 0},
        {"down at the minimum length", {{200ms, 0, 50, kGestureDown}}, 0, 50},
        {"up", {{200ms, 0, -50, kGestureUp}}, 0, -50},
        {"below the minimum length", {{200ms, 0, 49, none}}, 0, 49},
        {"diagonal never decides",
         {{200ms, 100, 100, none}, {10s, 0, 0, none}, {11s, 50, 0, none}},
         150,
         100},
        {"tolerance at 35 percent", {{200ms, 200, 70, kGestureRight}}, 200, 70},
        {"over 35 percent", {{200ms, 200, 71, none}}, 200, 71},
        {"early movement counts later",
         {{100ms, 80, 0, none}, {160ms, 0, 0, kGestureRight}},
         80,
         0},
        {"exactly the commit delay", {{160ms, 0, 60, kGestureDown}}, 0, 60},
        {"one nanosecond short", {{160ms - 1ns, 0, 60, none}}, 0, 60},
        {"clock behind the press start", {{-1ms, 0, 60, none}, {170ms, 0, 0, kGestureDown}}, 0, 60},
        {"horizontal movement cancelling out",
         {{200ms, 30, -30, none}, {300ms, -30, -30, kGestureUp}},
         0,
         -60},
        {"decided press ignores more movement",
         {{200ms, 60, 0, kGestureRight}, {300ms, 0, 500, none}, {400ms, -900, 0, none}},
         60,
         0},
        {"sums saturate high", {{0ms, kI32Max, 0, none}, {0ms, 1, 0, none}}, kI32Max, 0},
        {"sums saturate low", {{0ms, 0, kI32Min, none}, {0ms, 0, -1, none}}, 0, kI32Min},
        {"most negative decides up", {{200ms, 0, kI32Min, kGestureUp}}, 0, kI32Min},
        {"huge axis, tolerance saturates",
         {{200ms, kI32Max, kI32Max / 2, none}},
         kI32Max,
         kI32Max / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwipeState state;
        state.start_press(kStart);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            // The state carries over from step to step, so the order of the steps matters.
            EXPECT_EQ(classify_swipe(state, s.dx, s.dy, kStart + s.at), s.expected) << "step " << i;
        }
        EXPECT_EQ(state.sum_dx, c.final_dx);
        EXPECT_EQ(state.sum_dy, c.final_dy);
    }
}

TEST(ClassifySwipe, NoPressChangesNothingAndNextPressStartsFresh) {
    SwipeState state;
    // Without a press, even a long movement leaves no trace in the sums.
    EXPECT_EQ(classify_swipe(state, 500, 0, kStart + 1s), std::nullopt);
    EXPECT_EQ(state.sum_dx, 0);
    EXPECT_FALSE(state.decided);

    state.start_press(kStart);
    EXPECT_EQ(classify_swipe(state, 0, 80, kStart + 200ms), kGestureDown);
    EXPECT_TRUE(state.decided);
    state.end_press();
    EXPECT_EQ(classify_swipe(state, 0, 80, kStart + 300ms), std::nullopt);

    state.start_press(kStart + 1s);
    EXPECT_EQ(state.sum_dy, 0);
    EXPECT_FALSE(state.decided);
    // Had the 80 units of the first press remained, the cross axis would exceed its limit of 40
    // and no direction would come out.
    EXPECT_EQ(classify_swipe(state, -70, 0, kStart + 1s + 200ms), kGestureLeft);
}

TEST(GestureDirectionName, Names) {
    EXPECT_EQ(gesture_direction_name(kGestureUp), "Up");
    EXPECT_EQ(gesture_direction_name(kGestureRight), "Right");
    EXPECT_EQ(gesture_direction_name(kGestureClick), "Click");
    EXPECT_EQ(gesture_direction_name(5), "Unknown");
}

}  // namespace
}  // namespace velmora::hid
