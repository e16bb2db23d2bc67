/*
 * Checks how the agent replaces itself after its executable changes on disk. A path is turned into
 * a shell command line, two matching looks at a changed file decide that a relaunch is due, and a
 * polling loop joins both through callbacks for spawning and exiting. Those callbacks are faked
 * here, so no agent is started and the test process survives the exit step. The one command that
 * really runs starts a small script written by the test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "velmora/agent/self_restart.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;

// The bundle is the directory three levels above the executable: velmora-agent, then MacOS, then
// Contents, then Name.app. Only the depth and the extension count, so /x.app/a/b/velmora-agent
// gives /x.app although its inner folders have other names. /A.app/MacOS/velmora-agent is one
// level short, its third ancestor being the root. A folder called just .app has no extension in
// the std::filesystem sense and gives nothing.
TEST(BundleTest, ThirdAncestorWithLowerCaseAppExtension) {
    struct Case {
        const char* path;
        std::optional<std::string> bundle;
    } cases[] = {
        {"/Applications/Name.app/Contents/MacOS/velmora-agent", "/Applications/Name.app"},
        {"/Applications/Name.APP/Contents/MacOS/velmora-agent", std::nullopt},
        {"/Applications/Name.app.bak/Contents/MacOS/velmora-agent", std::nullopt},
        {"/x/.app/Contents/MacOS/velmora-agent", std::nullopt},
        {"/x/app/Contents/MacOS/velmora-agent", std::nullopt},
        {"/../Contents/MacOS/velmora-agent", std::nullopt},
        {"/A.app/MacOS/velmora-agent", std::nullopt},
        {"/usr/local/bin/velmora-agent", std::nullopt},
        {"/x.app/a/b/velmora-agent", "/x.app"},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle_of(c.path), c.bundle) << c.path;
}

// With sh -c, the word after the script becomes $0 and the next one $1, so velmora-relaunch is
// only a process label and the bundle path arrives as $1. The shell does not expand the result of
// a quoted parameter again, so $(x) in the path stays plain text. The caller's "-v" is absent from
// the expected words: the bundle form drops the arguments.
TEST(RelaunchArgv, BundleGoesThroughOpenAsPositionalParameter) {
    auto argv = relaunch_argv("/Applications/My $(x) App.app/Contents/MacOS/velmora-agent", {"-v"});
    std::vector<std::string> expected{"/bin/sh", "-c", "sleep 0.5; exec /usr/bin/open -g -n \"$1\"",
                                      "velmora-relaunch", "/Applications/My $(x) App.app"};
    EXPECT_EQ(argv, expected);
}

// The script saves $1 and shifts it away, so "$@" holds just the caller's arguments. Quoted that
// way it keeps "a b" as one word and the empty string as a word of its own; unquoted, the first
// would split and the second vanish.
TEST(RelaunchArgv, DirectExecKeepsTheArgumentsInOrder) {
    auto argv = relaunch_argv("/opt/v'; rm -rf ~;'/velmora-agent", {"a b", "", "$HOME"});
    std::vector<std::string> expected{"/bin/sh",
                                      "-c",
                                      "path=$1; shift; sleep 0.5; exec \"$path\" \"$@\"",
                                      "velmora-relaunch",
                                      "/opt/v'; rm -rf ~;'/velmora-agent",
                                      "a b",
                                      "",
                                      "$HOME"};
    EXPECT_EQ(argv, expected);
}

TEST(RelaunchArgv, TheShellSeesPathsAndArgumentsVerbatim) {
    // Run the direct script for real, with a program that prints its arguments.
    const fs::path dir =
        fs::temp_directory_path() / ("velmora-relaunch-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path out = dir / "out";
    // The program's own name holds a command substitution, so a script that pasted the path into
    // its text would fail to find the file.
    const fs::path prog = dir / "print $(args)";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(prog) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$OUT\"\n";
    fs::permissions(prog, fs::perms::owner_all);
    auto argv = relaunch_argv(prog.string(), {"a b", "$HOME", "*"});
    std::string command;
    for (const auto& a : argv) {
        std::string quoted = "'";
        // std::system adds a shell of its own, so each word is put in single quotes and an inner
        // quote becomes '\'' (close, escaped quote, reopen). That outer shell then passes argv on
        // unchanged, and only the script inside argv is being tested.
        for (char ch : a) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        command += quoted + "' ";
    }
    // OUT is set as an environment variable for the outer command and survives each exec, which is
    // how the printing program learns its output file without an extra argument.
    ASSERT_EQ(std::system(("OUT='" + out.string() + "' " + command).c_str()), 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "[a b][$HOME][*]");
    fs::remove_all(dir);
}

TEST(WatchState, ArmsThenConfirmsAndForgetsARestoredFile) {
    // A relaunch needs the same changed fingerprint twice in a row. From the baseline {100, 5, 7},
    // seeing {101, 6, 0} arms, {102, 6, 1} differs from it and arms anew, and a second {102, 6, 1}
    // confirms.
    ExecutableFingerprint base{100, 5, 7};
    ExecutableFingerprint changed{101, 6, 0};
    ExecutableFingerprint changed_again{102, 6, 1};
    WatchState state{base, std::nullopt};
    EXPECT_EQ(state.observe(base), WatchStep::Wait);
    EXPECT_EQ(state.observe(changed), WatchStep::Wait);        // arms
    EXPECT_EQ(state.observe(changed_again), WatchStep::Wait);  // re-arms: still copying
    EXPECT_EQ(state.observe(changed_again), WatchStep::Relaunch);

    WatchState restored{base, std::nullopt};
    EXPECT_EQ(restored.observe(changed), WatchStep::Wait);
    EXPECT_EQ(restored.observe(base), WatchStep::Wait);  // back to steady
    // Waiting here proves that the return to the baseline cleared the pending value. Had it been
    // kept, this second sight of the same change would count as the confirmation.
    EXPECT_EQ(restored.observe(changed), WatchStep::Wait);
    // Starts already armed, so the failed read has something to clear; a file that can't be read
    // for a moment, as during a replacement, must begin the count again.
    WatchState failed_read{base, changed};
    EXPECT_EQ(failed_read.observe(std::nullopt), WatchStep::Wait);
    EXPECT_FALSE(failed_read.pending);
    // Only the time changed (touched): still a change.
    WatchState touched{base, std::nullopt};
    touched.observe(ExecutableFingerprint{100, 5, 8});
    EXPECT_EQ(touched.observe(ExecutableFingerprint{100, 5, 8}), WatchStep::Relaunch);
}

TEST(WatchLoop, FailedStartWarnsAndRetriesThenExits) {
    const fs::path exe =
        fs::temp_directory_path() / ("velmora-watch-" + std::to_string(::getpid()));
    std::ofstream(exe) << "one";
    // The baseline has to be read between the two writes, so that the loop finds a changed file
    // from its first look.
    auto baseline = read_fingerprint(exe.string());
    ASSERT_TRUE(baseline);
    std::ofstream(exe) << "a longer body";
    int spawns = 0;
    bool exited = false;
    std::vector<std::string> seen;
    BinaryWatchOptions options;
    options.period = std::chrono::milliseconds(1);
    options.args = {"--x"};
    // The first spawn fails and the second succeeds. The argv is stored on both calls, so the
    // checks below see the last one.
    options.spawn = [&](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
        seen = argv;
        if (++spawns == 1) return std::unexpected(std::string("no shell"));
        return {};
    };
    options.exit = [&] { exited = true; };
    log::CaptureSink capture("info");
    // Runs on the test's own thread, so the loop has to return by itself once the exit callback
    // has been called; otherwise this line would not finish.
    watch_binary_updates(exe.string(), *baseline, options);
    EXPECT_TRUE(exited);
    EXPECT_EQ(spawns, 2);
    EXPECT_EQ(capture
                  .find("could not schedule updated agent relaunch — keeping the current image and "
                        "retrying")
                  .size(),
              1u);
    // Two relaunch lines against one warning: the announcement is made for both attempts, the
    // warning for the failed one alone.
    EXPECT_EQ(
        capture.find("executable changed on disk — relaunching as the new macOS agent").size(), 2u);
    // The temporary path is in no bundle, so the direct form is used: shell, -c, script, label,
    // executable and --x make six words.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[4], exe.string());
    EXPECT_EQ(seen[5], "--x");
    fs::remove(exe);
}

TEST(StartBinaryWatch, UnreadableExecutableDisablesTheWatch) {
    log::CaptureSink capture("warn");
    BinaryWatchOptions options;
    // First case: the path resolves but nothing exists there. The second case below fails earlier,
    // before there is a path, and has its own message.
    options.executable = []() -> std::expected<std::string, std::string> {
        return std::string("/nonexistent/velmora-agent");
    };
    start_binary_watch(options);
    auto warn = capture.find("could not stat own executable — binary-update watch disabled");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].get("path"), "/nonexistent/velmora-agent");
    options.executable = []() -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("no"));
    };
    start_binary_watch(options);
    EXPECT_EQ(
        capture.find("could not resolve own executable — binary-update watch disabled").size(), 1u);
}

}  // namespace
}  // namespace velmora::agent
