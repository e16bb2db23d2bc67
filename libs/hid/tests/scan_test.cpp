#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "async_util.hpp"
#include "test_support.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/inventory.hpp"

namespace velmora::hid {
namespace {

using namespace testing;

constexpr std::string_view kTarget = "velmora_hid::inventory";

json bolt_with_two() {
    return receiver_interface("bolt", "0xc548", "8C1D4B2A99E04F21",
                              json::array({bolt_slot(1, "0xb034", "mouse", true, "a1b2c3d4",
                                                     "MX Master 3S", full_mouse_features(80)),
                                           bolt_slot(2, "0xb035", "mouse", true, "a1b2c3d5",
                                                     "MX Anywhere", full_mouse_features(40))}));
}

json receiver_secondary() {
    // Shares vendor and product id with the Bolt receiver, but its usage page and usage are those
    // of an ordinary keyboard. A scan must leave it out of the HID++ candidates on that ground.
    return {{"key", "kbd-if"},        {"name", "USB Receiver"}, {"vendor_id", "0x046d"},
            {"product_id", "0xc548"}, {"usage_page", "0x0001"}, {"usage", "0x0006"}};
}

// Lists what the layer below listed when frozen, as a layer whose listing lags behind.
class LaggingListing final : public platform::HidAccess {
  public:
    explicit LaggingListing(platform::HidAccess& inner) : inner_(inner) {}
    void freeze() { frozen_ = inner_.enumerate(); }
    std::expected<std::vector<platform::HidDeviceInfo>, platform::HidError> enumerate() override {
        return frozen_ ? *frozen_ : inner_.enumerate();
    }
    std::expected<platform::HidOpened, platform::HidError> open(
        const platform::HidDeviceInfo& info) override {
        return inner_.open(info);
    }
    base::QueueReceiver<platform::HotplugEvent> watch_hotplug() override {
        return inner_.watch_hotplug();
    }

