/*
 * Runs probe_bolt_receiver against a simulated receiver and checks the returned entry, the health
 * flags, the cache updates, the log fields and the requests written. The BoltProbe fixture holds
 * the world, the open node, the budgets and the cache. load has to come first because it builds
 * the world; faults and write hooks are set on that world next, and probe then subscribes to
 * receiver events and runs one probe. A log capture must exist before the probe, since the tests
 * read its records afterwards.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async_util.hpp"
#include "hidpp/receiver.hpp"
#include "test_support.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/inventory/probe.hpp"

namespace velmora::hid {
namespace {

using namespace testing;

constexpr std::string_view kTarget = "velmora_hid::inventory::probe";
constexpr const char* kUid = "8C1D4B2A99E04F21";
constexpr std::string_view kCountUnreadable =
    "receiver pairing count unreadable — its devices cannot be confirmed";

// The default unit id suits one slot per receiver. Tests with a second mouse pass another unit,
// because the cache key is built from it and two slots would otherwise share one key.
json mouse_slot(unsigned slot, bool online = true, const char* unit = "a1b2c3d4",
                const char* kind = "mouse", json features = full_mouse_features()) {
    return bolt_slot(slot, "0xb034", kind, online, unit, "MX Master 3S", std::move(features));
}

// Slot 1 is an online mouse, slot 2 an online keyboard without a battery feature, slot 3 an
// offline mouse. Slots 4 to 6 stay empty, so one load covers the probed, the listed and the
// skipped case.
json three_slots() {
    return json::array(
        {mouse_slot(1),
         bolt_slot(2, "0xb378", "keyboard", true, "5e6f7081", "MX Keys S",
                   json::array({feature("0x0001"), feature("0x0005", 1, {{"type", "keyboard"}}),
                                feature("0x1b04", 5)})),
         bolt_slot(3, "0xb025", "mouse", false, "99aabbcc", "MX Anywhere 3S",
                   full_mouse_features())});
}

struct BoltProbe : ::testing::Test {
    std::unique_ptr<testing::World> w;
    OpenNode node;
    // Short windows keep the tests quick; RealDrainWindowAndBudgets puts the defaults back.
    BoltProbeOptions options{30ms, 600ms};
    std::shared_ptr<ProbeCache> cache = std::make_shared<ProbeCache>();

    // Replaces the whole world, so faults and hooks set on an earlier one are gone. The cache is
    // not reset.
    void load(json slots, hidpp::ChannelOptions channel = fast_options().channel) {
        w = std::make_unique<testing::World>(
            json::array({receiver_interface("bolt", "0xc548", kUid, std::move(slots))}));
        node = w->open("bolt", channel);
    }
    NodeProbeOutcome probe(std::uint64_t generation = 1) {
        auto events = hidpp::subscribe_receiver_events(node.channel);
        EXPECT_TRUE(events);
        // Drops what was recorded while the channel was opened, so that receiver_writes returns
        // the probe's own requests.
        w->world.clear_trace();
        return run(probe_bolt_receiver(node.description, node.channel, *events, cache, generation,
                                       options));
    }
    // Requests addressed to the receiver itself.
    std::vector<std::string> receiver_writes() const {
        std::vector<std::string> out;
        // Characters 2 and 3 of the hex text are the second byte, the device index:
        // "10ff83fb000000" goes to the receiver, "1003..." to slot 3.
        for (const auto& r : w->writes("bolt"))
            if (r.substr(2, 2) == "ff") out.push_back(r);
        return out;
    }
};

TEST_F(BoltProbe, RegisterSequenceAndEntry) {
    load(three_slots());
    log::CaptureSink capture("debug");
    auto outcome = probe();

    // The order matters: the receiver's uid, then the pairing count, then the trigger that makes
    // the receiver announce its devices. The slots are read after that.
    std::vector<std::string> expected = {"10ff83fb000000", "10ff8102000000", "10ff8002020000"};
    for (int slot = 1; slot <= 6; ++slot) {
        // Slot 2 gives "10ff83b5520000" for its pairing information and "10ff83b5620100" for its
        // name.
        expected.push_back(fmt::format("10ff83b55{}0000", slot));
        expected.push_back(fmt::format("10ff83b56{}0100", slot));
    }
    // The empty slots' name reads are skipped with their pairing information.
    std::erase_if(expected, [](const std::string& r) {
        return r == "10ff83b5640100" || r == "10ff83b5650100" || r == "10ff83b5660100";
    });
    EXPECT_EQ(receiver_writes(), expected);

    EXPECT_TRUE(outcome.healthy);
    EXPECT_TRUE(outcome.complete);
    ASSERT_TRUE(outcome.entry);
    const auto& entry = *outcome.entry;
    EXPECT_EQ(entry.name, "Logi Bolt Receiver");
    EXPECT_EQ(entry.receiver.vendor_id, 0x046D);
    EXPECT_EQ(entry.receiver.product_id, 0xC548);
    EXPECT_EQ(entry.receiver.receiver_uid, kUid);
    ASSERT_EQ(entry.receiver.devices.size(), 3u);

    const auto& mouse = entry.receiver.devices[0];
    EXPECT_EQ(mouse.slot, 1);
    EXPECT_EQ(mouse.name, "MX Master 3S");
    EXPECT_EQ(mouse.wpid, 0xB034);
    EXPECT_EQ(mouse.kind, DeviceType::Mouse);
    EXPECT_TRUE(mouse.online);
    ASSERT_TRUE(mouse.battery);
    EXPECT_EQ(mouse.battery->percent, 85);
    ASSERT_TRUE(mouse.capabilities);
    EXPECT_TRUE(mouse.capabilities->scroll_inversion);
    ASSERT_TRUE(mouse.model_info);

    const auto& keyboard = entry.receiver.devices[1];
    EXPECT_EQ(keyboard.kind, DeviceType::Keyboard);
    // The keyboard answers its probe, but its feature list holds no battery feature, so the value
    // is absent rather than zero.
    EXPECT_FALSE(keyboard.battery);

    // The offline slot is listed from what the cache knows (nothing here) and never probed.
    const auto& offline = entry.receiver.devices[2];
    EXPECT_FALSE(offline.online);
    // Comes from the receiver's own record, as the slot is not probed.
    EXPECT_EQ(offline.kind, DeviceType::Mouse);
    EXPECT_FALSE(offline.capabilities);
    for (const auto& r : w->writes("bolt")) EXPECT_NE(r.substr(2, 2), "03") << r;

    // One update per paired slot, in slot order. The two probed devices bring new results; the
    // offline one merely marks its key, the bytes of unit "99aabbcc", as seen.
    ASSERT_EQ(outcome.cache_updates.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ProbeUpdateProbed>(outcome.cache_updates[0].value));
    EXPECT_TRUE(std::holds_alternative<ProbeUpdateProbed>(outcome.cache_updates[1].value));
    EXPECT_EQ(outcome.cache_updates[2],
              ProbeCacheUpdate::seen(ProbeKey::unit({0x99, 0xaa, 0xbb, 0xcc})));

    auto count = capture.find("receiver reports pairing count", kTarget);
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(count[0].get("pairing_count"), "3");
    auto drained = capture.find("drained device-arrival events", kTarget);
    ASSERT_EQ(drained.size(), 1u);
    // One announcement per paired slot, the offline one included.
    EXPECT_EQ(drained[0].get("events"), "3");
    auto slots = capture.find("paired slot", kTarget);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].get("wpid"), "b034");
    EXPECT_EQ(slots[0].get("bolt_kind"), "Mouse");
    EXPECT_EQ(slots[0].get("has_event"), "true");
    // The name is logged in quoted form because it is text supplied by the device.
    EXPECT_EQ(slots[0].get("codename"), "\"MX Master 3S\"");
    // Slots 4, 5 and 6.
    EXPECT_EQ(capture.find("slot empty or unreadable", kTarget).size(), 3u);
}

// Four empty slots do not count against the receiver's health: it reports two pairings and two are
// found.
TEST_F(BoltProbe, TwoPairedSlotsAreHealthy) {
    load(json::array({mouse_slot(1), mouse_slot(2, true, "01020304")}));
    log::CaptureSink capture("debug");
    auto outcome = probe();
    EXPECT_TRUE(outcome.healthy && outcome.complete);
    EXPECT_EQ(outcome.entry->receiver.devices.size(), 2u);
    EXPECT_EQ(capture.find("slot empty or unreadable", kTarget).size(), 4u);
    EXPECT_TRUE(
        capture.find("paired-device count mismatch — some slots may be unreadable").empty());
}

TEST_F(BoltProbe, LaterArrivalForASlotDecides) {
    load(json::array({mouse_slot(1)}));
    w->access.on_write = [this](std::uint64_t id, const platform::HidReport& report) {
        // Acts on the trigger request alone, so the injected report arrives in addition to the
        // announcement that the trigger itself causes, which makes two events.
        if (sim::to_hex(report) != "10ff8002020000") return;
        // A second announcement for slot 1: offline, another wpid, keyboard.
        auto injected = w->world.inject(sim::Target::by_id(id), *sim::from_hex("1001410141cdab"));
        EXPECT_TRUE(injected);
    };
    log::CaptureSink capture("debug");
    auto outcome = probe();
    EXPECT_EQ(capture.find("drained device-arrival events")[0].get("events"), "2");
    const auto& d = outcome.entry->receiver.devices.at(0);
    EXPECT_FALSE(d.online);
    // The injected report ends in cd ab: the wpid travels low byte first.
    EXPECT_EQ(d.wpid, 0xABCD);
    EXPECT_EQ(d.kind, DeviceType::Keyboard);  // not probed: the reported kind stands
    EXPECT_FALSE(d.capabilities);
}

TEST_F(BoltProbe, OnlyAnnouncementsAfterTheTriggerCount) {
    load(json::array({mouse_slot(1)}));
    w->access.on_write = [this](std::uint64_t id, const platform::HidReport& report) {
        // Activity before the arrival subscription exists: injected right after the uid
        // read, it reaches the reader ahead of the pairing-count reply, so the order is fixed.
        if (sim::to_hex(report) == "10ff83fb000000") {
            EXPECT_TRUE(w->world.inject(sim::Target::by_id(id), *sim::from_hex("1001410142cdab")));
        }
    };
    log::CaptureSink capture("debug");
    auto outcome = probe();
    EXPECT_EQ(capture.find("drained device-arrival events")[0].get("events"), "1");
    // The injected report would have made slot 1 offline with wpid 0xABCD. Seeing 0xB034 and
    // online shows that it was not taken into account.
    EXPECT_EQ(outcome.entry->receiver.devices.at(0).wpid, 0xB034);
    EXPECT_TRUE(outcome.entry->receiver.devices.at(0).online);
}

TEST_F(BoltProbe, FailedTriggerLeavesEveryoneToThePairingInformation) {
    load(json::array({mouse_slot(1), mouse_slot(2, false, "01020304")}));
    // Only the trigger fails. The pairing count uses the same register with sub id 0x81, so it can
    // still be read.
    w->set_faults("bolt", 0xFF, R"({"errors":[{"register":"0x02","sub_id":"0x80","code":7}]})");
    log::CaptureSink capture("debug");
    auto outcome = probe();
    auto failed =
        capture.find("trigger_device_arrival failed; receiver may report no devices", kTarget);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].get("error"), "RegisterAccess(Busy)");
    EXPECT_EQ(capture.find("drained device-arrival events")[0].get("events"), "0");
    const auto& devices = outcome.entry->receiver.devices;
    ASSERT_EQ(devices.size(), 2u);
    // The wpid is known from announcements only, so it is missing here, while the link state falls
    // back to the pairing information: slot 1 online, slot 2 offline.
    EXPECT_FALSE(devices[0].wpid);
    EXPECT_TRUE(devices[0].online);
    EXPECT_FALSE(devices[1].online);
    EXPECT_EQ(capture.find("paired slot")[0].get("has_event"), "false");
    // A failed trigger alone does not make the probe unhealthy, since the count of two still
    // matches the two slots found.
    EXPECT_TRUE(outcome.healthy);
}

TEST_F(BoltProbe, UnreadableSlotMakesACountMismatch) {
    load(three_slots());
    // Parameter 0x52 is the pairing information of slot 2. The receiver still counts three
    // devices, but just two can be read.
    w->set_faults("bolt", 0xFF, R"({"errors":[{"register":"0xb5","param":"0x52","code":2}]})");
    log::CaptureSink capture("debug");
    auto outcome = probe();
    // The readable slots are still returned, so a caller has to look at healthy and complete
    // before treating an absent device as gone.
    EXPECT_EQ(outcome.entry->receiver.devices.size(), 2u);
    EXPECT_FALSE(outcome.healthy);
    EXPECT_FALSE(outcome.complete);
    auto warn =
        capture.find("paired-device count mismatch — some slots may be unreadable", kTarget);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].get("expected"), "3");
    EXPECT_EQ(warn[0].get("found"), "2");
    // The mismatch warning passes on the error of the slot read, which tells an unreadable slot
    // from an empty one.
    EXPECT_EQ(warn[0].get("error"), "RegisterAccess(InvalidAddress)");
}

TEST_F(BoltProbe, UnreadableCountOrUidDegrade) {
    load(json::array({mouse_slot(1)}));
    // Fails the pairing count and the uid but leaves the slot registers alone, so the device list
    // can still be filled.
    w->set_faults(
        "bolt", 0xFF,
        R"({"errors":[{"register":"0x02","sub_id":"0x81","code":2},{"register":"0xfb","code":2}]})");
    log::CaptureSink capture("debug");
    auto outcome = probe();
    EXPECT_FALSE(outcome.healthy || outcome.complete);
    EXPECT_FALSE(outcome.entry->receiver.receiver_uid);
    EXPECT_EQ(outcome.entry->receiver.devices.size(), 1u);
    EXPECT_EQ(capture.find("receiver reports pairing count")[0].get("pairing_count"), "none");
    // Without a count there is nothing to compare the found slots with, so the unreadable count is
    // warned about instead of a mismatch.
    EXPECT_TRUE(
        capture.find("paired-device count mismatch — some slots may be unreadable").empty());
    auto warn = capture.find(kCountUnreadable, kTarget);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].get("error"), "RegisterAccess(InvalidAddress)");
}

// A receiver that answers every request with an error is a failed probe that says why, not
// an empty receiver.
TEST_F(BoltProbe, AReceiverAnsweringOnlyErrorsIsAFailureNamingTheError) {
    load(json::array({mouse_slot(1), mouse_slot(2, true, "01020304")}));
    // An error entry with just a code applies to every request to the receiver, whatever its
    // register.
    w->set_faults("bolt", 0xFF, R"({"errors":[{"code":8}]})");
    log::CaptureSink capture("info");
    auto outcome = probe();
    // An entry is still returned; the failure shows in the two flags and in the warning.
    ASSERT_TRUE(outcome.entry);
    EXPECT_TRUE(outcome.entry->receiver.devices.empty());
    EXPECT_FALSE(outcome.healthy || outcome.complete);
    auto warn = capture.find(kCountUnreadable, kTarget);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].get("error"), "RegisterAccess(UnknownDevice)");
}

TEST_F(BoltProbe, SlowSlotFallsBackToTheCache) {
    // The budget runs out well before a request's deadline would.
    load(json::array({mouse_slot(1), mouse_slot(2, true, "01020304")}), {.request_timeout = 3s});
    // Slot 1 never answers. A request would wait 3 s for it, so the slot budget of 400 ms is what
    // ends the probe.
    w->set_faults("bolt", 1, R"({"silent":true})");
    options.slot_budget = 400ms;
    CachedProbe cached;
    // Trackball and pointer-only capabilities differ from what the simulated mouse would report,
    // so finding them in the result proves that they came from the cache.
    cached.probe.kind = DeviceType::Trackball;
    cached.probe.capabilities = Capabilities{.pointer = true};
    cached.generation = 1;
    // The bytes of mouse_slot's default unit, "a1b2c3d4"; another key would leave the slot without
    // a fallback.
    const auto key = ProbeKey::unit({0xa1, 0xb2, 0xc3, 0xd4});
    cache->commit({ProbeCacheUpdate::probed(key, cached)});
    log::CaptureSink capture("debug");
    auto outcome = probe(20);  // stale: a full probe is due
    auto timed_out =
        capture.find("Bolt slot probe timed out; using cached data if available", kTarget);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].get("slot"), "1");
    EXPECT_EQ(timed_out[0].get("budget"), "400ms");
    const auto& slow = outcome.entry->receiver.devices.at(0);
    EXPECT_EQ(slow.capabilities, cached.probe.capabilities);
    EXPECT_EQ(slow.kind, DeviceType::Trackball);
    // A probe that timed out only marks the cached entry as seen and does not overwrite it with a
    // partial result.
    EXPECT_EQ(outcome.cache_updates.at(0), ProbeCacheUpdate::seen(key));
    EXPECT_TRUE(outcome.entry->receiver.devices.at(1).capabilities);  // the other slot answered
    EXPECT_TRUE(outcome.healthy);
}

// However a slot's probe is cut short, by its own budget or by the node's, the slot keeps the
// link state the receiver reports and whatever was read of it; only what was not read is absent.
TEST_F(BoltProbe, ABudgetThatRunsOutKeepsTheReportedLinkAndWhatWasRead) {
    struct Case {
        const char* name;
        const char* device_faults;  // of the online mouse
        std::chrono::milliseconds slot_budget;
        std::chrono::milliseconds node_budget;  // the scan's, around the whole probe
        bool capabilities;                      // read before the cut
        bool rest;                              // battery and model information
    };
    // With 100 ms per reply, a budget of 200 or 300 ms has room for two or three replies at most,
    // too few to finish the feature table. In the last case the table is read at full speed and
    // only the battery request hangs, so the capabilities are already known when the node's 500 ms
    // run out.
    const Case cases[] = {
        {"nothing cut", "{}", 5s, 5s, true, true},
        {"the slot's budget, in its feature table", R"({"delay_ms":100})", 200ms, 5s, false, false},
        {"the node's budget, in its feature table", R"({"delay_ms":100})", 5s, 300ms, false, false},
        {"the node's budget, at the battery", R"({"errors":[{"feature":"0x1004","silent":true}]})",
         5s, 500ms, true, false},
    };
    // Every case loads a new world with a request timeout of 10 s, longer than any budget here, so
    // a cut comes from a budget and not from a request giving up. Nothing commits the updates to
    // the shared cache; otherwise the capabilities read in the first case could show up in the
    // second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(json::array({mouse_slot(1), mouse_slot(2, false, "01020304")}),
             {.request_timeout = 10s});
        w->set_faults("bolt", 1, c.device_faults);
        options.slot_budget = c.slot_budget;
        // The probe records its findings here as it goes. When the node's deadline ends the
        // coroutine its return value is lost, and this object, held by the test as well, still has
        // them.
        auto progress = std::make_shared<ProbeProgress>();
        auto events = hidpp::subscribe_receiver_events(node.channel);
        ASSERT_TRUE(events);
        auto finished =
            run(detail::with_deadline(probe_bolt_receiver(node.description, node.channel, *events,
                                                          cache, 1, options, progress),
                                      c.node_budget));
        // finished is empty only when the node's budget ran out; a probe cut by its slot budget
        // still returns an outcome of its own.
        const auto outcome = finished ? *finished : progress->outcome();
        ASSERT_TRUE(outcome.entry);
        const auto& devices = outcome.entry->receiver.devices;
        ASSERT_EQ(devices.size(), 2u);
        // The link state, name, wpid and kind hold in every case, because the receiver supplies
        // them without the device answering.
        EXPECT_TRUE(devices[0].online);
        EXPECT_EQ(devices[0].name, "MX Master 3S");
        EXPECT_EQ(devices[0].wpid, 0xB034);
        EXPECT_EQ(devices[0].kind, DeviceType::Mouse);
        EXPECT_EQ(devices[0].capabilities.has_value(), c.capabilities);
        EXPECT_EQ(devices[0].battery.has_value(), c.rest);
        EXPECT_EQ(devices[0].model_info.has_value(), c.rest);
        EXPECT_FALSE(devices[1].online);
        EXPECT_FALSE(devices[1].capabilities);
    }
}

TEST_F(BoltProbe, KindSourcesAndUnkeyedSlots) {
    // Type 7 is read as Unknown, which leaves slot 2 with an answer that says nothing about its
    // kind.
    auto unknown_type = json::array(
        {feature("0x0001"), feature("0x0005", 1, {{"type", 7u}}), feature("0x1b04", 5)});
    load(json::array({mouse_slot(1, true, "a1b2c3d4", "keyboard"),
                      mouse_slot(2, true, "00000000", "keyboard", unknown_type)}));
    log::CaptureSink capture("debug");
    auto outcome = probe();
    const auto& devices = outcome.entry->receiver.devices;
    EXPECT_EQ(devices[0].kind, DeviceType::Mouse);     // the device's own answer wins
    EXPECT_EQ(devices[1].kind, DeviceType::Keyboard);  // Unknown never replaces the receiver's
    auto disagree = capture.find("device-kind sources disagree — trusting 0x0005", kTarget);
    // Only slot 1 is reported: the Unknown answer from slot 2 does not count as a disagreement.
    ASSERT_EQ(disagree.size(), 1u);
    EXPECT_EQ(disagree[0].get("slot"), "1");
    EXPECT_EQ(disagree[0].get("register_kind"), "Keyboard");
    EXPECT_EQ(disagree[0].get("probed"), "Mouse");
    // A zero unit id is probed but never cached.
    EXPECT_TRUE(devices[1].capabilities);
    // A unit id of 00000000 cannot tell one device from another, so a result stored under it could
    // be served to the wrong one.
    EXPECT_EQ(outcome.cache_updates[1], ProbeCacheUpdate{ProbeUpdateNothing{}});
}

TEST_F(BoltProbe, RealDrainWindowAndBudgets) {
    load(json::array({mouse_slot(1)}));
    // Leaves the fixture's short windows and pins the default values, then shows that a probe with
    // the full 1500 ms window still succeeds.
    options = BoltProbeOptions{};
    EXPECT_EQ(options.drain_window, 1500ms);
    EXPECT_EQ(options.slot_budget, 3s);
    auto outcome = probe();
    EXPECT_TRUE(outcome.healthy);
    EXPECT_EQ(outcome.entry->receiver.devices.size(), 1u);
}

}  // namespace
}  // namespace velmora::hid
