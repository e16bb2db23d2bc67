/*
 * Checks how a HID++ device's feature table is turned into a probe result, and when a cached
 * result may stand in for a new probe. The probe tests describe a simulated device as JSON, add
 * faults where needed, open its node and probe index 0xFF; a step that fails should leave its own
 * field absent and the others intact. The cache tests share a fixture and judge the path taken by
 * the number of requests sent and the update returned for the cache.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/inventory/features.hpp"

namespace velmora::hid {
namespace {

using namespace testing;

constexpr std::string_view kTarget = "velmora_hid::inventory::features";

TEST(CapabilitiesFromFeatureIds, EachFieldHasItsIds) {
    // The last row holds ids next to recognised ones, such as 0x1B05 beside 0x1B04 and 0x8071
    // beside 0x8070, so matching by range instead of by exact id would fail here.
    struct Case {
        std::vector<hidpp::FeatureId> ids;
        Capabilities caps;
    } cases[] = {
        {{}, {}},
        {{0x1B00}, {.buttons = true}},
        {{0x1B04, 0x2202}, {.buttons = true, .pointer = true}},
        {{0x2201}, {.pointer = true}},
        {{0x8070}, {.lighting = true}},
        {{0x8080}, {.lighting = true}},
        {{0x2121}, {.hires_wheel = true}},
        {{0x1B05, 0x2200, 0x8071, 0x2120}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(capabilities_from_feature_ids(c.ids), c.caps);
}

TEST(ProbeFeatureTable, ReadsEverythingFromAFullTable) {
    testing::World w(
        json::array({direct_interface("dev", "MX", "0xb034", full_mouse_features(55))}));
    auto open = w.open("dev");
    auto result = run(probe_feature_table(open.channel, 0xFF));
    const auto& p = result.probe;
    ASSERT_TRUE(p.capabilities);
    // Positional, so reordering the fields of Capabilities changes what this line checks.
    EXPECT_EQ(*p.capabilities, (Capabilities{true, true, false, true, true}));
    ASSERT_TRUE(p.battery);
    EXPECT_EQ(p.battery->percent, 55);
    EXPECT_EQ(p.battery->level, hidpp::BatteryLevel::Good);
    EXPECT_EQ(p.kind, DeviceType::Mouse);
    ASSERT_TRUE(p.model_info);
    EXPECT_EQ(p.model_info->serial_number, "2149LZ0A5T18");
    EXPECT_EQ(p.model_info->entity_count, 3);
    EXPECT_EQ(p.model_info->unit_id, (std::array<std::uint8_t, 4>{0xa1, 0xb2, 0xc3, 0xd4}));
    EXPECT_EQ(p.model_info->model_ids, (std::array<std::uint16_t, 3>{0xb034, 0x4082, 0}));
    EXPECT_TRUE(p.model_info->transports.btle);
    EXPECT_TRUE(p.model_info->transports.equad);
    EXPECT_FALSE(p.model_info->transports.usb);
    EXPECT_TRUE(result.has_battery);
    EXPECT_EQ(result.battery_index, 4);  // the fourth entry of the table
}

TEST(ProbeFeatureTable, FailedStepsLeaveTheirFieldsAbsent) {
    auto features = full_mouse_features();
    // Position 1 in this JSON array becomes feature index 2 on the device, because index 0 belongs
    // to the root feature.
    features[1].erase("serial");  // DeviceInformation without a serial
    testing::World w(json::array({direct_interface("dev", "MX", "0xb034", features)}));
    // HiResWheel function 0 and the battery status fail.
    w.set_faults("dev", 0xFF,
                 R"({"errors":[{"feature":"0x2121","function":0,"code":4},
                               {"feature":"0x1004","function":1,"code":2}]})");
    auto open = w.open("dev");
    // Drops the traffic of the opening, so the writes searched at the end are the probe's own.
    w.world.clear_trace();
    auto p = run(probe_feature_table(open.channel, 0xFF)).probe;
    ASSERT_TRUE(p.capabilities);
    // This capability follows from the id in the table and survives the failed call; scroll
    // inversion needs the answer of function 0 and stays false.
    EXPECT_TRUE(p.capabilities->hires_wheel);
    EXPECT_FALSE(p.capabilities->scroll_inversion);
    EXPECT_FALSE(p.battery);
    ASSERT_TRUE(p.model_info);
    EXPECT_FALSE(p.model_info->serial_number);
    // DeviceInformation is the second feature (index 2): function 2 is never called, with any
    // software id.
    for (const auto& report : w.writes("dev")) EXPECT_NE(report.substr(0, 7), "10ff022") << report;
}

TEST(ProbeFeatureTable, DeviceTypeCodes) {
    // Codes 15 and 19 are accepted but map to Unknown, which is a present value; 20 is rejected,
    // so the kind is absent and the failure is logged.
    struct Case {
        unsigned code;
        std::optional<DeviceType> kind;
        bool logged;
    } cases[] = {{3, DeviceType::Mouse, false},
                 {15, DeviceType::Unknown, false},
                 {19, DeviceType::Unknown, false},
                 {20, std::nullopt, true}};
    for (const auto& c : cases) {
        testing::World w(json::array({direct_interface(
            "dev", "Thing", "0xb034",
            json::array({feature("0x0001"), feature("0x0005", 1, {{"type", c.code}})}))}));
        auto open = w.open("dev");
        // Made anew for each case, so a record logged for one code is not counted for the next.
        log::CaptureSink capture("debug");
        auto p = run(probe_feature_table(open.channel, 0xFF)).probe;
        EXPECT_EQ(p.kind, c.kind) << c.code;
        EXPECT_EQ(capture.find("DeviceType read failed", kTarget).size(), c.logged ? 1u : 0u);
        EXPECT_FALSE(p.model_info);
        EXPECT_FALSE(p.battery);
    }
}

// The device does offer 0x0005 with a type, so an absent kind shows that the feature was not
// reached, not that it was missing.
TEST(ProbeFeatureTable, NoFeatureSetMeansNoCapabilities) {
    testing::World w(json::array({direct_interface(
        "dev", "Old", "0xb034", json::array({feature("0x0005", 1, {{"type", "mouse"}})}))}));
    auto open = w.open("dev");
    auto result = run(probe_feature_table(open.channel, 0xFF));
    // Without a table no handle is known, so nothing else can be read either.
    EXPECT_EQ(result.probe, FeatureProbe{});
    EXPECT_FALSE(result.has_battery);
}

TEST(ProbeFeatureTable, UnreachableDeviceIsAllAbsent) {
    testing::World w(json::array({direct_interface("dev", "MX", "0xb034", full_mouse_features())}));
    // With nullopt in place of a device index the fault covers the whole interface, so even the
    // first request times out.
    w.set_faults("dev", std::nullopt, R"({"silent":true})");
    auto open = w.open("dev");
    log::CaptureSink capture("debug");
    auto result = run(probe_feature_table(open.channel, 0xFF));
    EXPECT_EQ(result.probe, FeatureProbe{});
    auto failed = capture.find("Device::new failed", kTarget);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].get("slot"), "255");
    EXPECT_EQ(failed[0].get("error"), "Channel(Timeout)");
}

// The cache wrapper, over one device whose requests are counted.
struct CachedProbeTest : ::testing::Test {
    // Members initialise in declaration order, so the world must stay above the node opened from
    // it. Its battery reads 70, unlike the 10 in the cached entry, which tells a new reading from
    // an old one.
    testing::World w{
        json::array({direct_interface("dev", "MX", "0xb034", full_mouse_features(70))})};
    OpenNode open = w.open("dev");
    ProbeKey key = ProbeKey::node(42);

    // Clears the trace first, so a request count read afterwards covers this one call.
    CachedFeatureProbe probe(std::optional<CachedProbe> cached, std::uint64_t generation,
                             bool online, std::optional<ProbeKey> k) {
        w.world.clear_trace();
        return run(cached_feature_probe(k, open.channel, cached, generation, online, 0xFF));
    }
    // Differs from the real device on purpose: buttons only and a battery at 10. The battery index
    // must stay 4, where the full table has its battery feature, because the single read of a
    // fresh entry takes the index from here.
    CachedProbe entry(std::uint64_t generation, bool has_battery = true) {
        CachedProbe c;
        c.probe.capabilities = Capabilities{.buttons = true};
        c.probe.battery =
            hidpp::BatteryState{10, hidpp::BatteryLevel::Low, hidpp::ChargingStatus::Discharging};
        c.generation = generation;
        c.has_battery = has_battery;
        c.battery_index = 4;
        return c;
    }
};

TEST_F(CachedProbeTest, OfflineSendsNothing) {
    auto without = probe(std::nullopt, 5, false, key);
    EXPECT_EQ(without.probe, FeatureProbe{});
    EXPECT_EQ(without.update, ProbeCacheUpdate::seen(key));
    auto with = probe(entry(1), 99, false, key);  // even a stale entry is only reported
    EXPECT_EQ(with.probe, entry(1).probe);
    EXPECT_EQ(with.update, ProbeCacheUpdate::seen(key));
    // Without a key there is no entry to mark as seen, so the update is empty.
    EXPECT_EQ(probe(std::nullopt, 5, false, std::nullopt).update,
              ProbeCacheUpdate{ProbeUpdateNothing{}});
    EXPECT_EQ(w.request_count(), 0u);
}

TEST_F(CachedProbeTest, FreshEntryCostsOneBatteryRead) {
    // The ages are 10 - 10 = 0 and 24 - 10 = 14, both fresh; the test of stale entries starts at
    // 25, an age of 15.
    for (std::uint64_t generation : {10, 24}) {
        auto r = probe(entry(10), generation, true, key);
        EXPECT_EQ(w.request_count(), 1u);
        ASSERT_TRUE(r.probe.battery);
        EXPECT_EQ(r.probe.battery->percent, 70);
        // Only the battery is replaced. The generation stays 10, so a refresh does not prolong the
        // entry's life and a full probe still comes due.
        auto expected = entry(10);
        expected.probe.battery = r.probe.battery;
        EXPECT_EQ(r.update, ProbeCacheUpdate::refreshed(key, expected));
    }
    // An entry known to have no battery leaves nothing to refresh, so it is served without
    // traffic.
    auto no_battery = probe(entry(10, false), 12, true, key);
    EXPECT_EQ(w.request_count(), 0u);
    EXPECT_EQ(no_battery.update, ProbeCacheUpdate::seen(key));
}

// The one request of the fresh path fails here: the old battery value is reported and the entry is
// marked seen, not rewritten.
TEST_F(CachedProbeTest, FailedBatteryReadKeepsTheEntry) {
    w.set_faults("dev", 0xFF, R"({"errors":[{"feature":"0x1004","code":4}]})");
    auto r = probe(entry(10), 11, true, key);
    EXPECT_EQ(r.probe, entry(10).probe);
    EXPECT_EQ(r.update, ProbeCacheUpdate::seen(key));
}

TEST_F(CachedProbeTest, StaleOrMissingEntryProbesAgain) {
    auto r = probe(entry(10), 25, true, key);
    EXPECT_GT(w.request_count(), 5u);
    ASSERT_TRUE(r.probe.capabilities);
    EXPECT_TRUE(r.probe.capabilities->pointer);
    const auto* probed = std::get_if<ProbeUpdateProbed>(&r.update.value);
    ASSERT_TRUE(probed);
    // The new entry carries the current generation, so its age counts from this probe.
    EXPECT_EQ(probed->entry.generation, 25u);
    EXPECT_TRUE(probed->entry.has_battery);
    EXPECT_EQ(probed->entry.battery_index, 4);
    EXPECT_EQ(probed->entry.probe, r.probe);

    // A probe without a key still runs and reports, but its result cannot be stored.
    auto unkeyed = probe(std::nullopt, 1, true, std::nullopt);
    EXPECT_TRUE(unkeyed.probe.capabilities);
    EXPECT_EQ(unkeyed.update, ProbeCacheUpdate{ProbeUpdateNothing{}});
}

// At generation 50 the entry of generation 1 is long stale, yet old data is preferred to none when
// the device does not answer. The key is marked seen in both cases, even with no entry behind it.
TEST_F(CachedProbeTest, FailedProbeFallsBackToAnyCachedEntry) {
    w.set_faults("dev", std::nullopt, R"({"silent":true})");
    auto stale = probe(entry(1), 50, true, key);
    EXPECT_EQ(stale.probe, entry(1).probe);
    EXPECT_EQ(stale.update, ProbeCacheUpdate::seen(key));
    auto none = probe(std::nullopt, 50, true, key);
    EXPECT_EQ(none.probe, FeatureProbe{});
    EXPECT_EQ(none.update, ProbeCacheUpdate::seen(key));
}

}  // namespace
}  // namespace velmora::hid
