/*
 * Feeds an orchestrator with inventory snapshots, device selections and frontmost-app reports,
 * then reads back the values it shares: hook maps, gesture bindings, DPI cycle, thumbwheel
 * sensitivity. A snapshot picks the active device, and that device's settings decide what is
 * shared; an app report goes only as far as the hook maps. Results are read through snapshot() or
 * load(), so each check sees the value as published at that moment. The last test covers the
 * shared holder on its own, with a writer that throws.
 */
#include "velmora/agent_core/orchestrator.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "velmora/agent_core/settings_push.hpp"

namespace velmora::agent_core {
namespace {

using namespace testing;
using core::Action;
using core::ActionKind;
using core::Binding;
using B = core::BindableButton;
using D = core::GestureDirection;

// Live device keys carry the receiver id in lower case, so "ABC" from two_mice() becomes "abc"
// here. A settings key or selection has to match this form exactly.
const std::string kMouse = "receiver:abc:slot:1";
const std::string kOther = "receiver:abc:slot:2";

// Slot 1 becomes index 0 and slot 2 index 1; the active_index checks depend on that order.
hid::InventoryEntry two_mice() {
    return receiver_entry("ABC", {{.slot = 1}, {.slot = 2}});
}

core::Config config_with(std::string key, core::DeviceConfig entry) {
    core::Config config;
    config.devices.emplace(std::move(key), std::move(entry));
    return config;
}

// The members initialise in declaration order, so writes has to stand before scope, which takes it
// as an argument.
struct Fixture : ::testing::Test {
    std::shared_ptr<RecordingWrites> writes = std::make_shared<RecordingWrites>();
    ScopedDeviceWrites scope{writes};
};

using OrchestratorTest = Fixture;

TEST_F(OrchestratorTest, StartsWithDefaultsAndNoActiveDevice) {
    core::Config config;
    config.app_settings.thumbwheel_sensitivity = 9;
    auto o = make_orchestrator(config);
    EXPECT_EQ(o.active_device(), nullptr);
    EXPECT_EQ(o.inventory.status, InventoryStatus::NotEnumerated);
    auto maps = o.hook_maps->snapshot();
    EXPECT_EQ(maps.buttons, default_button_actions());
    EXPECT_TRUE(maps.gestures.empty());
    EXPECT_TRUE(o.gesture_bindings->snapshot().empty());
    EXPECT_EQ(o.dpi_cycle->snapshot(), DpiCycle{});
    EXPECT_EQ(o.thumbwheel_sensitivity->load(), 9);
    EXPECT_FALSE(o.target_route->snapshot().value().has_value());
    EXPECT_FALSE(o.receiver_lease->in_use());
    EXPECT_FALSE(o.hook_active->load());
}

// The configuration has no entry for the mouse, yet gesture defaults appear as soon as it is
// active; with no active device the gesture bindings stay empty. The route keeps the receiver id
// as "ABC" although the key is lower-cased.
TEST_F(OrchestratorTest, ActiveDeviceWithoutSettingsGetsTheGestureDefaults) {
    auto o = make_orchestrator({});
    std::vector entries{two_mice()};
    apply_inventory_snapshot(o, entries);
    ASSERT_NE(o.active_device(), nullptr);
    EXPECT_EQ(o.active_device()->key, kMouse);
    EXPECT_EQ(o.hook_maps->snapshot().buttons, default_button_actions());
    EXPECT_EQ(o.gesture_bindings->snapshot(), default_gesture_actions());
    auto cycle = o.dpi_cycle->snapshot();
    EXPECT_TRUE(cycle.presets.empty());
    EXPECT_EQ(cycle.route, hid::DeviceRoute::bolt(1, "ABC"));
}

// Without a selection slot 1 would win, so index 1 and the values of slot 2 prove that the
// selection was followed. Turning the gesture owner off leaves the gesture bindings empty instead
// of falling back to the defaults.
TEST_F(OrchestratorTest, SelectedDeviceDecidesTheActiveOneAndItsState) {
    core::DeviceConfig entry;
    entry.dpi_presets = {800, 1600};
    entry.gesture_owner = core::GestureOwner::off();
    entry.bindings[B::Forward] = Binding::single(Action::of(ActionKind::Copy));
    auto config = config_with(kOther, entry);
    config.selected_device = kOther;
    config.app_settings.thumbwheel_sensitivity = 13;
    auto o = make_orchestrator(config);
    std::vector entries{two_mice()};
    apply_inventory_snapshot(o, entries);
    EXPECT_EQ(o.active_index, 1u);
    EXPECT_EQ(o.hook_maps->snapshot().buttons.at(B::Forward), Action::of(ActionKind::Copy));
    EXPECT_TRUE(o.gesture_bindings->snapshot().empty());
    EXPECT_EQ(o.dpi_cycle->snapshot().presets, (std::vector<std::uint32_t>{800, 1600}));
    EXPECT_EQ(o.thumbwheel_sensitivity->load(), 13);

    // A selection naming no live device falls back to the first one.
    o.config.selected_device = "receiver:abc:slot:9";
    select_active_device(o);
    EXPECT_EQ(o.active_index, 0u);
    o.config.selected_device = std::nullopt;
    // The fallback above already left index 0, so it is moved to 1 by hand; otherwise the check
    // would pass even if the call did nothing.
    o.active_index = 1;
    select_active_device(o);
    EXPECT_EQ(o.active_index, 0u);
}

// Back owns the gestures in the base settings, but com.app binds it to a plain action. In that app
// the button stops being a gesture owner, so its gesture entry goes and Find takes its place.
TEST_F(OrchestratorTest, FrontmostAppRebuildsOnlyTheHookMaps) {
    core::DeviceConfig entry;
    entry.gesture_owner = core::GestureOwner::of(B::Back);
    entry.bindings[B::Back] = Binding::gestures({{D::Up, Action::of(ActionKind::Copy)}});
    entry.per_app_bindings["com.app"] = {{B::Back, Action::of(ActionKind::Find)}};
    entry.dpi_presets = {400};
    auto o = make_orchestrator(config_with(kMouse, entry));
    std::vector entries{two_mice()};
    apply_inventory_snapshot(o, entries);
    ASSERT_EQ(o.hook_maps->snapshot().gestures.size(), 1u);
    // Index 3 is only a marker, beyond the single preset; a rebuilt cycle would start again at 0.
    o.dpi_cycle->write([](DpiCycle& c) { c.index = 3; });

    update_frontmost_app(o, "com.app");
    auto maps = o.hook_maps->snapshot();
    EXPECT_TRUE(maps.gestures.empty());
    EXPECT_EQ(maps.buttons.at(B::Back), Action::of(ActionKind::Find));
    EXPECT_EQ(o.dpi_cycle->snapshot().index, 3u);  // left alone

    // The same report again changes nothing, even a value stored meanwhile.
    store_hook_maps(o.hook_maps, HookMaps{});
    update_frontmost_app(o, "com.app");
    EXPECT_TRUE(o.hook_maps->snapshot().buttons.empty());

    // This app has no bindings of its own, so the base settings return: one gesture owner again,
    // with BrowserBack in the button map for Back.
    update_frontmost_app(o, "com.other");
    maps = o.hook_maps->snapshot();
    EXPECT_EQ(maps.gestures.size(), 1u);
    EXPECT_EQ(maps.buttons.at(B::Back), Action::of(ActionKind::BrowserBack));
    update_frontmost_app(o, std::nullopt);
    EXPECT_EQ(o.frontmost_app, std::nullopt);
}

// Unavailable can only replace the state before the first enumeration. Once a snapshot has
// arrived, a later failure keeps both status and entries, and an empty snapshot still counts as
// enumerated, with no devices.
TEST_F(OrchestratorTest, InventoryRecoversFromUnavailableButNeverLeavesEnumerated) {
    auto o = make_orchestrator({});
    mark_inventory_unavailable(o);
    EXPECT_EQ(o.inventory.status, InventoryStatus::Unavailable);
    std::vector entries{two_mice()};
    apply_inventory_snapshot(o, entries);
    EXPECT_EQ(o.inventory.status, InventoryStatus::Enumerated);
    EXPECT_EQ(o.inventory.entries, entries);
    mark_inventory_unavailable(o);
    EXPECT_EQ(o.inventory.status, InventoryStatus::Enumerated);
    EXPECT_EQ(o.inventory.entries, entries);
    std::vector<hid::InventoryEntry> none;
    apply_inventory_snapshot(o, none);
    EXPECT_EQ(o.inventory.status, InventoryStatus::Enumerated);
    EXPECT_TRUE(o.inventory.entries.empty());
}

TEST(SharedValue, AThrowingWriterLeavesTheOldValue) {
    Shared<DpiCycle> cycle(DpiCycle{{800, 1600}, std::nullopt, std::nullopt, 1});
    EXPECT_THROW(cycle.write([](DpiCycle& c) {
        // Both fields change before the throw, so a half-finished update would show up in either
        // check below.
        c.index = 7;
        c.presets.clear();
        throw std::runtime_error("failed half-way");
    }),
                 std::runtime_error);
    EXPECT_EQ(cycle.snapshot().index, 1u);
    EXPECT_EQ(cycle.snapshot().presets.size(), 2u);
    // write() hands back what the callable returns, here 1 raised to 2, and still works after the
    // earlier throw.
    EXPECT_EQ(cycle.write([](DpiCycle& c) { return ++c.index; }), 2u);
    EXPECT_EQ(cycle.read([](const DpiCycle& c) { return c.index; }), 2u);
}

}  // namespace
}  // namespace velmora::agent_core
