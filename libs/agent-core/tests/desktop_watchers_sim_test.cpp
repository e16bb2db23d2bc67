// The Accessibility and frontmost-application watchers reading a real velmora-sim through
// libs/platform's simulated services, with the desktop set from the simulator's control side.

#include <gtest/gtest.h>

#include "sim_process.hpp"
#include "velmora/agent_core/watchers/accessibility_watcher.hpp"
#include "velmora/agent_core/watchers/app_watcher.hpp"
#include "watcher_test_support.hpp"

#if VELMORA_SIMULATOR

namespace velmora::agent_core {
namespace {

using namespace std::chrono_literals;
using testing::next;

std::filesystem::path empty_fixture(const e2e::TempDir& dir) {
    return e2e::Simulator::write_fixture(dir, "empty.json",
                                         {{"interfaces", nlohmann::json::array()}});
}

TEST(DesktopWatchersWithSimulator, TrustAndFrontmostSetByControlReachTheCore) {
    e2e::TempDir dir;
    e2e::Simulator sim(empty_fixture(dir));
    const auto socket = sim.socket().string();
    std::shared_ptr<platform::Accessibility> ax = platform::make_simulated_accessibility(socket);
    std::shared_ptr<platform::Applications> apps = platform::make_simulated_applications(socket);
    ASSERT_TRUE(ax && apps);

    // The core's start-up check asks for the prompt once; the watcher never does.
    EXPECT_FALSE(ax->is_trusted(true));

    auto [ax_tx, ax_rx] = base::make_unbounded_queue<bool>();
    auto [app_tx, app_rx] = base::make_unbounded_queue<std::optional<std::string>>();
    std::thread ax_watcher(accessibility_watcher, std::move(ax_tx),
                           AccessibilityWatcherOptions{2ms, ax});
    std::thread app_watcher(foreground_app_watcher, std::move(app_tx),
                            AppWatcherOptions{2ms, apps});

    EXPECT_EQ(next(ax_rx), false);
    EXPECT_EQ(next(app_rx), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
    sim.call("control.ax_trust", {{"trusted", true}});
    sim.call("control.frontmost", {{"bundle_id", "com.apple.Safari"}});
    EXPECT_EQ(next(ax_rx), true);
    EXPECT_EQ(next(app_rx), std::optional<std::optional<std::string>>("com.apple.Safari"));
    sim.call("control.running", {{"bundle_id", "org.velmora.velmora"}, {"count", 1}});
    EXPECT_EQ(apps->running_count("org.velmora.velmora"), 1u);

    // However often the watchers polled, only the prompt reached the simulator: the desktop
    // was watched once, for both services, and read from the copy from then on.
    auto desktop = sim.call("control.desktop");
    EXPECT_EQ(desktop["prompts"], 1);
    EXPECT_EQ(desktop["checks"], 1);
    EXPECT_EQ(desktop["watches"], 1);

    // Both end once their receiver is gone and the reading next changes.
    ax_rx = {};
    app_rx = {};
    sim.call("control.ax_trust", {{"trusted", false}});
    sim.call("control.frontmost", {{"bundle_id", nullptr}});
    ax_watcher.join();
    app_watcher.join();
    EXPECT_EQ(sim.call("control.desktop")["prompts"], 1);
}

}  // namespace
}  // namespace velmora::agent_core

#endif
