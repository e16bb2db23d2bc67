/*
 * Follows device settings from an inventory snapshot to the writes they cause. Inventory entries
 * become live devices with a key and perhaps a route, arrivals are found by comparing them with
 * the previous list, and the settings stored under each key are then pushed. The recording writer
 * keeps these requests as text lines, and take() returns and empties them, so each check covers
 * only what happened since the last take(). Because the orchestrator remembers earlier snapshots,
 * the order and number of apply() calls matter.
 */
#include "velmora/agent_core/settings_push.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent_core {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

std::vector<std::string> keys(const std::vector<LiveDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.key);
    return out;
}

// The result is not in input order, nor in plain text order of the keys: receiver devices come
// first, sorted by lower-cased id and then slot, direct ones next, and the routeless one last.
// Slot 3 of ABC1234D has no model info and yields no device.
TEST(LiveDevices, KeysRoutesAndOrder) {
    log::CaptureSink capture("debug");
    std::vector entries{
        direct_entry(0xC08B, {.slot = 0xFF, .unit_id = {0x12, 0xAB, 0x00, 0xFF}}),
        direct_entry(0xC08C, {.slot = 0xFF, .serial = "2149LZ0A"}),
        receiver_entry("ABC1234D", {{.slot = 2}, {.slot = 3, .model_info = false}}),
        receiver_entry("zz", {{.slot = 1}, {.slot = 4}}, 0xC999),
        receiver_entry("AAA", {{.slot = 6}}, 0xC52B),
    };
    // With no receiver id set and a paired slot that is not a direct device, no route can be
    // formed. The device is still listed, under an "unknown" key built from slot and serial.
    hid::InventoryEntry routeless;
    routeless.receiver.product_id = 0xB023;
    routeless.receiver.devices.push_back(paired({.slot = 3, .serial = "Q1"}));
    entries.push_back(routeless);

    auto devices = build_live_devices(entries);
    EXPECT_EQ(keys(devices),
              (Strings{"receiver:aaa:slot:6", "receiver:abc1234d:slot:2", "receiver:zz:slot:1",
                       "receiver:zz:slot:4", "direct:046d:c08b:unit:12ab00ff",
                       "direct:046d:c08c:serial:2149lz0a", "unknown:slot:3:serial:q1"}));
    EXPECT_EQ(devices[0].route, hid::DeviceRoute::unifying(6, "AAA"));
    EXPECT_EQ(devices[1].route, hid::DeviceRoute::bolt(2, "ABC1234D"));  // case kept
    EXPECT_EQ(devices[2].route, hid::DeviceRoute::bolt(1, "zz"));        // unknown pid: Bolt
    EXPECT_EQ(devices[4].route, hid::DeviceRoute::direct(0x046D, 0xC08B));
    EXPECT_EQ(devices[6].route, std::nullopt);
    auto unknown_pid = capture.find("unknown receiver PID — routing as Bolt");
    ASSERT_EQ(unknown_pid.size(), 2u);  // once per slot
    EXPECT_EQ(unknown_pid[0].get("pid"), "c999");
}

// Two units with the same product id and unit id share one key, so the model key has to settle the
// order. The input is reversed on purpose: "04082" must move ahead of "0b034".
TEST(LiveDevices, EqualMatchKeysAreOrderedByModelKey) {
    std::vector entries{direct_entry(0xC08B, {.slot = 0xFF, .model_id = 0xB034}),
                        direct_entry(0xC08B, {.slot = 0xFF, .model_id = 0x4082})};
    auto devices = build_live_devices(entries);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].key, devices[1].key);
    EXPECT_EQ(devices[0].model_key, "04082");
    EXPECT_EQ(devices[1].model_key, "0b034");

    // Both match the first previous device with that key, which was offline.
    auto previous = devices;
    previous[0].online = false;
    EXPECT_EQ(select_arrived_devices(devices, previous, false), (std::vector<std::size_t>{0, 1}));
    // Now only the second previous entry is offline. Looking up either device by key stops at the
    // first entry, which is online, so neither counts as arrived.
    previous[0].online = true;
    previous[1].online = false;
    EXPECT_TRUE(select_arrived_devices(devices, previous, false).empty());
}

