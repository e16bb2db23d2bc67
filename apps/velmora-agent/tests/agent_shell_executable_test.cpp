/*
 * Runs a copy of /bin/sleep under a chosen name, replaces or removes the file beneath the live
 * process, and checks that executable_behind still gives the path it was started from. The fixture
 * owns a fresh directory that the copies go into and that is deleted afterwards. Two smaller tests
 * cover a link that cannot be read and the test process's own image.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "velmora/agent/executable.hpp"

extern char** environ;

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;

// A program running from a copy of /bin/sleep at `path`; killed and reaped at the end.
class Running {
  public:
    explicit Running(const fs::path& path) {
        fs::copy_file("/bin/sleep", path);
        std::string program = path.string(), seconds = "60";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        // posix_spawn returns once the child has exec'd, so its exe link names the copy.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Running() {
        // A failed spawn leaves -1 here, and kill(-1, SIGKILL) would signal every process this
        // user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    pid_t pid() const { return pid_; }
    std::string link() const { return "/proc/" + std::to_string(pid_) + "/exe"; }

  private:
    pid_t pid_ = -1;
};

class ExecutableBehind : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("velmora-exe-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ExecutableBehind, IsThePathOnDiskEvenAfterTheFileWasReplacedOrRemoved) {
    enum class Then { Nothing, ReplaceByRename, Remove };
    struct Case {
        const char* name;
        Then then;
    } cases[] = {
        {"velmora-agent", Then::Nothing},
        {"velmora-agent", Then::ReplaceByRename},
        {"velmora-agent", Then::Remove},
        // A name that really ends like the marker is kept whole, replaced or not.
        {"velmora-agent (deleted)", Then::Nothing},
        {"velmora-agent (deleted)", Then::ReplaceByRename},
        {"velmora-agent (deleted)", Then::Remove},
        {"a&b 'c' (deleted) x", Then::ReplaceByRename},
    };
    for (const auto& c : cases) {
        const fs::path path = dir_ / c.name;
        Running program(path);
        ASSERT_GT(program.pid(), 0) << c.name;
        // The process keeps its old inode once the name is gone, and Linux then adds " (deleted)"
        // to the text of the exe link. For the file named "velmora-agent (deleted)" the link ends
        // in the marker twice after a removal and just one may be cut; untouched, it ends so once
        // and nothing may be cut.
        if (c.then == Then::ReplaceByRename) {
            const fs::path fresh = dir_ / "update.new";
            std::ofstream(fresh) << "#!/bin/sh\n";
            fs::rename(fresh, path);
        } else if (c.then == Then::Remove) {
            fs::remove(path);
        }
        auto resolved = executable_behind(program.link());
        ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
        EXPECT_EQ(*resolved, path.string()) << c.name << " then " << static_cast<int>(c.then);
        // The table repeats names and copy_file refuses an existing target, so the path must be
        // free for the next case. After Then::Remove there is nothing left here, which fs::remove
        // does not treat as an error.
        fs::remove(path);
    }
}

TEST_F(ExecutableBehind, AnUnreadableLinkIsTheOsError) {
    auto resolved = executable_behind((dir_ / "missing").string());
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "No such file or directory");
}

TEST(CurrentExecutable, IsThisProcesssImage) {
    auto self = current_executable();
    ASSERT_TRUE(self) << self.error();
    EXPECT_EQ(*self, fs::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace velmora::agent