  private:
    platform::HidAccess& inner_;
    std::optional<std::expected<std::vector<platform::HidDeviceInfo>, platform::HidError>> frozen_;
};

template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
}

InventorySnapshot scan(InventoryScanner& scanner) {
    auto result = run(scan_inventory(scanner));
    // A gtest ASSERT cannot be used in a function that returns a value. On an error the test is
    // marked as failed and goes on with an empty snapshot whose flags are both false.
    EXPECT_TRUE(result) << (result ? "" : result.error().debug());
    return result.value_or(InventorySnapshot{{}, false, false});
}

std::vector<std::string> names(const InventorySnapshot& s) {
    std::vector<std::string> out;
    for (const auto& e : s.entries) out.push_back(e.name);
    return out;
}

TEST(ScanInventory, NoCandidatesIsAnEmptyHealthyPass) {
    testing::World w(json::array({receiver_secondary()}));
    // The scanner keeps a pointer to the world's access object, so the world is declared first and
    // destroyed last.
    InventoryScanner scanner(fast_options(), &w.access);
    auto s = scan(scanner);
    EXPECT_TRUE(s.entries.empty());
    EXPECT_TRUE(s.all_complete && s.all_healthy);
    // A pass without candidates still advances the generation.
    EXPECT_EQ(scanner.generation, 1u);
}

TEST(ScanInventory, ChannelsAreReusedAndASteadyPassOnlyRefreshesBatteries) {
    testing::World w(
        json::array({bolt_with_two(), receiver_secondary(),
                     direct_interface("g502", "G502 X", "0xc099", full_mouse_features(60))}));
    InventoryScanner scanner(fast_options(), &w.access);
    log::CaptureSink capture("debug");
    auto first = scan(scanner);
    EXPECT_EQ(names(first), (std::vector<std::string>{"Logi Bolt Receiver", "G502 X"}));
    EXPECT_TRUE(first.all_complete && first.all_healthy);
    // Three interfaces are plugged in, but the receiver's keyboard interface is not a candidate.
    EXPECT_EQ(capture.find("HID++ candidate interfaces", kTarget).at(0).get("count"), "2");
    const auto& direct = first.entries[1];
    EXPECT_EQ(direct.receiver.product_id, 0xC099);
    // A direct device is reported as an entry without a receiver uid, holding itself as the single
    // device at slot 0xFF.
    EXPECT_FALSE(direct.receiver.receiver_uid);
    ASSERT_EQ(direct.receiver.devices.size(), 1u);
    EXPECT_EQ(direct.receiver.devices[0].slot, 0xFF);
    EXPECT_EQ(direct.receiver.devices[0].name, "G502 X");
    EXPECT_FALSE(direct.receiver.devices[0].wpid);
    EXPECT_EQ(direct.receiver.devices[0].kind, DeviceType::Mouse);
    EXPECT_EQ(scanner.channels.size(), 2u);
    // Two devices behind the receiver and the direct mouse make three cached probes, although
    // there are two channels.
    EXPECT_EQ(scanner.probe_cache.entries().size(), 3u);
    EXPECT_EQ(
        capture.find("BT-direct / wired device recognised", "velmora_hid::inventory::probe").size(),
        1u);

    // One percent is changed between the passes, so the second pass must read the battery anew and
    // cannot simply repeat the first snapshot.
    ASSERT_TRUE(
        w.world.configure_feature(sim::Target::by_key("g502"), 0xFF, 0x1004, {{"percent", 59u}}));
    // Without this the write counts below would include the requests of the first pass.
    w.world.clear_trace();
    auto second = scan(scanner);
    EXPECT_EQ(w.access.opens.load(), 2);  // nothing opened again
    // Receiver: uid, count, trigger, six pairing-information and two name reads; then one
    // battery read per device.
    EXPECT_EQ(w.writes("bolt").size(), 11u + 2u);
    EXPECT_EQ(w.writes("g502").size(), 1u);
    EXPECT_EQ(second.entries[1].receiver.devices[0].battery->percent, 59);
    // Comparing the whole snapshot shows that what came from the cache, such as names and
    // capabilities, is the same as when it was first read.
    auto expected = first;
    expected.entries[1].receiver.devices[0].battery->percent = 59;
    EXPECT_EQ(second, expected);
}

TEST(ScanInventory, DirectInterfacesWithoutConfigFeaturesAreSkipped) {
    // Both interfaces end up without an entry, but for different reasons: one has a readable
    // feature table with nothing of interest, the other returns an error when its table is read.
    testing::World w(json::array({
        direct_interface("wheel-only", "Receiver aux", "0xc53f",
                         json::array({feature("0x0001"), feature("0x2121")})),
        direct_interface("broken", "Broken", "0xc099", full_mouse_features()),
    }));
    w.set_faults("broken", 0xFF, R"({"errors":[{"feature":"0x0001","code":4}]})");
    InventoryScanner scanner(fast_options(), &w.access);
    log::CaptureSink capture("debug");
    auto s = scan(scanner);
    EXPECT_TRUE(s.entries.empty());
    auto skipped = capture.find(
        "slot 0xff exposes no battery or config feature — likely a receiver secondary interface; "
        "skipping",
        "velmora_hid::inventory::probe");
    ASSERT_EQ(skipped.size(), 2u);  // the probes run concurrently: their lines come in any order
    std::map<std::string, std::string> has_model;
    for (const auto& e : skipped) {
        EXPECT_EQ(e.get("vid"), "046d");
        has_model[e.get("pid").value_or("")] = e.get("has_model").value_or("");
    }
    EXPECT_EQ(has_model,
              (std::map<std::string, std::string>{{"c53f", "false"}, {"c099", "false"}}));
    // The wheel-only table answered (a clean skip); the broken one did not (a failure).
    EXPECT_FALSE(s.all_healthy || s.all_complete);
    // A clean skip must leave no failure behind, or the channel of a harmless interface would be
    // dropped after a few passes.
    EXPECT_FALSE(scanner.ledger.failures.contains(w.id("wheel-only")));
    EXPECT_EQ(scanner.ledger.failures.at(w.id("broken")), 1);
}

// One node that stops answering: replayed, dropped after the second failure, reopened.
TEST(ScanInventory, FailingNodeIsReplayedDroppedAndReopened) {
    testing::World w(json::array({
        direct_interface("flaky", "Flaky", "0xc099", full_mouse_features()),
        direct_interface("steady", "Steady", "0xc08b", full_mouse_features()),
    }));
    auto options = fast_options();
    options.channel.request_timeout = 3s;
    options.node_budget = 600ms;  // a silent device runs out of its budget before a request does
    InventoryScanner scanner(options, &w.access);
    log::CaptureSink capture("debug");
    // This pass fills the ledger with the good results that the failing passes below replay.
    auto healthy = scan(scanner);
    ASSERT_EQ(names(healthy), (std::vector<std::string>{"Flaky", "Steady"}));

    w.set_faults("flaky", std::nullopt, R"({"silent":true})");
    capture.clear();
    auto second = scan(scanner);
    EXPECT_EQ(second.entries, healthy.entries);  // replayed
    // Replayed entries look like fresh ones, so the two flags are how a caller learns that the
    // pass was not.
    EXPECT_FALSE(second.all_complete || second.all_healthy);
    auto timed_out = capture.find("device probe timed out — treating as a failed probe", kTarget);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].get("budget"), "600ms");
    // One failure is tolerated and the channel stays open; the drop comes with the second in a
    // row.
    EXPECT_TRUE(scanner.channels.contains(w.id("flaky")));

    capture.clear();
    auto third = scan(scanner);
    // The entry is still replayed in the very pass that drops the channel.
    EXPECT_EQ(third.entries, healthy.entries);
    EXPECT_FALSE(scanner.channels.contains(w.id("flaky")));
    EXPECT_EQ(
        capture.find("node probe keeps failing — dropping its channel to reopen next tick", kTarget)
            .size(),
        1u);

    // The silence has to end first, so that the refused open is the one thing wrong in the fourth
    // pass.
    w.world.clear_faults();
    w.set_faults("flaky", std::nullopt, R"({"open_failures":1,"open_error":"busy"})");
    capture.clear();
    auto fourth = scan(scanner);
    auto failed_open = capture.find("failed to open HID++ channel — retrying next tick", kTarget);
    ASSERT_EQ(failed_open.size(), 1u);
    EXPECT_EQ(failed_open[0].get("error"), "Hid(Message(\"busy\"))");
    // The replayed entry comes after every probed one.
    EXPECT_EQ(names(fourth), (std::vector<std::string>{"Steady", "Flaky"}));
    EXPECT_FALSE(fourth.all_complete || fourth.all_healthy);

    const int opens = w.access.opens.load();
    // The single open failure is used up, so flaky opens now while steady keeps its channel:
    // exactly one more open. Success also clears the failure count and restores the original
    // order.
    auto fifth = scan(scanner);
    EXPECT_EQ(w.access.opens.load(), opens + 1);
    EXPECT_EQ(fifth.entries, healthy.entries);
    EXPECT_TRUE(fifth.all_complete && fifth.all_healthy);
    EXPECT_FALSE(scanner.ledger.failures.contains(w.id("flaky")));
}

