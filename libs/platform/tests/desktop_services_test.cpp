// Accessibility trust and the applications: this machine's answers, and the simulated ones
// when the simulator cannot be reached.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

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
    EXPECT_FALSE(ax->is_trusted(false));
    EXPECT_FALSE(ax->is_trusted(true));
    auto apps = make_simulated_applications(socket, std::chrono::milliseconds(200));
    ASSERT_NE(apps, nullptr);
    EXPECT_EQ(apps->frontmost_bundle_id(), std::nullopt);
    EXPECT_EQ(apps->running_count("org.velmora.velmora"), 0u);
}

// The simulator's desktop as a fake serves it: the state a watch answers with, and the
// answers to what is still asked.
struct FakeDesktop {
    using json = nlohmann::json;
    std::mutex mutex;
    bool trusted = false;
    std::optional<std::string> frontmost;
    std::atomic<bool> answer_counts = true;

    std::vector<json> handle(const json& r) {
        const auto method = r.value("method", "");
        std::lock_guard lock(mutex);
        if (method == "desktop.watch")
            return {
                {{"id", r["id"]},
                 {"ok",
                  {{"trusted", trusted}, {"frontmost", frontmost ? json(*frontmost) : json()}}}}};
        if (method == "ax.is_trusted") return {{{"id", r["id"]}, {"ok", {{"trusted", trusted}}}}};
        if (method == "app.running_count" && answer_counts)
            return {
                {{"id", r["id"]}, {"ok", {{"count", r["params"]["bundle_id"] == "a" ? 3 : 1}}}}};
        return {};
    }
};

// What the simulator tells changes the copy the next read sees, without a request; only the
// prompt and the running count reach the simulator. A call's answer comes after every event
// sent before it, so a call is how a test knows that an event has been taken in.
TEST(DesktopServices, SimulatedTrustAndFrontmostAreACopyTheSimulatorKeepsCurrent) {
    using nlohmann::json;
    testing::TempDir dir;
    const auto socket = (dir.path() / "sim.sock").string();
    FakeDesktop desktop;
    desktop.frontmost = "com.apple.Safari";
    auto server = std::make_unique<testing::FakeSimServer>(
        socket, [&](const json& r) { return desktop.handle(r); });
    auto ax = make_simulated_accessibility(socket, std::chrono::milliseconds(100));
    auto apps = make_simulated_applications(socket, std::chrono::milliseconds(100));

    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(ax->is_trusted(false));
        EXPECT_EQ(apps->frontmost_bundle_id(), "com.apple.Safari");
    }
    EXPECT_FALSE(ax->is_trusted(true));
    EXPECT_EQ(apps->running_count("a"), 3u);
    EXPECT_EQ(server->requests("desktop.watch", 1).size(), 1u);  // once, for both services
    auto asked = server->requests("ax.is_trusted", 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["params"], (json{{"prompt", true}}));
    EXPECT_TRUE(server->requests("app.frontmost", 0).empty());

    auto change = [&](bool trusted, std::optional<std::string> frontmost) {
        {
            std::lock_guard lock(desktop.mutex);
            desktop.trusted = trusted;
            desktop.frontmost = frontmost;
        }
        server->push({{"event", "ax.trust"}, {"params", {{"trusted", trusted}}}});
        server->push({{"event", "app.frontmost"},
                      {"params", {{"bundle_id", frontmost ? json(*frontmost) : json()}}}});
    };
    struct Case {
        bool trusted;
        std::optional<std::string> frontmost;
    };
    for (const auto& c : {Case{true, "com.apple.Finder"}, Case{false, std::nullopt},
                          Case{true, ""} /* an empty identifier is a value */}) {
        change(c.trusted, c.frontmost);
        EXPECT_EQ(ax->is_trusted(true), c.trusted);
        EXPECT_EQ(apps->running_count("b"), 1u);
        EXPECT_EQ(ax->is_trusted(false), c.trusted);
        EXPECT_EQ(apps->frontmost_bundle_id(), c.frontmost);
    }
    EXPECT_EQ(server->requests("desktop.watch", 0).size(), 1u);
    EXPECT_EQ(server->requests("ax.is_trusted", 0).size(), 4u);  // each one a prompt

    // A change that cannot be read is not guessed at: the next read watches again.
    server->push({{"event", "app.frontmost"}, {"params", {{"bundle_id", 5}}}});
    server->push({{"event", "hid.added"}, {"params", json::object()}});
    server->push(json::array());  // not an object
    EXPECT_EQ(apps->running_count("b"), 1u);
    EXPECT_EQ(apps->frontmost_bundle_id(), "");
    EXPECT_EQ(server->requests("desktop.watch", 2).size(), 2u);

    // A call that timed out leaves its late answer unread by the next one.
    desktop.answer_counts = false;
    EXPECT_EQ(apps->running_count("a"), 0u);
    const auto unanswered = server->requests("app.running_count", 0).back()["id"];
    server->push({{"id", unanswered}, {"ok", {{"count", 7}}}});
    desktop.answer_counts = true;
    EXPECT_EQ(apps->running_count("b"), 1u);

    // Gone: read as not trusted and none at once; back: watched again, with its own state.
    server.reset();
    EXPECT_FALSE(ax->is_trusted(false));
    EXPECT_EQ(apps->frontmost_bundle_id(), std::nullopt);
    EXPECT_EQ(apps->running_count("a"), 0u);
    desktop.trusted = true;
    desktop.frontmost = "com.apple.Terminal";
    server = std::make_unique<testing::FakeSimServer>(
        socket, [&](const json& r) { return desktop.handle(r); });
    EXPECT_TRUE(ax->is_trusted(false));
    EXPECT_EQ(apps->frontmost_bundle_id(), "com.apple.Terminal");
    EXPECT_EQ(apps->running_count("a"), 3u);
    EXPECT_EQ(server->requests("desktop.watch", 1).size(), 1u);
}
#endif

}  // namespace
}  // namespace velmora::platform
