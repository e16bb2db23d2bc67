/*
 * Feeds update_node_ledger a run of probe results and checks which inventory entry comes back and
 * what is logged. A success stores its entry and drops the failure count. A failure raises the
 * count and gets the stored entry back for three rounds, after which the live result passes
 * through. Both maps sit in the NodeLedger under the node number, so the order of calls in a test
 * is its input.
 */
#include "velmora/hid/node_ledger.hpp"

#include <gtest/gtest.h>

#include "velmora/base/log.hpp"

namespace velmora::hid {
namespace {

constexpr std::string_view kReplay = "node probe failed — replaying its last good inventory";
constexpr std::string_view kExhausted =
    "node probe failures exhausted the replay grace — surfacing the live result";

// Tests tell a stored entry from a live one by name alone; the ids are the same in both.
InventoryEntry entry(std::string name) {
    InventoryEntry e;
    e.name = std::move(name);
    e.receiver.vendor_id = 0x046D;
    e.receiver.product_id = 0xC548;
    return e;
}

TEST(NodeLedger, ReplaysLastGoodForThreeFailuresThenSurfacesLive) {
    log::CaptureSink capture("debug");
    NodeLedger ledger;
    auto good = update_node_ledger(ledger, 7, true, entry("good"));
    ASSERT_TRUE(good.entry);
    EXPECT_FALSE(good.keeps_failing);

    // keeps_failing stays false on the first failure and turns true from the second, while the
    // replay still goes on.
    const bool keeps[] = {false, true, true};
    for (int i = 0; i < 3; ++i) {
        auto v = update_node_ledger(ledger, 7, false, entry("live"));
        ASSERT_TRUE(v.entry) << i;
        EXPECT_EQ(v.entry->name, "good");
        EXPECT_EQ(v.keeps_failing, keeps[i]);
    }
    auto replays = capture.find(kReplay, "velmora_hid::node_ledger");
    ASSERT_EQ(replays.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(replays[i].level, log::Level::Debug);
        EXPECT_EQ(replays[i].get("failures"), std::to_string(i + 1));
    }

    // Same arguments as the three calls before: only the count, now 4, switches the result from
    // the stored to the live entry.
    auto fourth = update_node_ledger(ledger, 7, false, entry("live"));
    ASSERT_TRUE(fourth.entry);
    EXPECT_EQ(fourth.entry->name, "live");
    EXPECT_TRUE(fourth.keeps_failing);
    auto warns = capture.find(kExhausted);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(warns[0].get("failures"), "4");

    // Emptied so the last check sees the fifth failure alone: the warning comes once, on the
    // fourth.
    capture.clear();
    auto fifth = update_node_ledger(ledger, 7, false, std::nullopt);
    EXPECT_FALSE(fifth.entry);
    EXPECT_TRUE(capture.events().empty());
}

TEST(NodeLedger, FailureCountSaturates) {
    NodeLedger ledger;
    for (int i = 0; i < 300; ++i) update_node_ledger(ledger, 1, false, std::nullopt);
    // A count that wrapped at 256 would stand at 300 - 256 = 44 here.
    EXPECT_EQ(ledger.failures.at(1), 255);
    EXPECT_TRUE(update_node_ledger(ledger, 1, false, std::nullopt).keeps_failing);
}

TEST(NodeLedger, SuccessResetsCountAndStoresNewEntry) {
    NodeLedger ledger;
    update_node_ledger(ledger, 1, true, entry("a"));
    update_node_ledger(ledger, 1, false, std::nullopt);
    update_node_ledger(ledger, 1, false, std::nullopt);
    update_node_ledger(ledger, 1, true, entry("b"));
    EXPECT_FALSE(ledger.failures.contains(1));
    auto v = update_node_ledger(ledger, 1, false, std::nullopt);
    ASSERT_TRUE(v.entry);
    EXPECT_EQ(v.entry->name, "b");
    EXPECT_FALSE(v.keeps_failing);  // the count restarted at 1
}

TEST(NodeLedger, SuccessWithoutEntryForgetsStoredEntry) {
    log::CaptureSink capture("debug");
    NodeLedger ledger;
    update_node_ledger(ledger, 1, true, entry("a"));
    // A success with no entry clears the stored "a", so the failure after it has nothing to
    // replay.
    auto skip = update_node_ledger(ledger, 1, true, std::nullopt);
    EXPECT_FALSE(skip.entry);
    auto v = update_node_ledger(ledger, 1, false, std::nullopt);
    EXPECT_FALSE(v.entry);
    EXPECT_TRUE(capture.find(kReplay).empty());
    EXPECT_TRUE(capture.find(kExhausted).empty());
}

TEST(NodeLedger, NeverSucceededSurfacesLiveWithoutWarning) {
    log::CaptureSink capture("debug");
    NodeLedger ledger;
    auto v = update_node_ledger(ledger, 3, false, entry("live"));
    ASSERT_TRUE(v.entry);
    EXPECT_EQ(v.entry->name, "live");
    EXPECT_TRUE(capture.events().empty());
}

TEST(NodeLedger, NodesAreIndependentAndForgettable) {
    NodeLedger ledger;
    update_node_ledger(ledger, 1, true, entry("one"));
    update_node_ledger(ledger, 2, false, std::nullopt);
    // Node 1 has only a stored entry and node 2 only a count, so forget must clear both maps and
    // accept a key missing from one.
    ledger.forget(1);
    ledger.forget(2);
    EXPECT_TRUE(ledger.last_good.empty());
    EXPECT_TRUE(ledger.failures.empty());
    EXPECT_FALSE(update_node_ledger(ledger, 1, false, std::nullopt).entry);
}

}  // namespace
}  // namespace velmora::hid