TEST(ScanInventory, AClosedChannelIsReopenedAtTheNextPass) {
    testing::World w(json::array({
        direct_interface("flaky", "Flaky", "0xc099", full_mouse_features()),
        direct_interface("steady", "Steady", "0xc08b", full_mouse_features()),
    }));
    InventoryScanner scanner(fast_options(), &w.access);
    auto healthy = scan(scanner);
    ASSERT_EQ(names(healthy), (std::vector<std::string>{"Flaky", "Steady"}));

    // The reader dies of an unexpected error: a matcher that throws on the ping's reply.
    auto channel = scanner.channels.at(w.id("flaky")).channel;
    // A short HID++ message to device 0xFF: feature index 0, then 0x11 for function 1 with
    // software id 1, and 0x5A as the ping data to be echoed.
    auto ping = hidpp::HidppMessage::from_wire(
        std::vector<std::uint8_t>{0x10, 0xFF, 0x00, 0x11, 0x00, 0x00, 0x5A});
    ASSERT_TRUE(ping);
    auto killed = run(channel->request(
        *ping, [](const hidpp::HidppMessage&) -> bool { throw std::runtime_error("broke"); }));
    // The waiting request is completed with a closed error when the reader ends; it does not run
    // into its timeout.
    EXPECT_EQ(killed, std::unexpected(hidpp::ChannelError::closed()));
    ASSERT_TRUE(channel->closed());
    // Gives up the test's hold on the dead channel before the scanner replaces it.
    channel.reset();

    log::CaptureSink capture("debug");
    const int opens = w.access.opens.load();
    auto next = scan(scanner);
    EXPECT_EQ(w.access.opens.load(), opens + 1);
    EXPECT_EQ(next.entries, healthy.entries);
    // A channel found closed is reopened within the same pass and probed at once, so nothing is
    // replayed and the pass counts as complete and healthy.
    EXPECT_TRUE(next.all_complete && next.all_healthy);
    auto reopened = capture.find("HID++ channel closed — reopening it", kTarget);
    ASSERT_EQ(reopened.size(), 1u);
    EXPECT_EQ(reopened[0].get("name"), "Flaky");
    EXPECT_FALSE(scanner.channels.at(w.id("flaky")).channel->closed());
}