// Inversion and resolution each depend on a capability of their own, and a device with no
// capabilities gets neither field, whatever its settings say.
TEST(WheelModeFields, FollowCapabilitiesAndSettings) {
    LiveDevice device;
    device.key = "k";
    DeviceSettings none;
    DeviceSettings configured;
    configured["k"].scroll_resolution = core::ScrollResolution::High;
    configured["k"].invert_scroll = true;
    using R = hid::WheelResolution;
    using Fields = std::pair<std::optional<R>, std::optional<bool>>;
    EXPECT_EQ(wheel_mode_fields(device, configured), (Fields{}));
    device.capabilities = caps(true, false);
    // An unset inversion still goes out as false, whereas an unset resolution is left out, as the
    // empty fields for the other capability show below.
    EXPECT_EQ(wheel_mode_fields(device, none), (Fields{std::nullopt, false}));
    EXPECT_EQ(wheel_mode_fields(device, configured), (Fields{std::nullopt, true}));
    device.capabilities = caps(false, true);
    EXPECT_EQ(wheel_mode_fields(device, none), (Fields{}));
    EXPECT_EQ(wheel_mode_fields(device, configured), (Fields{R::High, std::nullopt}));
}

TEST(LightingColour, ScaledByBrightness) {
    // Each channel is multiplied by the percentage and the fraction is cut off: 255 at 50 gives
    // 127.5 and becomes 127, 128 gives 64.
    EXPECT_EQ(scaled_lighting_colour({true, {255, 128, 0}, 50}), (hid::Rgb{127, 64, 0}));
    EXPECT_EQ(scaled_lighting_colour({true, {255, 128, 1}, 100}), (hid::Rgb{255, 128, 1}));
    EXPECT_EQ(scaled_lighting_colour({true, {255, 255, 255}, 0}), (hid::Rgb{0, 0, 0}));
}

// The orchestrator is declared last, so the recording writer is in place before it is built and
// outlives it on destruction.
struct PushTest : ::testing::Test {
    std::shared_ptr<RecordingWrites> writes = std::make_shared<RecordingWrites>();
    ScopedDeviceWrites scope{writes};
    Orchestrator o = make_orchestrator(config());

    // The mouse settings lead to three writes per push: wheel, DPI and SmartShift. Its lighting is
    // disabled and no lighting write is expected for it. The keyboard's colour is written at half
    // brightness, as 127,64,0.
    static core::Config config() {
        core::Config c;
        auto& mouse = c.devices["receiver:abc:slot:1"];
        mouse.dpi = 1600;
        mouse.smartshift = core::SmartShift{core::SmartShiftConfigMode::Ratchet, 20, 30};
        mouse.scroll_resolution = core::ScrollResolution::Low;
        mouse.lighting = core::Lighting{false, core::kWhite, 100};
        auto& keyboard = c.devices["direct:046d:c33f:unit:01020304"];
        keyboard.lighting = core::Lighting{true, {255, 128, 0}, 50};
        keyboard.dpi = 70000;
        return c;
    }

    void apply(std::vector<hid::InventoryEntry> entries) { apply_inventory_snapshot(o, entries); }
};

// Slot 2 has neither capabilities nor settings, so a push of it shows up as the single line "wheel
// - None None". The counts below rely on this: three lines for the mouse, one for slot 2.
hid::InventoryEntry receiver(bool mouse_online = true, bool with_second = false) {
    std::vector<SlotFixture> slots{
        {.slot = 1, .online = mouse_online, .capabilities = caps(true, true)}};
    if (with_second) slots.push_back({.slot = 2});
    return receiver_entry("ABC", slots);
}

