// The DPI actions step through the shared presets and ask for a write; the SmartShift
// toggle asks for its flip with the active device's route.

#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"
#include "velmora/base/log.hpp"
#include "velmora/inject/action_executor.hpp"

namespace {

using namespace inject_test;
using velmora::core::Action;
using velmora::core::ActionKind;
using velmora::hid::DeviceRoute;
namespace ac = velmora::agent_core;
namespace inject = velmora::inject;

constexpr std::string_view kLog = "velmora_agent_core::hook_runtime";
const DeviceRoute kRoute = DeviceRoute::direct(0x046D, 0xC08B);

// Member order matters. The injector is built from input and scoped from writes, so each must be
// declared after what it uses. Destruction runs in reverse, which ends the redirection before the
// recorder goes.
struct Fixture {
    velmora::platform::RecordingSyntheticInput input;
    inject::Injector injector{input};
    std::shared_ptr<RecordingWrites> writes = std::make_shared<RecordingWrites>();
    ac::ScopedDeviceWrites scoped{writes};
    ac::DpiCycleHandle cycle;

    explicit Fixture(std::vector<std::uint32_t> presets, std::optional<DeviceRoute> route = kRoute,
                     std::size_t index = 0)
        : cycle(std::make_shared<ac::Shared<ac::DpiCycle>>(
              ac::DpiCycle{std::move(presets), std::nullopt, std::move(route), index})) {}

    // Successive runs share one cycle handle, so the index carries over from one action to the
    // next.
    void run(const Action& action) { inject::execute_action(injector, action, cycle, nullptr); }
    std::size_t index() const { return cycle->snapshot().index; }
    // Gives the DPI values in the order they were requested. It reads the dpi field of any
    // recorded call, so it suits tests that run only DPI actions.
    std::vector<std::uint32_t> written() const {
        std::vector<std::uint32_t> out;
        for (const auto& c : writes->calls()) out.push_back(c.dpi);
        return out;
    }
};

TEST(DpiCycle, CyclesThroughThePresetsAndWrapsAround) {
    Fixture f({400, 800, 1600});
    // From index 0 the four steps visit 1, 2, 0 and 1. The first preset is written only after the
    // wrap.
    for (int i = 0; i < 4; ++i) f.run(Action::of(ActionKind::CycleDpiPresets));
    EXPECT_EQ(f.written(), (std::vector<std::uint32_t>{800, 1600, 400, 800}));
    EXPECT_EQ(f.index(), 1u);
    for (const auto& c : f.writes->calls()) EXPECT_EQ(c.route, kRoute);
    EXPECT_TRUE(f.input.posted().empty());
}

// With one preset the step is (0 + 1) % 1 = 0. The value is requested again even though the index
// did not change.
TEST(DpiCycle, OnePresetIsWrittenEveryTimeAndTheIndexStaysZero) {
    Fixture f({1200});
    f.run(Action::of(ActionKind::CycleDpiPresets));
    f.run(Action::of(ActionKind::CycleDpiPresets));
    EXPECT_EQ(f.written(), (std::vector<std::uint32_t>{1200, 1200}));
    EXPECT_EQ(f.index(), 0u);
}

TEST(DpiCycle, APresetNumberPastTheLastSelectsTheLast) {
    Fixture f({400, 800, 1600});
    f.run(Action::set_dpi_preset(1));
    EXPECT_EQ(f.index(), 1u);
    // Only indexes 0 to 2 exist, so 255 is clamped to 2 and 1600 is written.
    f.run(Action::set_dpi_preset(255));
    EXPECT_EQ(f.index(), 2u);
    EXPECT_EQ(f.written(), (std::vector<std::uint32_t>{800, 1600}));
}

TEST(DpiCycle, WithoutPresetsBothActionsAreIgnoredAndTheIndexStays) {
    velmora::log::CaptureSink logs;
    // Index 3 is meaningless for an empty list. It is chosen so that a reset to 0 or a step would
    // show.
    Fixture f({}, kRoute, 3);
    f.run(Action::of(ActionKind::CycleDpiPresets));
    f.run(Action::set_dpi_preset(2));
    EXPECT_TRUE(f.writes->calls().empty());
    EXPECT_EQ(f.index(), 3u);
    auto ignored = logs.find("no DPI presets configured for active device — press ignored", kLog);
    ASSERT_EQ(ignored.size(), 2u);
    EXPECT_EQ(ignored[0].get("action"), "Cycle DPI Presets");
    // Labels count from 1, so preset index 2 reads "DPI Preset 3".
    EXPECT_EQ(ignored[1].get("action"), "DPI Preset 3");
}

TEST(DpiCycle, WithoutARouteTheWriteIsStillRequested) {
    velmora::log::CaptureSink logs;
    Fixture f({800, 1600}, std::nullopt);
    f.run(Action::of(ActionKind::CycleDpiPresets));
    auto writing = logs.find("DPI action → writing to device", kLog);
    ASSERT_EQ(writing.size(), 1u);
    EXPECT_EQ(writing[0].get("dpi"), "1600");
    ASSERT_EQ(f.writes->calls().size(), 1u);
    // The missing route is passed on as nullopt. The action neither drops the request nor puts a
    // default in its place.
    EXPECT_EQ(f.writes->calls()[0].route, std::nullopt);
    EXPECT_EQ(f.index(), 1u) << "the index advances whatever the write does later";
}

TEST(DpiCycle, SmartShiftToggleAsksWithTheActiveRoute) {
    velmora::log::CaptureSink logs;
    // The preset list is empty on purpose: the toggle needs only the route from the shared state.
    Fixture f({}, kRoute);
    f.run(Action::of(ActionKind::ToggleSmartShift));
    // Built only after f has run, because its recorder takes over device writes from f's.
    // Constructing both first would send both toggles to this one.
    Fixture none({}, std::nullopt);
    none.run(Action::of(ActionKind::ToggleSmartShift));
    EXPECT_EQ(f.writes->calls(), (std::vector<WriteCall>{{"smartshift_toggle", kRoute}}));
    EXPECT_EQ(none.writes->calls(), (std::vector<WriteCall>{{"smartshift_toggle", {}}}));
    EXPECT_EQ(logs.find("SmartShift toggle → flipping wheel mode", kLog).size(), 2u);
}

TEST(DpiCycle, TwoThreadsCyclingAtOnceLoseNoStep) {
    // Seven presets divide the 1400 steps exactly, so the index must end at 0. One lost step would
    // leave it at 1399 % 7 = 6.
    Fixture f({100, 200, 300, 400, 500, 600, 700});
    constexpr int kSteps = 700;
    // Both threads run this on the same fixture. The jthreads join at the end of their block, so
    // the checks below read settled values.
    auto cycle = [&] {
        for (int i = 0; i < kSteps; ++i) f.run(Action::of(ActionKind::CycleDpiPresets));
    };
    { std::jthread a(cycle), b(cycle); }
    EXPECT_EQ(f.writes->calls().size(), 2u * kSteps);
    EXPECT_EQ(f.index(), (2u * kSteps) % 7);
}

}  // namespace