TEST(ScanInventory, VanishedInterfaceIsForgottenAndItsCacheEntryEvicted) {
    testing::World w(
        json::array({direct_interface("mouse", "G502", "0xc099", full_mouse_features())}));
    InventoryScanner scanner(fast_options(), &w.access);
    const auto old_id = w.id("mouse");
    ASSERT_EQ(scan(scanner).entries.size(), 1u);
    // Gives the ledger a failure count for the node, so the test can see that it is removed along
    // with the last good result.
    scanner.ledger.failures[old_id] = 1;  // as if it had just failed once

    ASSERT_TRUE(w.world.unplug(sim::Target::by_key("mouse")));
    auto gone = scan(scanner);
    EXPECT_TRUE(gone.entries.empty());
    // A node that is no longer enumerated is not a failed one: its entry is not replayed and the
    // pass stays healthy.
    EXPECT_TRUE(gone.all_healthy);
    EXPECT_TRUE(scanner.channels.empty());
    EXPECT_FALSE(scanner.ledger.last_good.contains(old_id));
    EXPECT_FALSE(scanner.ledger.failures.contains(old_id));

    ASSERT_TRUE(w.world.plug("mouse"));
    // Plugging in again gives the interface a new id, so nothing stored under the old id is picked
    // up by the returning mouse.
    EXPECT_NE(w.id("mouse"), old_id);
    auto back = scan(scanner);
    EXPECT_EQ(back.entries.size(), 1u);
    EXPECT_TRUE(scanner.channels.contains(w.id("mouse")));

    // The old node's cache entry goes at the fourth pass without it.
    const auto old_key = ProbeKey::node(old_id);
    // The old node was absent from the pass after unplugging and from the one after plugging in
    // again; this is the third miss, which the cache entry survives. The next scan is the fourth.
    scan(scanner);
    EXPECT_NE(scanner.probe_cache.get(old_key), nullptr);
    scan(scanner);
    EXPECT_EQ(scanner.probe_cache.get(old_key), nullptr);
}

