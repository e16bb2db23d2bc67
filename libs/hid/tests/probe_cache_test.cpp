/*
 * Feeds batches of updates to a probe cache through commit and checks what get, entries and misses
 * report afterwards. One commit stands for one scan pass: updates in a batch take effect in list
 * order, and a stored key that the batch does not mention gains a miss. No cache is shared between
 * tests. The freshness rule at the end works on two generation numbers and needs no cache.
 */
#include <gtest/gtest.h>

#include "velmora/hid/inventory/cache.hpp"

namespace velmora::hid {
namespace {

CachedProbe at(std::uint64_t generation, std::uint8_t percent = 0) {
    CachedProbe c;
    c.generation = generation;
    c.probe.capabilities = Capabilities{};
    c.probe.battery =
        hidpp::BatteryState{percent, hidpp::BatteryLevel::Good, hidpp::ChargingStatus::Discharging};
    return c;
}

const ProbeKey kA = ProbeKey::unit({1, 2, 3, 4});
const ProbeKey kB = ProbeKey::unifying_slot("1234ABCD", 2);

TEST(ProbeCache, KeysOfDifferentVariantsOrDataDiffer) {
    ProbeCache cache;
    cache.commit({ProbeCacheUpdate::probed(kA, at(1)), ProbeCacheUpdate::probed(kB, at(1)),
                  ProbeCacheUpdate::probed(ProbeKey::unifying_slot("1234ABCD", 3), at(1)),
                  ProbeCacheUpdate::probed(ProbeKey::node(2), at(1))});
    EXPECT_EQ(cache.entries().size(), 4u);
    // Key data compares with exact case, unlike the receiver uid comparison used for routes, so
    // the lower-case spelling finds nothing.
    EXPECT_EQ(cache.get(ProbeKey::unifying_slot("1234abcd", 2)), nullptr);
    EXPECT_NE(cache.get(kB), nullptr);
}

TEST(ProbeCache, LaterUpdateWinsAndRefreshReplaces) {
    ProbeCache cache;
    cache.commit(
        {ProbeCacheUpdate::probed(kA, at(1, 10)), ProbeCacheUpdate::refreshed(kA, at(1, 20))});
    ASSERT_NE(cache.get(kA), nullptr);
    EXPECT_EQ(cache.get(kA)->probe.battery->percent, 20);
    // Neither update carries a probe, so the 20 percent stored by the refresh must survive this
    // commit.
    cache.commit({ProbeCacheUpdate::seen(kA), ProbeCacheUpdate{ProbeCacheUpdate::Nothing{}}});
    EXPECT_EQ(cache.get(kA)->probe.battery->percent, 20);
}

TEST(ProbeCache, EvictedAtFourthPassWithoutTheKey) {
    ProbeCache cache;
    cache.commit({ProbeCacheUpdate::probed(kA, at(1))});
    for (int pass = 1; pass <= 3; ++pass) {
        cache.commit({});
        ASSERT_NE(cache.get(kA), nullptr) << pass;
        EXPECT_EQ(cache.misses().at(kA), pass);
    }
    // Misses 1, 2 and 3 keep the entry; the fourth removes it together with its counter.
    cache.commit({});
    EXPECT_EQ(cache.get(kA), nullptr);
    EXPECT_FALSE(cache.misses().contains(kA));
}

TEST(ProbeCache, ReappearingKeyRestartsItsMissCount) {
    ProbeCache cache;
    cache.commit({ProbeCacheUpdate::probed(kA, at(1))});
    cache.commit({});
    cache.commit({});
    cache.commit({ProbeCacheUpdate::seen(kA)});  // reported in the third pass
    EXPECT_FALSE(cache.misses().contains(kA));
    // The count restarts at zero, so these passes bring it to 3 and the entry stays. Had the
    // earlier two misses still counted, the second pass here would have evicted it.
    for (int pass = 0; pass < 3; ++pass) cache.commit({});
    EXPECT_NE(cache.get(kA), nullptr);
    cache.commit({});
    EXPECT_EQ(cache.get(kA), nullptr);
}

TEST(ProbeCache, SeenWithoutEntryStoresNothing) {
    ProbeCache cache;
    cache.commit({ProbeCacheUpdate::seen(kA)});
    EXPECT_TRUE(cache.entries().empty());
    EXPECT_TRUE(cache.misses().empty());
}

TEST(ProbeCache, FreshnessWindow) {
    // An entry is fresh while generation minus entry is at most 14: 24 - 10 passes, 25 - 10 does
    // not. For 3 and 5 the unsigned subtraction wraps to a huge number, so an entry from a later
    // generation counts as stale.
    struct Case {
        std::uint64_t generation, entry;
        bool fresh;
    } cases[] = {{10, 10, true}, {24, 10, true}, {25, 10, false}, {1, 0, true},
                 {14, 0, true},  {16, 1, false}, {3, 5, false}};  // wrapped difference
    for (const auto& c : cases)
        EXPECT_EQ(probe_entry_fresh(c.generation, c.entry), c.fresh)
            << c.generation << " " << c.entry;
}

}  // namespace
}  // namespace velmora::hid
