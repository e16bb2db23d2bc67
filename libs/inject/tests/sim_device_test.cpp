// The DPI and SmartShift actions written to a simulated mouse through the agent core's
// worker-thread writes over the target's open channel.

#include <gtest/gtest.h>

#include "sim_access.hpp"
#include "test_support.hpp"
#include "velmora/agent_core/write_jobs.hpp"
#include "velmora/inject/action_executor.hpp"
#include "velmora/platform/recording_synthetic_input.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmora::core::Action;
using velmora::core::ActionKind;
namespace ac = velmora::agent_core;
namespace hid = velmora::hid;
namespace sim = velmora::sim;

// Returns the first entry whose id matches. A missing id records a non-fatal failure and yields an
// empty object, so a caller's `value("dpi", 0u)` falls back to 0 instead of throwing.
json feature_state(const json& device, unsigned id) {
    for (const auto& f : device.at("features"))
        if (f.value("id", 0u) == id) return f;
    ADD_FAILURE() << "no feature " << id << " in " << device.dump();
    return json::object();
}

// Members are destroyed in reverse order, so the scope goes before the jobs, and the jobs before
// the access and the world they write through.
struct SimMouse {
    sim::World world;
    std::optional<hid::testing::SimHidAccess> access;
    hid::DeviceRoute route = hid::DeviceRoute::bolt(1, "5A3C9E17B2D04F68");
    ac::TargetRouteHandle target = std::make_shared<hid::CaptureChannelSlot>();
    std::shared_ptr<ac::WriteJobs> jobs;
    std::optional<ac::ScopedDeviceWrites> scope;
    velmora::platform::RecordingSyntheticInput input;
    velmora::inject::Injector injector{input};
    ac::DpiCycleHandle cycle;

    SimMouse() {
        // EXPECT rather than ASSERT, because ASSERT expands to a `return` that a constructor does
        // not allow.
        EXPECT_TRUE(world.load_file(sim::bundled_fixture("controls-mouse.json")));
        access.emplace(world);
        const auto options = hid::testing::fast_options().channel;
        auto channel = hid::testing::run(hid::resolve_route_channel(route, *access, options));
        EXPECT_TRUE(channel);
        if (channel)
            target->write([&](std::optional<hid::CaptureTarget>& t) {
                t = hid::CaptureTarget{route, *channel};
            });
        jobs = std::make_shared<ac::WriteJobs>(
            ac::WriteJobOptions{ac::DeviceOps::hardware(*access, options), 5s, {}, {}});
        scope.emplace(jobs);
        // The cycle starts at index 0 (800), so the first cycling action is expected to write
        // 1600.
        cycle = std::make_shared<ac::Shared<ac::DpiCycle>>(
            ac::DpiCycle{{800, 1600, 3200}, std::nullopt, route, 0});
    }
    // The write happens on a worker thread, so the device may be read only after wait_idle
    // succeeds. A failed ASSERT here leaves run() alone; the calling test carries on.
    void run(const Action& action) {
        velmora::inject::execute_action(injector, action, cycle, target);
        ASSERT_TRUE(jobs->wait_idle(20s));
    }
    json feature(unsigned id) {
        auto state = world.device_state(sim::Target::by_key("bolt"), 1);
        EXPECT_TRUE(state) << state.error();
        return state ? feature_state(*state, id) : json::object();
    }
};

TEST(SimulatedDevice, DpiActionsStepThroughThePresetsOnTheDevice) {
    SimMouse m;
    m.run(Action::of(ActionKind::CycleDpiPresets));
    EXPECT_EQ(m.feature(0x2201).value("dpi", 0u), 1600u);
    m.run(Action::of(ActionKind::CycleDpiPresets));
    EXPECT_EQ(m.feature(0x2201).value("dpi", 0u), 3200u);
    m.run(Action::set_dpi_preset(0));
    EXPECT_EQ(m.feature(0x2201).value("dpi", 0u), 800u);
    // Index 200 lies beyond the three presets; the expected outcome is the last one, index 2 with
    // 3200.
    m.run(Action::set_dpi_preset(200));
    EXPECT_EQ(m.feature(0x2201).value("dpi", 0u), 3200u);
    EXPECT_EQ(m.cycle->snapshot().index, 2u);
    EXPECT_TRUE(m.input.posted().empty());
}

TEST(SimulatedDevice, SmartShiftToggleFlipsTheWheelModeAndBack) {
    SimMouse m;
    // The starting mode is read from the device, so the test does not depend on which mode the
    // fixture sets.
    const auto before = m.feature(0x2111).value("mode", "");
    m.run(Action::of(ActionKind::ToggleSmartShift));
    const auto flipped = m.feature(0x2111).value("mode", "");
    EXPECT_NE(flipped, before);
    m.run(Action::of(ActionKind::ToggleSmartShift));
    EXPECT_EQ(m.feature(0x2111).value("mode", ""), before);
}

}  // namespace
