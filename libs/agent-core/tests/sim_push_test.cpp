// The settings push against the simulator's device models: a scan of a Bolt receiver with a
// configured mouse, then the worker-thread writes over freshly resolved channels.

#include <gtest/gtest.h>

#include "sim_access.hpp"
#include "test_support.hpp"
#include "velmora/agent_core/settings_push.hpp"
#include "velmora/agent_core/write_jobs.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/inventory.hpp"

namespace velmora::agent_core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The key in the configuration holds the receiver id in lower case and the slot. The orchestrator
// has to arrive at this same string from the scanned entry, or the settings stored under it would
// not reach the mouse.
const std::string kMouse = "receiver:5a3c9e17b2d04f68:slot:1";

// A missing feature is recorded as a failure and an empty object is returned, so the callers'
// value() lookups fall back to their defaults instead of throwing.
json feature_state(const json& device, unsigned id) {
    for (const auto& f : device.at("features"))
        if (f.value("id", 0u) == id) return f;
    ADD_FAILURE() << "no feature " << id << " in " << device.dump();
    return json::object();
}

TEST(SimulatedPush, ArrivingMouseGetsItsDpiSmartShiftAndWheelMode) {
    log::CaptureSink capture("velmora_agent_core=debug");
    sim::World world;
    ASSERT_TRUE(world.load_file(sim::bundled_fixture("controls-mouse.json")));
    hid::testing::SimHidAccess access(world);

    std::optional<hid::InventorySnapshot> snapshot;
    {
        // The scanner lives only in this block and is gone before the writes begin; the snapshot
        // is moved out so that it outlasts it.
        hid::InventoryScanner scanner(hid::testing::fast_options(), &access);
        auto scanned = hid::testing::run(hid::scan_inventory(scanner));
        ASSERT_TRUE(scanned);
        snapshot = std::move(*scanned);
    }

    auto jobs = std::make_shared<WriteJobs>(
        WriteJobOptions{DeviceOps::hardware(access, hid::testing::fast_options().channel), 5s, {}, {}});
    // Neither make_orchestrator nor apply_inventory_snapshot is handed the jobs. This scope is the
    // link between them, so it has to be alive while the snapshot is applied.
    ScopedDeviceWrites scope(jobs);

    core::Config config;
    auto& mouse = config.devices[kMouse];
    mouse.dpi = 1600;
    mouse.smartshift = core::SmartShift{core::SmartShiftConfigMode::Free, 20, 0};
    mouse.scroll_resolution = core::ScrollResolution::High;
    mouse.invert_scroll = true;
    auto orchestrator = make_orchestrator(config);
    // Drops the traffic of the scan, so the non-empty trace checked below can only come from the
    // push.
    world.clear_trace();
    apply_inventory_snapshot(orchestrator, snapshot->entries);
    // The writes run on worker threads; the device state may be read only after they have
    // finished.
    ASSERT_TRUE(jobs->wait_idle(20s));

    ASSERT_FALSE(orchestrator.live_devices.empty());
    EXPECT_EQ(orchestrator.live_devices[0].key, kMouse);
    auto state = world.device_state(sim::Target::by_key("bolt"), 1);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(feature_state(*state, 0x2201).value("dpi", 0u), 1600u) << state->dump();
    auto smartshift = feature_state(*state, 0x2111);
    EXPECT_EQ(smartshift.value("mode", ""), "free") << smartshift.dump();
    EXPECT_EQ(smartshift.value("auto_disengage", 0u), 20u);
    auto wheel = feature_state(*state, 0x2121);
    EXPECT_EQ(wheel.value("resolution", ""), "high") << wheel.dump();
    EXPECT_EQ(wheel.value("inverted", false), true);
    // Only resolution and inversion were configured, so the write must leave this field at native.
    EXPECT_EQ(wheel.value("target", ""), "native");
    EXPECT_FALSE(world.trace().empty());
    // One warning from the push is enough to fail, and the scoped trace then names the event with
    // its fields.
    for (const auto& e : capture.events()) {
        std::string fields;
        for (const auto& [k, v] : e.fields) fields += " " + k + "=" + v;
        SCOPED_TRACE(e.message + fields);
        EXPECT_NE(e.level, log::Level::Warn);
    }
}

TEST(SimulatedWrite, ADeviceThatStopsAnsweringCostsOneDeadline) {
    log::CaptureSink capture("velmora_agent_core=debug");
    sim::World world;
    ASSERT_TRUE(world.load_file(sim::bundled_fixture("controls-mouse.json")));
    hid::testing::SimHidAccess access(world);
    auto route = hid::DeviceRoute::bolt(1, "5A3C9E17B2D04F68");
    // The HID++ requests' own limit is far beyond the job's deadline.
    hidpp::ChannelOptions channel_options;
    channel_options.request_timeout = 3s;
    // The channel is resolved while the device still answers. The fault comes later, so the
    // silence hits the write itself and not the setup.
    auto channel = hid::testing::run(hid::resolve_route_channel(route, access, channel_options));
    ASSERT_TRUE(channel);
    auto target = std::make_shared<hid::CaptureChannelSlot>();
    // Storing the channel under the very route that is written lets the job reuse it without a
    // resolve.
    target->write([&](std::optional<hid::CaptureTarget>& t) {
        t = hid::CaptureTarget{route, *channel};
    });
    sim::Faults silent;
    silent.silent = true;
    ASSERT_TRUE(world.set_faults(sim::Target::by_key("bolt"), 1, silent));

    // At 200 ms the job's deadline passes long before the 3 s request limit, so the outcome must
    // be one timeout and no failure.
    WriteJobs jobs(WriteJobOptions{DeviceOps::hardware(access, channel_options), 200ms, {}, {}});
    jobs.dpi(target, route, 1600);
    ASSERT_TRUE(jobs.wait_idle(20s));
    EXPECT_EQ(capture.find("DPI write timed out (device asleep/unresponsive)").size(), 1u);
    EXPECT_TRUE(capture.find("DPI write failed").empty());
    EXPECT_TRUE(capture.find("DPI written to device").empty());
}

}  // namespace
}  // namespace velmora::agent_core
