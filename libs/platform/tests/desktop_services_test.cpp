// Accessibility trust and the applications: this machine's answers, and the simulated ones
// when the simulator cannot be reached.

#include <gtest/gtest.h>

#include <atomic>

#include "fake_sim_server.hpp"
#include "test_support.hpp"
#include "velmora/platform/accessibility.hpp"
#include "velmora/platform/applications.hpp"

namespace velmora::platform {
namespace {

TEST(DesktopServices, LinuxIsNeverTrustedAndHasNoApplications) {
    auto ax = make_linux_accessibility();
    EXPECT_FALSE(ax->is_trusted(false));
    EXPECT_FALSE(ax->is_trusted(true));
    auto apps = make_linux_applications();
    EXPECT_EQ(apps->frontmost_bundle_id(), std::nullopt);
    EXPECT_EQ(apps->running_count("org.velmora.velmora"), 0u);
}

#if VELMORA_SIMULATOR
TEST(DesktopServices, AnUnreachableSimulatorReadsAsNothing) {
    testing::TempDir dir;
    const auto socket = (dir.path() / "absent.sock").string();
    auto ax = make_simulated_accessibility(socket, std::chrono::milliseconds(200));
    ASSERT_NE(ax, nullptr);
    EXPECT_FALSE(ax->is_trusted(true));
    auto apps = make_simulated_applications(socket, std::chrono::milliseconds(200));
    ASSERT_NE(apps, nullptr);
    EXPECT_EQ(apps->frontmost_bundle_id(), std::nullopt);
    EXPECT_EQ(apps->running_count("org.velmora.velmora"), 0u);
}

// These services read their answers on the calling thread: a call that timed out must not
// leave its late answer, or an event, to be taken for the next one's; a simulator that
// went away and came back is asked again.
TEST(DesktopServices, SimulatedAnswersAreTheCallersOwnAcrossTimeoutsAndRestarts) {
    using nlohmann::json;
    testing::TempDir dir;
    const auto socket = (dir.path() / "sim.sock").string();
    std::atomic<bool> answer = true;
    auto handler = [&](const json& r) -> std::vector<json> {
        const auto method = r.value("method", "");
        if (method == "ax.is_trusted") return {{{"id", r["id"]}, {"ok", {{"trusted", true}}}}};
        if (method == "app.running_count")
            return {
                {{"id", r["id"]}, {"ok", {{"count", r["params"]["bundle_id"] == "a" ? 3 : 1}}}}};
        if (!answer) return {};
        return {{{"id", r["id"]}, {"ok", {{"bundle_id", "com.apple.Safari"}}}}};
    };
    auto server = std::make_unique<testing::FakeSimServer>(socket, handler);
    auto ax = make_simulated_accessibility(socket, std::chrono::milliseconds(100));
    auto apps = make_simulated_applications(socket, std::chrono::milliseconds(100));
    EXPECT_TRUE(ax->is_trusted(false));
    EXPECT_EQ(apps->frontmost_bundle_id(), "com.apple.Safari");
    EXPECT_EQ(apps->running_count("a"), 3u);

    answer = false;
    EXPECT_EQ(apps->frontmost_bundle_id(), std::nullopt);  // timed out
    const auto unanswered = server->requests("app.frontmost", 2).at(1)["id"];
    server->push({{"id", unanswered}, {"ok", {{"bundle_id", "late"}}}});
    server->push({{"event", "hid.added"}, {"params", json::object()}});
    server->push(json::array());  // not an object
    EXPECT_EQ(apps->running_count("b"), 1u);
    answer = true;
    EXPECT_EQ(apps->frontmost_bundle_id(), "com.apple.Safari");

    server.reset();
    EXPECT_EQ(apps->running_count("a"), 0u);
    server = std::make_unique<testing::FakeSimServer>(socket, handler);
    EXPECT_EQ(apps->running_count("a"), 3u);
    EXPECT_TRUE(ax->is_trusted(false));
}
#endif

}  // namespace
}  // namespace velmora::platform