TEST_F(PushTest, FirstSnapshotPushesEveryOnlineRoutedDeviceInOrder) {
    hid::InventoryEntry keyboard = direct_entry(0xC33F, {.slot = 0xFF});
    hid::InventoryEntry routeless;
    routeless.receiver.devices.push_back(paired({.slot = 2}));
    apply({receiver(true, true), keyboard, routeless});
    // Three lines belong to slot 1, one to slot 2 and the last three to the keyboard. The
    // routeless device adds none, since there is nowhere to send its settings.
    EXPECT_EQ(
        writes->take(),
        (Strings{"wheel slot 1 on receiver ABC Low false", "dpi slot 1 on receiver ABC 1600",
                 "smartshift slot 1 on receiver ABC Ratchet 20 30",
                 // No capabilities: the wheel request only logs its skip.
                 "wheel - None None", "wheel - None None", "lighting direct 046d:c33f 127,64,0",
                 // Out of range: the worker refuses it, the push still asks.
                 "dpi direct 046d:c33f 70000"}));
}

// A key not seen before is remembered after its first push, so the next snapshot pushes it again
// and then forgets it. A known device that comes back online is pushed just once.
TEST_F(PushTest, NewDeviceIsPushedTwiceThenOnlyOnReturn) {
    apply({receiver()});
    EXPECT_EQ(writes->take().size(), 3u);
    apply({receiver()});  // the second push of a device seen for the first time
    EXPECT_EQ(writes->take().size(), 3u);
    apply({receiver()});
    EXPECT_TRUE(writes->take().empty());

    apply({receiver(false)});  // offline: nothing, and no refresh
    EXPECT_TRUE(writes->take().empty());
    apply({receiver(true)});  // back online
    EXPECT_EQ(writes->take().size(), 3u);
    apply({receiver(true)});  // not first seen: no second push
    EXPECT_TRUE(writes->take().empty());
}

TEST_F(PushTest, AnArrivalAmongKnownDevicesPushesOnlyItself) {
    apply({receiver()});
    // This uses up the mouse's second push; without it the next snapshot would add three mouse
    // lines to the one for slot 2.
    apply({receiver()});
    writes->take();
    apply({receiver(true, true)});
    EXPECT_EQ(writes->take(), (Strings{"wheel - None None"}));
    // Slot 2 is now waiting for its own second push, and the mouse is no longer in the set.
    EXPECT_EQ(o.first_seen, (std::set<std::string>{"receiver:abc:slot:2"}));
}

TEST_F(PushTest, SettingsKeysMatchByteForByte) {
    // A key written with the receiver id's upper-case letters names no live device.
    o.config.devices["receiver:ABC:slot:2"].dpi = 800;
    apply({receiver(true, true)});
    for (const auto& line : writes->take())
        EXPECT_EQ(line.find("dpi slot 2"), std::string::npos) << line;
}

TEST_F(PushTest, WakePushesEveryOnlineDeviceOnceThenOnlyArrivals) {
    apply({receiver(true, true)});
    apply({receiver(true, true)});
    writes->take();
    // The request sets a flag that the next snapshot consumes, so one wake leads to one full push:
    // 3 + 1 = 4 lines, then none.
    request_force_push(o);
    apply({receiver(true, true)});
    EXPECT_EQ(writes->take().size(), 4u);  // both devices
    EXPECT_FALSE(o.force_push);
    EXPECT_TRUE(o.first_seen.empty());  // nothing new was seen
    apply({receiver(true, true)});
    EXPECT_TRUE(writes->take().empty());
}

TEST_F(PushTest, UnchangedListKeepsTheSharedStateChangedListRefreshes) {
    apply({receiver(true, true)});
    // Index 2 serves as a marker: a refresh of the shared state puts it back to 0, so its value
    // tells whether one took place.
    o.dpi_cycle->write([](DpiCycle& c) { c.index = 2; });
    apply({receiver(false, true)});  // only an online flag changed
    EXPECT_EQ(o.dpi_cycle->snapshot().index, 2u);
    // The online flag is still updated in the live list although nothing was refreshed; later
    // arrival checks compare against it.
    EXPECT_FALSE(o.live_devices[0].online);
    apply({receiver(false, false)});  // a device went: refresh
    EXPECT_EQ(o.dpi_cycle->snapshot().index, 0u);
    EXPECT_EQ(o.live_devices.size(), 1u);
}

}  // namespace
}  // namespace velmora::agent_core
