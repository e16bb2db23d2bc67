/*
 * Checks the text of the launchd property list and then what reconcile_launch_agent does with it
 * on disk. The Reconcile fixture points the call at a throwaway home directory through a static
 * environment, and tests change env_, exe_ or options_ before calling. Results are read from two
 * sides: the files left under Library/LaunchAgents and the log events caught by a CaptureSink,
 * which must exist before the call it observes. Calls within a test build on the files that
 * earlier ones left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "velmora/agent/launch_agent.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;

// The complete file for the fixture's default exe_, compared byte for byte, so the tabs and the
// missing final line feed are part of the expectation.
constexpr std::string_view kExpected =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>org.velmora.agent</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/Applications/Velmora.app/Contents/MacOS/velmora-agent</string>\n"
    "\t</array>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<dict>\n"
    "\t\t<key>SuccessfulExit</key>\n"
    "\t\t<false/>\n"
    "\t</dict>\n"
    "</dict>\n"
    "</plist>";

// A file that cannot be opened reads as an empty string, so comparing the result with kExpected
// also fails when the file is missing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LaunchAgentPlist, ExactBytesNineteenLinesNoFinalLineFeed) {
    auto doc = launch_agent_plist("/Applications/Velmora.app/Contents/MacOS/velmora-agent");
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, kExpected);
    EXPECT_EQ(std::count(doc->begin(), doc->end(), '\n'), 18);
}

// The é is there to show that valid text outside ASCII passes through as it is, without a numeric
// reference.
TEST(LaunchAgentPlist, EscapesTheFiveCharactersOnly) {
    auto doc = launch_agent_plist("/a&b'c\"d<e>f é");
    ASSERT_TRUE(doc);
    EXPECT_NE(doc->find("\t\t<string>/a&amp;b&apos;c&quot;d&lt;e&gt;f é</string>\n"),
              std::string::npos);
}

// The byte 0xFF occurs nowhere in valid UTF-8; EF BF BD is the encoding of U+FFFD, which takes its
// place.
TEST(LaunchAgentPlist, InvalidUtf8BecomesReplacementCharacter) {
    auto doc = launch_agent_plist("/opt/\xff/agent");
    ASSERT_TRUE(doc);
    EXPECT_NE(doc->find("<string>/opt/\xEF\xBF\xBD/agent</string>"), std::string::npos);
}

TEST(LaunchAgentPlist, RefusesCharactersXmlCannotCarry) {
    // The first literal is split because a hex escape takes all the hex digits that follow:
    // "\x01b" would be the single byte 0x1B instead of 0x01 and the letter b. The last path holds
    // U+FFFF, which is well-formed UTF-8 but no XML character.
    for (std::string path : {std::string("/opt/a\x01"
                                         "b"),
                             std::string("/opt/\x1b"), std::string("/opt/\xEF\xBF\xBF")}) {
        EXPECT_FALSE(launch_agent_plist(path)) << path;
    }
    // Tab is one of the few control characters XML 1.0 allows, so the refusal must not cover the
    // whole range below 0x20.
    EXPECT_TRUE(launch_agent_plist("/opt/tab\there"));
}

class Reconcile : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                ("velmora-la-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        env_.set("HOME", home_.string());
        // options_ keeps a pointer to env_, so a test can still change the environment after
        // SetUp. The executable callback likewise reads exe_ when it is called, not when it is
        // set.
        options_.env = &env_;
        // Set by hand so that the tests do not depend on whether the host has launchd.
        options_.launchd_present = true;
        options_.executable = [this]() -> std::expected<std::string, std::string> { return exe_; };
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path plist() const { return home_ / "Library/LaunchAgents/org.velmora.agent.plist"; }
    fs::path legacy() const { return home_ / "Library/LaunchAgents/org.velmora.velmora.plist"; }

    fs::path home_;
    std::string exe_ = "/Applications/Velmora.app/Contents/MacOS/velmora-agent";
    core::StaticEnvironment env_;
    LaunchAgentOptions options_;
};

TEST_F(Reconcile, InstallsThenStaysIdempotentThenRemoves) {
    {
        log::CaptureSink capture("debug");
        // Library/LaunchAgents does not exist yet; the call has to create the folders as well as
        // the file.
        reconcile_launch_agent(true, options_);
        ASSERT_EQ(capture.find("agent LaunchAgent installed").size(), 1u);
        EXPECT_EQ(capture.find("agent LaunchAgent installed")[0].get("path"), plist().string());
    }
    EXPECT_EQ(read(plist()), kExpected);
    struct stat before {};
    ASSERT_EQ(::stat(plist().c_str(), &before), 0);
    {
        log::CaptureSink capture("debug");
        reconcile_launch_agent(true, options_);
        EXPECT_EQ(capture.find("agent LaunchAgent already current").size(), 1u);
        EXPECT_TRUE(capture.find("agent LaunchAgent installed").empty());
    }
    struct stat after {};
    ASSERT_EQ(::stat(plist().c_str(), &after), 0);
    // Replacing the file by a rename would give it another inode even with equal bytes, so this
    // catches a rewrite that a comparison of the contents would miss.
    EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    {
        log::CaptureSink capture("debug");
        reconcile_launch_agent(false, options_);
        EXPECT_EQ(capture.find("agent LaunchAgent removed").size(), 1u);
    }
    EXPECT_FALSE(fs::exists(plist()));
    {
        log::CaptureSink capture("debug");
        reconcile_launch_agent(false, options_);
        EXPECT_EQ(capture.find("agent LaunchAgent already absent").size(), 1u);
    }
    // Nothing but the list itself was left in the folder (no temporary files).
    EXPECT_TRUE(fs::is_empty(home_ / "Library/LaunchAgents"));
}

// The comparison is by bytes, not by meaning: one more line feed or a space inside a tag still
// means a rewrite. The last content is not even valid UTF-8 and must be replaced like the others,
// without an error.
TEST_F(Reconcile, RewritesAFileThatDiffersInAnyByte) {
    fs::create_directories(plist().parent_path());
    for (std::string changed : {std::string(kExpected) + "\n",
                                [] {
                                    std::string s(kExpected);
                                    s.replace(s.find("<true/>"), 7, "<true />");
                                    return s;
                                }(),
                                std::string("\xff\xfe")}) {
        // The unnamed stream is closed at the end of this statement, so the content is on disk
        // before the call reads it.
        std::ofstream(plist(), std::ios::binary) << changed;
        log::CaptureSink capture("debug");
        reconcile_launch_agent(true, options_);
        EXPECT_EQ(capture.find("agent LaunchAgent installed").size(), 1u);
        EXPECT_EQ(read(plist()), kExpected);
    }
}

TEST_F(Reconcile, KeepsAnExistingFilesMode) {
    fs::create_directories(plist().parent_path());
    std::ofstream(plist()) << "old";
    ::chmod(plist().c_str(), 0600);
    reconcile_launch_agent(true, options_);
    struct stat st {};
    ASSERT_EQ(::stat(plist().c_str(), &st), 0);
    // st_mode also carries the file type, which the mask drops before the permissions are
    // compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Reconcile, LegacyListRemovedWhateverEnabledSays) {
    for (bool enabled : {true, false}) {
        fs::create_directories(legacy().parent_path());
        std::ofstream(legacy()) << "x";
        log::CaptureSink capture("debug");
        reconcile_launch_agent(enabled, options_);
        EXPECT_EQ(capture.find("removed legacy GUI LaunchAgent (org.velmora.velmora)").size(), 1u);
        EXPECT_FALSE(fs::exists(legacy()));
    }
}

TEST_F(Reconcile, LeftOverTemporariesOfOursGoWhateverEnabledSaysAndNothingElse) {
    const fs::path dir = plist().parent_path();
    const fs::path outside = home_ / "elsewhere";
    // A name goes only if it is the list's own name between two dots, then exactly six ASCII
    // letters or digits, and it belongs to a regular file. "abc12" has five and "abc1234" seven;
    // "ab\xc3\xa9c1" has six bytes, but two of them are not ASCII. "folder" and "link01" fit the
    // name, so their kind alone keeps them.
    struct Entry {
        const char* name;
        enum { File, Folder, Link } kind;
        bool removed;
    } entries[] = {
        {".org.velmora.agent.plist.AbC123", Entry::File, true},
        {".org.velmora.agent.plist.zzzzzz", Entry::File, true},
        {".org.velmora.agent.plist.abc12", Entry::File, false},
        {".org.velmora.agent.plist.abc1234", Entry::File, false},
        {".org.velmora.agent.plist.ab-c12", Entry::File, false},
        {".org.velmora.agent.plist.ab\xc3\xa9"
         "c1",
         Entry::File, false},  // six bytes
        {"org.velmora.agent.plist.abc123", Entry::File, false},
        {"..org.velmora.agent.plist.abc123", Entry::File, false},
        {".org.velmora.velmora.plist.abc123", Entry::File, false},
        {".com.example.plist.abc123", Entry::File, false},
        {".org.velmora.agent.plist.folder", Entry::Folder, false},
        {".org.velmora.agent.plist.link01", Entry::Link, false},
    };
    for (bool enabled : {true, false}) {
        fs::create_directories(dir);
        fs::create_directories(outside);
        std::ofstream(outside / "target") << "not ours";
        for (const auto& e : entries) {
            if (e.kind == Entry::File) std::ofstream(dir / e.name) << "x";
            if (e.kind == Entry::Folder) fs::create_directories(dir / e.name / "inside");
            if (e.kind == Entry::Link) fs::create_symlink(outside / "target", dir / e.name);
        }
        reconcile_launch_agent(enabled, options_);
        // symlink_status looks at the link itself, so a removed link is noticed even though its
        // target is still there.
        for (const auto& e : entries)
            EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), !e.removed)
                << e.name << " enabled=" << enabled;
        EXPECT_EQ(read(outside / "target"), "not ours");
        EXPECT_TRUE(fs::exists(dir / ".org.velmora.agent.plist.folder" / "inside"));
        EXPECT_EQ(fs::exists(plist()), enabled);
        // The next round needs an empty folder, since create_symlink fails on an existing name.
        // remove_all deletes the link without following it, so the target outside stays.
        fs::remove_all(dir);
    }
}

// A temporary swept away before its rename would make that rename fail, which shows up as the warn
// checked below.
TEST_F(Reconcile, OverlappingCallsNeverSweepAwayEachOthersTemporary) {
    // Each call has another executable, so every one writes a temporary and renames it.
    constexpr int kThreads = 4, kCalls = 8;
    log::CaptureSink capture("warn");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kCalls; ++i) {
                // The threads only read the shared options_; each call changes a copy of its own.
                // The 4 threads make 32 calls with different paths, from "/opt/agent-0-0" to
                // "/opt/agent-3-7".
                LaunchAgentOptions options = options_;
                const std::string exe = "/opt/agent-" + std::to_string(t) + "-" + std::to_string(i);
                options.executable = [exe]() -> std::expected<std::string, std::string> {
                    return exe;
                };
                reconcile_launch_agent(true, options);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(capture.find("agent LaunchAgent reconcile failed").empty());
    // The order of the calls is open, so the contents are not checked, only that one list remains.
    // Comparing the full set of names catches a leftover temporary as well as a missing list.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(plist().parent_path()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"org.velmora.agent.plist"});
}

TEST_F(Reconcile, FailuresAreOneWarnWithEnabled) {
    // Both sources of a home directory are taken away, HOME and the password entry, so that none
    // can be resolved.
    env_.unset("HOME").set_password_home(std::nullopt);
    log::CaptureSink capture("debug");
    reconcile_launch_agent(false, options_);
    auto warn = capture.find("agent LaunchAgent reconcile failed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].get("error"), "could not resolve a home directory for the current user");
    EXPECT_EQ(warn[0].get("enabled"), "false");
}

// The executable is resolved before enabled matters: a removal does not need the path, yet it
// fails here although there is no list to remove.
TEST_F(Reconcile, UnresolvableExecutableFailsEvenWhenRemoving) {
    options_.executable = []() -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("gone"));
    };
    log::CaptureSink capture("debug");
    reconcile_launch_agent(false, options_);
    EXPECT_EQ(capture.find("agent LaunchAgent reconcile failed").size(), 1u);
}

TEST_F(Reconcile, PathXmlCannotCarryIsRefusedWithAWarnAndNothingWritten) {
    // The callback picks up this value at the call. No split is needed in the literal, as n is not
    // a hex digit and ends the escape.
    exe_ = "/opt/bad\x07name";
    log::CaptureSink capture("debug");
    reconcile_launch_agent(true, options_);
    EXPECT_EQ(capture.find("agent LaunchAgent reconcile failed").size(), 1u);
    EXPECT_FALSE(fs::exists(plist()));
}

TEST_F(Reconcile, WithoutLaunchdNothingIsWrittenBelowLibrary) {
    options_.launchd_present = false;
    log::CaptureSink capture("debug");
    // Asked with enabled true, the case that would otherwise create the folders and the file.
    reconcile_launch_agent(true, options_);
    EXPECT_FALSE(fs::exists(home_ / "Library"));
    // The sink captures from debug up, so a warn or an info event beside the single debug one
    // would be counted too.
    EXPECT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].level, log::Level::Debug);
}

}  // namespace
}  // namespace velmora::agent
