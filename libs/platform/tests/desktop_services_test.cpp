// Accessibility trust and the applications: this machine's answers, and the simulated ones
// when the simulator cannot be reached.

#include <gtest/gtest.h>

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
#endif

}  // namespace
}  // namespace velmora::platform
