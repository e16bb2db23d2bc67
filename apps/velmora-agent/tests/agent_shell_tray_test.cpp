/*
 * Checks the menu bar's fixed tables, meaning the URL behind each index and the order and texts of
 * the entries, and that its loop refuses to run off the main thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "velmora/agent/tray.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

TEST(MenuUrls, FourPathsOfTheVelmoraScheme) {
    EXPECT_EQ(menu_url(0), "velmora://show");
    EXPECT_EQ(menu_url(1), "velmora://open-settings");
    EXPECT_EQ(menu_url(2), "velmora://open-about");
    EXPECT_EQ(menu_url(3), "velmora://check-for-updates");
    EXPECT_EQ(menu_url(4), std::nullopt);
}

TEST(MenuEntries, SevenWithTheirKeysAndSelectors) {
    const auto entries = menu_entries();
    // An assertion rather than an expectation, since the lines below index up to entry 6.
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_TRUE(entries[1].separator);
    EXPECT_TRUE(entries[5].separator);
    EXPECT_EQ(entries[2].title, "Settings\u2026");
    EXPECT_EQ(entries[3].key_equivalent, "");
    EXPECT_EQ(entries[6].action, "quitVelmora:");
    EXPECT_EQ(entries[6].symbol, "xmark.square");
    EXPECT_EQ(entries[6].symbol_description, "Quit");
}

TEST(RunMenuBarDeathTest, OffTheMainThreadExitsOne) {
    // The threadsafe style runs the test binary afresh for the child instead of only forking,
    // which matters because the statement starts a thread. The logger is installed inside that
    // statement, as the message is matched against the child's stderr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log::try_install_global(log::Filter::from_env_value("info"), log::make_stderr_sink());
            std::thread([] { run_menu_bar(true); }).join();
        },
        ::testing::ExitedWithCode(1),
        "agent AppKit loop not started off the main thread — exiting");
}

}  // namespace
}  // namespace velmora::agent
