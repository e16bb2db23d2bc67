// The thumb wheel's line scroll and counted firing, including sensitivities far outside
// the usual range.

#include "velmora/agent_core/watchers/thumbwheel_accumulator.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::agent_core {
namespace {

using namespace std::chrono_literals;

// Each unit of rotation is worth sensitivity / 14 lines. Whole lines are returned and the fraction
// is carried into the next call.
TEST(ThumbwheelLineScroll, LinesPerRotationFollowTheSensitivity) {
    struct Case {
        std::int32_t sensitivity;
        std::vector<std::uint32_t> rotations;
        std::vector<std::int32_t> lines;
    };
    // At 13 a unit is worth about 0.93 lines: the first call returns 0, the second reaches 1.86
    // and returns 1, and the third adds 0.93 to the 0.86 left over and returns 1 again. At 21 a
    // rotation of 2 is exactly 3 lines.
    const std::vector<Case> cases = {
        {14, {1, 1, 1}, {1, 1, 1}}, {7, {1, 1, 1, 1}, {0, 1, 0, 1}},
        {21, {2, 2}, {3, 3}},       {13, {1, 1, 1}, {0, 1, 1}},
        {14, {0, 0}, {0, 0}},  // rotation 0 adds nothing
        {0, {5, 5}, {0, 0}},
    };
    // The accumulator carries a remainder, so each case starts with a new one.
    for (const auto& c : cases) {
        ThumbwheelAccumulator acc;
        std::vector<std::int32_t> lines;
        for (auto r : c.rotations) lines.push_back(accumulate_line_scroll(acc, c.sensitivity, r));
        EXPECT_EQ(lines, c.lines) << "sensitivity " << c.sensitivity;
    }
}

TEST(ThumbwheelLineScroll, ANegativeSensitivityOwesNothingAndAHugeOnePostsOneSaturatedScroll) {
    ThumbwheelAccumulator acc;
    // If negative amounts were carried, these turns would pile up a large negative remainder and
    // swallow the normal scroll that follows.
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(accumulate_line_scroll(acc, std::numeric_limits<std::int32_t>::min(), 32768), 0);
    EXPECT_EQ(acc.scroll_remainder, 0.0f);
    EXPECT_EQ(accumulate_line_scroll(acc, 14, 1), 1);  // no debt to pay off first

    // The product divided by 14 is far beyond 32 bits, so the result stops at the largest value.
    EXPECT_EQ(accumulate_line_scroll(acc, std::numeric_limits<std::int32_t>::max(), 32768),
              std::numeric_limits<std::int32_t>::max());
    // The part cut off by the limit is dropped; kept as a remainder, it would go on scrolling in
    // later calls.
    EXPECT_LT(acc.scroll_remainder, 1.0f);
}

TEST(ThumbwheelCountedFire, FiresOncePerThresholdWithDeadTimeAndReset) {
    const hid::MonotonicInstant t0{std::chrono::hours(1)};
    ThumbwheelAccumulator acc;
    // 14: +5 +5 +4 within 300 ms of each other fire at the third.
    EXPECT_FALSE(accumulate_counted_fire(acc, 14, 5, t0));
    EXPECT_FALSE(accumulate_counted_fire(acc, 14, 5, t0 + 100ms));
    // The units add up to 14, which is the threshold 28 - 14.
    EXPECT_TRUE(accumulate_counted_fire(acc, 14, 4, t0 + 200ms));
    // Within 200 ms of the fire: dropped, and not counted.
    EXPECT_FALSE(accumulate_counted_fire(acc, 14, 20, t0 + 350ms));
    EXPECT_EQ(acc.count, 0);
    // A pause over 300 ms resets a partial count.
    EXPECT_FALSE(accumulate_counted_fire(acc, 14, 10, t0 + 500ms));
    // This turn comes 301 ms after the last. Had the earlier 10 been kept, the count would be 20
    // and would fire; instead it starts again at 10.
    EXPECT_FALSE(accumulate_counted_fire(acc, 14, 10, t0 + 801ms));
    EXPECT_EQ(acc.count, 10);
    EXPECT_TRUE(accumulate_counted_fire(acc, 14, 4, t0 + 900ms));
}

// Sensitivity 26 needs 28 - 26 = 2 units and -2 needs 30. From 28 upward the difference is zero or
// negative and is raised to 1, so a single unit fires.
TEST(ThumbwheelCountedFire, ThresholdIsTwentyEightMinusSensitivityAtLeastOne) {
    struct Case {
        std::int32_t sensitivity;
        std::int64_t units_to_fire;
    };
    const std::vector<Case> cases = {{14, 14},
                                     {13, 15},
                                     {26, 2},
                                     {27, 1},
                                     {28, 1},
                                     {1000, 1},
                                     {std::numeric_limits<std::int32_t>::max(), 1},
                                     {-2, 30}};
    for (const auto& c : cases) {
        ThumbwheelAccumulator acc;
        const hid::MonotonicInstant t0{std::chrono::hours(1)};
        std::int64_t turned = 0;
        // The limit of 100 is above the largest threshold in the table, and steps of 1 ms never
        // reach the pause that resets the count.
        for (int i = 0; i < 100; ++i) {
            ++turned;
            if (accumulate_counted_fire(acc, c.sensitivity, 1, t0 + i * 1ms)) break;
        }
        EXPECT_EQ(turned, c.units_to_fire) << "sensitivity " << c.sensitivity;
    }
}

// The threshold here is 28 + 2147483648 = 2147483676, which no longer fits in 32 signed bits. The
// 327680000 units turned stay below it, so nothing may fire and the full count must be kept.
TEST(ThumbwheelCountedFire, TheLowestSensitivityNeverOverflowsTheCount) {
    const hid::MonotonicInstant t0{std::chrono::hours(1)};
    ThumbwheelAccumulator acc;
    for (int i = 0; i < 10000; ++i)
        EXPECT_FALSE(accumulate_counted_fire(acc, std::numeric_limits<std::int32_t>::min(), 32768,
                                             t0 + i * 1ms));
    EXPECT_EQ(acc.count, 10000LL * 32768);
}

}  // namespace
}  // namespace velmora::agent_core
