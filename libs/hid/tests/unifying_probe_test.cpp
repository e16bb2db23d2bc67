/*
 * Runs probe_unifying_receiver against a simulated receiver and checks the outcome it returns, the
 * requests it sends and the lines it logs. Each test starts with load(), which builds the world
 * and opens the node, may then set faults, hooks or cache entries, and then probes. World, node,
 * cache and options are fixture state that the probe works on, so changes to them have to come
 * before it runs.
 */
#include <gtest/gtest.h>

#include "hidpp/receiver.hpp"
#include "test_support.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/inventory/probe.hpp"

namespace velmora::hid {
namespace {

using namespace testing;

constexpr std::string_view kTarget = "velmora_hid::inventory::probe";

json mouse(unsigned slot, std::string name = "M720", json features = full_mouse_features()) {
    return unifying_slot(slot, "0x406a", "mouse", std::move(name), std::move(features));
}

struct UnifyingProbe : ::testing::Test {
    std::unique_ptr<testing::World> w;
    OpenNode node;
    // Short waits keep the tests quick; only the last test goes back to the defaults, 1.5 s of
    // arrivals and 3.5 s per slot.
    UnifyingProbeOptions options{30ms, 600ms};
    // A new fixture per test means an empty cache, so a slot that fails its probe has no earlier
    // description to fall back on unless the test commits one.
    std::shared_ptr<ProbeCache> cache = std::make_shared<ProbeCache>();

    // Keys in extra overwrite those of the generated receiver, as when pairing_count is set to 3
    // for two slots. Call this before set_faults() or probe(), which use the world and node it
    // creates.
    void load(json slots, json extra = json::object(),
              hidpp::ChannelOptions channel = fast_options().channel) {
        auto iface = receiver_interface("unifying", "0xc52b", "1234abcd", std::move(slots));
        for (auto& [k, v] : extra.items()) iface["receiver"][k] = v;
        w = std::make_unique<testing::World>(json::array({iface}));
        node = w->open("unifying", channel);
    }
    NodeProbeOutcome probe() {
        // Subscribed before the probe starts, so that no arrival set off by its trigger write can
        // come before there is a listener.
        auto events = hidpp::subscribe_receiver_events(node.channel);
        EXPECT_TRUE(events);
        // Drops what was traced while the node was opened, so writes() begins with the probe's own
        // first request.
        w->world.clear_trace();
        return run(
            probe_unifying_receiver(node.description, node.channel, *events, cache, 1, options));
    }
};

TEST_F(UnifyingProbe, RegisterSequenceAndEntry) {
    load(json::array({mouse(1, "A Very Long Mouse Name")}));
    log::CaptureSink capture("debug");
    auto outcome = probe();
    EXPECT_EQ(w->writes("unifying").at(0), "10ff83b5030000");
    // Characters 2 and 3 of the hex are the device index. Keeping ff leaves the receiver's
    // register traffic and drops the requests to slot 1, whose number the test does not fix.
    std::vector<std::string> receiver;
    for (const auto& r : w->writes("unifying"))
        if (r.substr(2, 2) == "ff") receiver.push_back(r);
    // The order matters: read the UID (b5, parameter 03), the pairing count (register 02) and the
    // notification flags (register 00), switch wireless notifications on, and only then trigger
    // the arrivals with a write to register 02. The last read, b5 with parameter 40, fetches the
    // name of slot 1.
    EXPECT_EQ(receiver,
              (std::vector<std::string>{"10ff83b5030000", "10ff8102000000", "10ff8100000000",
                                        "10ff8000000100", "10ff8002020000", "10ff83b5400000"}));
    ASSERT_TRUE(outcome.entry);
    EXPECT_EQ(outcome.entry->name, "Unifying Receiver");
    // The interface was built with 1234abcd; the UID comes out in upper case, and the cache key
    // below has to use the same form.
    EXPECT_EQ(outcome.entry->receiver.receiver_uid, "1234ABCD");
    ASSERT_EQ(outcome.entry->receiver.devices.size(), 1u);
    const auto& d = outcome.entry->receiver.devices[0];
    EXPECT_EQ(d.name, "A Very Long Mo");  // 14 bytes at most
    EXPECT_EQ(d.wpid, 0x406A);
    EXPECT_TRUE(d.online);
    EXPECT_EQ(d.kind, DeviceType::Mouse);
    EXPECT_TRUE(outcome.healthy && outcome.complete);
    ASSERT_EQ(outcome.cache_updates.size(), 1u);
    const auto* probed = std::get_if<ProbeUpdateProbed>(&outcome.cache_updates[0].value);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->key, ProbeKey::unifying_slot("1234ABCD", 1));
    auto slots = capture.find("unifying paired slot", kTarget);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].get("kind"), "Mouse");
    EXPECT_EQ(slots[0].get("wpid"), "406a");
}