// A receiver unplugged while its probe waits for what can no longer come (answers, the
// arrival announcements): the probe ends at once and the node counts as vanished, not as
// failing, so the pass shows its devices gone and their return is a new arrival.
TEST(ScanInventory, AnInterfaceRemovedMidProbeIsForgottenAtOnce) {
    struct Case {
        const char* name;
        const char* faults;     // of the receiver once the first pass is done
        std::string unplug_at;  // the write after which it goes
    };
    const Case cases[] = {
        {"a silent receiver, at its first request", R"({"silent":true})", "10ff83fb000000"},
        {"while its arrivals are drained", "{}", "10ff8002020000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::World w(json::array({
            bolt_with_two(),
            direct_interface("g502", "G502 X", "0xc099", full_mouse_features()),
        }));
        // The receiver's last good entry, from an earlier pass.
        InventoryScanner earlier(fast_options(), &w.access);
        const auto healthy = scan(earlier);
        ASSERT_EQ(names(healthy), (std::vector<std::string>{"Logi Bolt Receiver", "G502 X"}));
        const auto bolt = w.id("bolt");
        auto options = fast_options();
        options.node_budget = 60s;  // neither may be waited out
        options.bolt.drain_window = 60s;
        InventoryScanner scanner(options, &w.access);
        update_node_ledger(scanner.ledger, bolt, true, healthy.entries[0]);

        w.set_faults("bolt", std::nullopt, c.faults);
        std::atomic<bool> unplugged{false};
        w.access.on_write = [&](std::uint64_t id, const platform::HidReport& report) {
            if (id == bolt && sim::to_hex(report).starts_with(c.unplug_at) &&
                !unplugged.exchange(true))
                (void)w.world.unplug(sim::Target::by_key("bolt"));
        };
        log::CaptureSink capture("debug");
        auto pass = run(detail::with_deadline(scan_inventory(scanner), 10s));
        ASSERT_TRUE(pass.has_value()) << "the pass waited for the unplugged receiver";
        ASSERT_TRUE(*pass);
        const auto& gone = **pass;
        EXPECT_TRUE(unplugged.load());
        EXPECT_EQ(names(gone), (std::vector<std::string>{"G502 X"}));
        EXPECT_TRUE(
            capture.find("device probe timed out — treating as a failed probe", kTarget).empty());
        EXPECT_TRUE(capture
                        .find("node probe failed — replaying its last good inventory",
                              "velmora_hid::node_ledger")
                        .empty());
        auto removed = capture.find("HID++ interface removed — forgetting it", kTarget);
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].get("name"), "USB Receiver");
        EXPECT_FALSE(scanner.channels.contains(bolt));
        EXPECT_FALSE(scanner.ledger.last_good.contains(bolt));
        EXPECT_FALSE(scanner.ledger.failures.contains(bolt));
        // Not everything was seen; nothing that is still there failed.
        EXPECT_FALSE(gone.all_complete);
        EXPECT_TRUE(gone.all_healthy);
        w.access.on_write = nullptr;
    }
}

// The access layer may list an interface a moment after it reported it gone. Such a node is
// forgotten and opened afresh; when the open finds it gone, nothing of it is replayed.
TEST(ScanInventory, AnInterfaceReportedGoneButStillListedIsNotReplayed) {
    testing::World w(json::array({bolt_with_two()}));
    LaggingListing access(w.access);
    InventoryScanner scanner(fast_options(), &access);
    ASSERT_EQ(names(scan(scanner)), (std::vector<std::string>{"Logi Bolt Receiver"}));
    const auto bolt = w.id("bolt");

    access.freeze();
    ASSERT_TRUE(w.world.unplug(sim::Target::by_key("bolt")));
    ASSERT_TRUE(eventually([&] { return scanner.channels.at(bolt).channel->closed(); }));
    log::CaptureSink capture("debug");
    auto gone = scan(scanner);
    EXPECT_TRUE(gone.entries.empty());
    EXPECT_TRUE(capture.find("failed to open HID++ channel — retrying next tick", kTarget).empty());
    EXPECT_FALSE(capture.find("HID++ interface removed — forgetting it", kTarget).empty());
    EXPECT_FALSE(scanner.ledger.last_good.contains(bolt));
    EXPECT_FALSE(scanner.ledger.failures.contains(bolt));
    EXPECT_FALSE(gone.all_complete);
    EXPECT_TRUE(gone.all_healthy);
}

