/*
 * Exercises process listing, signalling and spawning against the running system, and URL opening
 * against a shell script that takes the opener's place. The spawn test first gives this process an
 * ignored signal and an inheritable descriptor, then starts a shell that reports on stderr what it
 * received, and reads that text back through wait_child. The URL tests put a temporary folder at
 * the front of PATH, so the script written by fake() is found before an installed opener. PATH and
 * signal dispositions belong to the whole process, so they are put back afterwards.
 */
#include "velmora/platform/processes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "velmora/platform/url_opener.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

TEST(Processes, ListsOurselvesWithNameAndRealUid) {
    auto table = list_processes();
    auto self =
        std::find_if(table.begin(), table.end(), [](auto& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, table.end());
    EXPECT_EQ(self->uid, ::getuid());
    EXPECT_FALSE(self->name.empty());
    // Linux keeps at most 15 characters of a process's command name, so a longer program name
    // comes back cut.
    EXPECT_LE(self->name.size(), 15u);
}

TEST(Processes, SignalRefusesNonPositivePids) {
    // To kill(), 0 means the caller's process group and -1 every process it may signal, so passing
    // these through would hit the test run itself.
    EXPECT_EQ(send_signal(0, SIGTERM).error(), EINVAL);
    EXPECT_EQ(send_signal(-1, SIGTERM).error(), EINVAL);
}

TEST(Spawn, ChildGetsDefaultSignalsNoExtraDescriptorsAndItsOwnSession) {
    // Ignored here; the child must see it at its default again.
    auto old = ::signal(SIGINT, SIG_IGN);
    int opened = ::open("/dev/null", O_RDONLY);
    const int leaked = ::dup2(opened, 57);  // without close-on-exec
    ::close(opened);
    ASSERT_EQ(leaked, 57);
    SpawnOptions options;
    options.new_session = true;
    options.stderr_mode = SpawnOptions::Stderr::Capture;
    // Each tool reports on itself, having inherited its state from the shell. Field 6 of
    // /proc/self/stat is the session id, which equals the shell's pid ($$) only when the shell
    // leads a session of its own.
    auto child =
        spawn_child({"/bin/sh", "-c",
                     "grep -E '^SigIgn' /proc/self/status >&2; ls /proc/self/fd >&2; "
                     "[ \"$(cut -d' ' -f6 /proc/self/stat)\" = \"$$\" ] && echo session >&2"},
                    options);
    ::signal(SIGINT, old);
    ::close(leaked);
    ASSERT_TRUE(child);
    auto exit = wait_child(*child);
    ASSERT_TRUE(exit);
    const auto at = exit->stderr_text.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    // The label with its tab is 8 characters long, and the mask after it is 16 hex digits.
    const auto ignored = std::stoull(exit->stderr_text.substr(at + 8, 16), nullptr, 16);
    // Signal n is bit n-1 of the mask: SIGINT is 2, so an inherited ignore would show as 0x2.
    EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << exit->stderr_text;
    EXPECT_NE(exit->stderr_text.find("session"), std::string::npos);
    // ls prints one descriptor per line; the newlines on both sides keep 57 from matching inside a
    // longer number.
    EXPECT_EQ(exit->stderr_text.find("\n" + std::to_string(leaked) + "\n"), std::string::npos)
        << exit->stderr_text;
}

TEST(Spawn, MissingProgramIsAnError) {
    EXPECT_FALSE(spawn_child({"/nonexistent/program"}, {}));
    EXPECT_FALSE(spawn_child({}, {}));
}

class UrlOpener : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-open-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    void fake(const std::string& body) {
        const auto path = dir_ / std::string(url_opener_program());
        // The temporary stream closes at the end of this statement. A script still open for
        // writing could not be executed.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    fs::path dir_;
    std::string old_path_;
};

TEST_F(UrlOpener, SuccessGetsTheUrlAsItsOneArgument) {
    // The semicolon and the space would split the URL if it passed through a shell unquoted; the
    // script then exits with 3 and open_url fails.
    fake("[ $# -eq 1 ] && [ \"$1\" = 'velmora://x; y' ] || exit 3");
    EXPECT_TRUE(open_url("velmora://x; y"));
}

TEST_F(UrlOpener, FailureTextsWithAndWithoutStderr) {
    fake("exit 1");
    auto failed = open_url("velmora://show");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "command 'xdg-open' did not execute successfully; exit status: 1");
    fake("echo '  no handler  ' >&2; exit 4");
    failed = open_url("velmora://show");
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error().text,
        "command 'xdg-open' did not execute successfully; exit status: 4\ncommand stderr:\nno "
        "handler");
    // With the script gone and PATH reduced to the empty folder, no opener can be started at all,
    // which gives a text without an exit status.
    fs::remove(dir_ / "xdg-open");
    ::setenv("PATH", dir_.c_str(), 1);
    failed = open_url("velmora://show");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "IO error");
}

}  // namespace
}  // namespace velmora::platform