TEST_F(UnifyingProbe, UnannouncedDevicesAreMissing) {
    // Three pairings are claimed but two devices announce themselves. Nothing failed, so the
    // outcome is healthy, yet one device is unaccounted for, so it is not complete.
    load(json::array({mouse(1), mouse(2)}), {{"pairing_count", 3u}});
    log::CaptureSink capture("debug");
    auto outcome = probe();
    EXPECT_EQ(outcome.entry->receiver.devices.size(), 2u);
    EXPECT_TRUE(outcome.healthy);
    EXPECT_FALSE(outcome.complete);
    auto differ = capture.find(
        "online devices differ from pairing count; offline devices not yet surfaced for Unifying",
        kTarget);
    ASSERT_EQ(differ.size(), 1u);
    EXPECT_EQ(differ[0].level, log::Level::Debug);
    EXPECT_EQ(differ[0].get("expected"), "3");
    EXPECT_EQ(differ[0].get("found"), "2");
}

TEST_F(UnifyingProbe, RecordsMergeBySlotInAscendingOrder) {
    load(json::array({mouse(2, "Two")}));
    w->access.on_write = [this](std::uint64_t id, const platform::HidReport& report) {
        // Reacts to the arrival trigger alone, so the records land while the probe is collecting
        // arrivals.
        if (sim::to_hex(report) != "10ff8002020000") return;
        // Byte 1 is the slot, byte 2 the arrival notification 41, byte 4 the kind and the last two
        // the wpid. The slots come as 3, 1, 2 so that the ascending result cannot be mere arrival
        // order.
        for (const char* r : {"1003410003aaaa", "1001410001bbbb", "1002410006cccc"})
            EXPECT_TRUE(w->world.inject(sim::Target::by_id(id), *sim::from_hex(r)));
    };
    log::CaptureSink capture("debug");
    auto outcome = probe();
    // Three injected records plus the simulator's own for slot 2; the two for slot 2 merge into
    // one device, which leaves three.
    EXPECT_EQ(capture.find("drained device-arrival events")[0].get("events"), "4");
    const auto& devices = outcome.entry->receiver.devices;
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].slot, 1);
    EXPECT_EQ(devices[1].slot, 2);
    EXPECT_EQ(devices[2].slot, 3);
    // Slot 2's later record decides its wpid and kind; it still answers its probe.
    EXPECT_EQ(devices[1].wpid, 0xCCCC);
    EXPECT_EQ(devices[1].kind, DeviceType::Mouse);
    EXPECT_TRUE(devices[1].online);
    // Slots 1 and 3 have no device: their probes fail, they are listed offline, unnamed.
    EXPECT_FALSE(devices[0].online);
    EXPECT_FALSE(devices[0].capabilities);
    EXPECT_FALSE(devices[0].name);
    EXPECT_EQ(devices[0].kind, DeviceType::Keyboard);
    EXPECT_EQ(devices[2].kind, DeviceType::Numpad);
    // A failed probe has nothing new to store, so slot 1 is reported as seen rather than probed.
    EXPECT_EQ(outcome.cache_updates[0],
              ProbeCacheUpdate::seen(ProbeKey::unifying_slot("1234ABCD", 1)));
}

TEST_F(UnifyingProbe, UnreadableUidUsesTheProductIdInCacheKeys) {
    load(json::array({mouse(1)}));
    // The fault matches parameter 03 only, so name reads through the same register b5 still work.
    w->set_faults("unifying", 0xFF, R"({"errors":[{"register":"0xb5","param":"0x03","code":2}]})");
    log::CaptureSink capture("debug");
    auto outcome = probe();
    EXPECT_FALSE(outcome.entry->receiver.receiver_uid);
    ASSERT_EQ(
        capture.find("Unifying receiver UID unavailable; cache isolation may be degraded", kTarget)
            .size(),
        1u);
    const auto* probed = std::get_if<ProbeUpdateProbed>(&outcome.cache_updates.at(0).value);
    ASSERT_TRUE(probed);
    // The fallback is the product id given in load(), which receivers of the same model share;
    // hence the warning about cache isolation.
    EXPECT_EQ(probed->key, ProbeKey::unifying_slot("pid:c52b", 1));
}