TEST(ScanInventory, EnumerationFailureKeepsTheScanner) {
    testing::World w(
        json::array({direct_interface("mouse", "G502", "0xc099", full_mouse_features())}));
    InventoryScanner scanner(fast_options(), &w.access);
    scan(scanner);
    w.access.fail_enumeration = true;
    auto failed = run(scan_inventory(scanner));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "HID transport error");
    // The generation advances even though the pass failed.
    EXPECT_EQ(scanner.generation, 2u);
    // A failed enumeration says nothing about which nodes exist, so channels, ledger and miss
    // counts must stay as they were. If such passes counted as misses, four in a row would empty
    // the cache.
    EXPECT_EQ(scanner.channels.size(), 1u);
    EXPECT_EQ(scanner.ledger.last_good.size(), 1u);
    EXPECT_EQ(scanner.probe_cache.misses().size(), 0u);
}

TEST(ScanInventory, SlowNodesDoNotHoldUpTheOthers) {
    testing::World w(json::array({
        bolt_with_two(),
        direct_interface("slow", "Slow", "0xc099", full_mouse_features()),
    }));
    w.set_faults("slow", std::nullopt, R"({"silent":true})");
    auto options = fast_options();
    options.node_budget = 800ms;
    options.channel.request_timeout = 3s;
    InventoryScanner scanner(options, &w.access);
    auto s = scan(scanner);
    // There was no earlier pass, so the silent node has no good result to replay and is simply
    // missing, while both receiver devices are reported in full.
    ASSERT_EQ(names(s), (std::vector<std::string>{"Logi Bolt Receiver"}));
    EXPECT_EQ(s.entries[0].receiver.devices.size(), 2u);
    EXPECT_FALSE(s.all_complete || s.all_healthy);
}

// The node budget at its real value: a silent direct device whose requests would wait
// longer than the budget is cut off by it.
TEST(ScanInventory, RealNodeBudget) {
    testing::World w(
        json::array({direct_interface("mute", "Mute", "0xc099", full_mouse_features())}));
    w.set_faults("mute", std::nullopt, R"({"silent":true})");
    ScanOptions options;
    options.channel.request_timeout = 30s;  // so only the node budget can end the probe
    InventoryScanner scanner(options, &w.access);
    // No budget was set above, so this pins the default; the scan below takes about that long.
    EXPECT_EQ(scanner.options().node_budget, 6s);
    log::CaptureSink capture("debug");
    auto s = scan(scanner);
    auto timed_out = capture.find("device probe timed out — treating as a failed probe", kTarget);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].get("budget"), "6s");
    EXPECT_TRUE(s.entries.empty());
    EXPECT_FALSE(s.all_complete || s.all_healthy);
}

TEST(ScanInventory, RealBudgets) {
    testing::World w(json::array({bolt_with_two()}));
    // The fault is limited to device index 2, so the receiver's own registers and slot 1 still
    // answer.
    w.set_faults("bolt", 2, R"({"silent":true})");
    InventoryScanner scanner({}, &w.access);
    EXPECT_EQ(scanner.options().node_budget, 6s);
    EXPECT_EQ(scanner.options().channel.request_timeout, 5s);
    log::CaptureSink capture("debug");
    // Together that is about 4.5 s, within the node budget of 6 s, so the slot times out but the
    // receiver's probe is not cut off.
    auto s = scan(scanner);  // drain 1.5 s, then slot 2 runs into its 3 s budget
    auto slow = capture.find("Bolt slot probe timed out; using cached data if available");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0].get("budget"), "3s");
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_TRUE(s.entries[0].receiver.devices[0].capabilities);
    // The timeout falls back on cached data, but a first pass has none, so slot 2 is listed
    // without capabilities.
    EXPECT_FALSE(s.entries[0].receiver.devices[1].capabilities);
    EXPECT_TRUE(s.all_healthy);  // the receiver itself answered everything
}

// Slow devices must not vanish. At the real budgets and a uniform reply latency, a node whose
// budget runs out keeps what its probe finished: the receiver's identity and every slot read
// so far, unfinished ones with the link state the receiver reports, as a failed and incomplete
// probe.
TEST(ScanInventory, UniformLatencyKeepsWhatTheProbesFinishedAndTheReportedLinks) {
    struct Case {
        int delay_ms;
        std::vector<std::string> names;  // the entries of the pass
        std::size_t bolt_slots;          // at least these Bolt slots are read within the budget
    };
    const Case cases[] = {
        {200, {"Logi Bolt Receiver", "G502 X"}, 2},  // the direct mouse finishes in time
        {700, {"Logi Bolt Receiver"}, 1},            // its feature table does not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay_ms);
        testing::World w(json::array({bolt_with_two(), direct_interface("g502", "G502 X", "0xc099",
                                                                        full_mouse_features())}));
        const std::string slow = R"({"delay_ms":)" + std::to_string(c.delay_ms) + "}";
        w.set_faults("bolt", std::nullopt, slow.c_str());
        w.set_faults("g502", std::nullopt, slow.c_str());
        InventoryScanner scanner({}, &w.access);
        log::CaptureSink capture("debug");
        auto s = scan(scanner);
        EXPECT_EQ(names(s), c.names);
        EXPECT_FALSE(s.all_complete || s.all_healthy);
        EXPECT_FALSE(
            capture.find("device probe timed out — treating as a failed probe", kTarget).empty());
        ASSERT_FALSE(s.entries.empty());
        const auto& bolt = s.entries[0].receiver;
        EXPECT_EQ(bolt.receiver_uid, "8C1D4B2A99E04F21");
        ASSERT_GE(bolt.devices.size(), c.bolt_slots);
        for (std::size_t i = 0; i < bolt.devices.size(); ++i) {
            EXPECT_EQ(bolt.devices[i].slot, i + 1);
            EXPECT_TRUE(bolt.devices[i].online);  // as the receiver reports them
        }
        if (c.delay_ms == 200) {
            EXPECT_EQ(bolt.devices[0].name, "MX Master 3S");
        }
        // A failed probe: the node is on its way to a fresh channel like any other.
        EXPECT_EQ(scanner.ledger.failures.at(w.id("bolt")), 1);
    }
}

// A Unifying name register that never answers costs that device its name, nothing more: the
// name read and the feature probe share the device's budget.
TEST(ScanInventory, ASilentNameRegisterCostsOnlyTheName) {
    testing::World w(json::array({receiver_interface(
        "unifying", "0xc52b", "1234abcd",
        json::array({unifying_slot(1, "0x406a", "mouse", "M720", full_mouse_features()),
                     unifying_slot(2, "0x4082", "mouse", "M705", full_mouse_features())}))}));
    // Sub id 0x83 is a long register read and 0x40 is the name parameter of slot 1. Slot 2 reads
    // its name with 0x41 and the pairing reads use other parameters, so the fault hits a single
    // request.
    w.set_faults(
        "unifying", 0xFF,
        R"({"errors":[{"register":"0xb5","sub_id":"0x83","param":"0x40","silent":true}]})");
    InventoryScanner scanner({}, &w.access);
    log::CaptureSink capture("debug");
    auto s = scan(scanner);
    EXPECT_TRUE(
        capture.find("device probe timed out — treating as a failed probe", kTarget).empty());
    ASSERT_EQ(names(s), (std::vector<std::string>{"Unifying Receiver"}));
    const auto& devices = s.entries[0].receiver.devices;
    ASSERT_EQ(devices.size(), 2u);
    // A missing name is reported as absent, not as an empty string or a replacement text.
    EXPECT_EQ(devices[0].name, std::nullopt);
    EXPECT_EQ(devices[1].name, "M705");
    // Both devices must have been probed to the end, which shows that waiting for the name left
    // enough of the first device's budget for its features.
    for (const auto& d : devices) {
        EXPECT_TRUE(d.online);
        EXPECT_TRUE(d.capabilities);
        EXPECT_TRUE(d.battery);
    }
    EXPECT_TRUE(s.all_complete && s.all_healthy);
}

}  // namespace
}  // namespace velmora::hid