TEST_F(UnifyingProbe, NotificationSwitchFailureIsOnlyLogged) {
    load(json::array({mouse(1)}));
    // Sub-id 81 is the read of the flags, which comes before the write that would switch them on.
    w->set_faults("unifying", 0xFF, R"({"errors":[{"register":"0x00","sub_id":"0x81","code":2}]})");
    log::CaptureSink capture("debug");
    auto outcome = probe();
    auto failed = capture.find("enable wireless notifications failed", kTarget);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].get("error"), "RegisterAccess(InvalidAddress)");
    // With the flags unread, the write to register 00 must not be sent at all.
    for (const auto& r : w->writes("unifying")) EXPECT_NE(r.substr(0, 8), "10ff8000") << r;
    // The receiver's flags stayed off, so it announced nothing.
    ASSERT_TRUE(outcome.entry);
    EXPECT_TRUE(outcome.entry->receiver.devices.empty());
    // One pairing and no arrivals make the outcome incomplete, but this failure does not make it
    // unhealthy.
    EXPECT_TRUE(outcome.healthy);
    EXPECT_FALSE(outcome.complete);
}

TEST_F(UnifyingProbe, UnreadableCountIsAFailureNamingTheError) {
    load(json::array({mouse(1)}));
    // Refuses only the read (81) of register 02; the arrival trigger is a write (80) to the same
    // register and still works, so the device is listed.
    w->set_faults("unifying", 0xFF, R"({"errors":[{"register":"0x02","sub_id":"0x81","code":2}]})");
    log::CaptureSink capture("info");
    auto outcome = probe();
    ASSERT_TRUE(outcome.entry);
    EXPECT_EQ(outcome.entry->receiver.devices.size(), 1u);
    // Both flags must be false: without a count there is nothing to compare the one found device
    // with.
    EXPECT_FALSE(outcome.healthy || outcome.complete);
    auto warn = capture.find("receiver pairing count unreadable — its devices cannot be confirmed",
                             kTarget);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].get("error"), "RegisterAccess(InvalidAddress)");
}

TEST_F(UnifyingProbe, FailedTriggerGivesNoEntry) {
    load(json::array({mouse(1)}));
    // The reverse of the count test: the count can be read, but the trigger write to register 02
    // is refused.
    w->set_faults("unifying", 0xFF, R"({"errors":[{"register":"0x02","sub_id":"0x80","code":7}]})");
    auto outcome = probe();
    EXPECT_FALSE(outcome.entry);
    EXPECT_FALSE(outcome.healthy || outcome.complete);
    EXPECT_TRUE(outcome.cache_updates.empty());
}

TEST_F(UnifyingProbe, SlowDeviceKeepsItsCachedDescription) {
    // The 3 s request timeout outlasts the 400 ms slot budget, so it is the budget that ends the
    // probe.
    load(json::array({mouse(1)}), json::object(), {.request_timeout = 3s});
    // Only device index 1 goes silent; the receiver at ff still answers and announces the slot.
    w->set_faults("unifying", 1, R"({"silent":true})");
    options.slot_budget = 400ms;
    CachedProbe cached;
    cached.probe.capabilities = Capabilities{.buttons = true};
    cached.generation = 0;
    // The key must match the one the probe builds, with the upper-case UID and the slot, or the
    // entry would not be found.
    cache->commit({ProbeCacheUpdate::probed(ProbeKey::unifying_slot("1234ABCD", 1), cached)});
    log::CaptureSink capture("debug");
    auto events = hidpp::subscribe_receiver_events(node.channel);
    // Called directly because probe() passes 1 where this test passes 40; the entry committed with
    // generation 0 must still be used.
    auto outcome =
        run(probe_unifying_receiver(node.description, node.channel, *events, cache, 40, options));
    auto timed_out =
        capture.find("Unifying slot probe timed out; using cached data if available", kTarget);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].get("budget"), "400ms");
    const auto& d = outcome.entry->receiver.devices.at(0);
    EXPECT_TRUE(d.online);  // the cache knows its capabilities
    EXPECT_EQ(d.capabilities, cached.probe.capabilities);
}

TEST_F(UnifyingProbe, RealDrainWindowAndDeviceBudget) {
    // The default request timeout is 5 s, longer than the 3.5 s slot budget, so the budget runs
    // out first.
    load(json::array({mouse(1), mouse(2)}), json::object(), hidpp::ChannelOptions{});
    w->set_faults("unifying", 2, R"({"silent":true})");
    options = UnifyingProbeOptions{};
    log::CaptureSink capture("debug");
    auto outcome = probe();  // 1.5 s of arrivals, then slot 2 runs into its 3.5 s
    auto timed_out =
        capture.find("Unifying slot probe timed out; using cached data if available", kTarget);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].get("slot"), "2");
    EXPECT_EQ(timed_out[0].get("budget"), "3.5s");
    const auto& devices = outcome.entry->receiver.devices;
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0].online);
    // Silent like the device in the previous test, but with no cached capabilities it is listed
    // offline.
    EXPECT_FALSE(devices[1].online);
}

}  // namespace
}  // namespace velmora::hid
