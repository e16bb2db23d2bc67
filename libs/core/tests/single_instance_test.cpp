/*
 * Runs acquire_single_instance_lock against real files in temporary folders, with a fixed
 * environment in place of the process's own. The tests cover what a successful acquisition leaves
 * on disk, how a held lock turns others away and is given up, and which error kind, text and
 * source each failure gives. Most build the environment with env_with_config_home and compare
 * paths below the TempDir. The result of an acquisition has to stay in a named variable while the
 * lock should be held, since its destructor releases it.
 */
#include "velmora/core/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support.hpp"
#include "velmora/base/log.hpp"

namespace velmora::core {
namespace {

using testing::read_file;
using testing::TempDir;

// HOME is needed although XDG_CONFIG_HOME decides the folder, because no path resolves without a
// home folder. The lock file ends up at <folder>/velmora/agent.lock.
StaticEnvironment env_with_config_home(const std::string& folder) {
    StaticEnvironment env;
    env.set("HOME", "/nonexistent-home").set("XDG_CONFIG_HOME", folder);
    return env;
}

// Three levels are missing at the start: a, a/b and a/b/velmora. The size of 0 shows that
// acquiring writes nothing into the file.
TEST(SingleInstanceLock, CreatesMissingFoldersAndAnEmptyLockFile) {
    TempDir dir;
    const auto env = env_with_config_home(dir.file("a/b"));
    auto lock = acquire_single_instance_lock(env);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    const std::string path = dir.file("a/b/velmora/agent.lock");
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// Holds because the file is opened without O_TRUNC; adding that flag would wipe the content here.
TEST(SingleInstanceLock, KeepsExistingContentAndLocksTheExistingFile) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("velmora"));
    const std::string path = dir.write("velmora/agent.lock", "pid 42\n");
    const auto env = env_with_config_home(dir.path());
    auto lock = acquire_single_instance_lock(env);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(read_file(path), "pid 42\n");
}

TEST(SingleInstanceLock, SecondAcquisitionInTheSameProcessIsAlreadyHeld) {
    TempDir dir;
    const auto env = env_with_config_home(dir.path());
    auto first = acquire_single_instance_lock(env);
    ASSERT_TRUE(first.has_value());
    // This call opens the file anew, and flock treats the two open files as rivals even inside one
    // process.
    auto second = acquire_single_instance_lock(env);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), SingleInstanceError::Kind::AlreadyHeld);
    EXPECT_EQ(second.error().display(),
              "another instance already holds the lock at " + dir.path() + "/velmora/agent.lock");
    EXPECT_TRUE(second.error().causes().empty());

    // Releasing the held lock (closing its descriptor) frees it.
    { auto released = std::move(*first); }
    // `first` is still in scope here, but the move left it with -1; the descriptor was closed at
    // the end of the inner block.
    EXPECT_TRUE(acquire_single_instance_lock(env).has_value());
}

TEST(SingleInstanceLock, DescriptorIsCloseOnExec) {
    TempDir dir;
    auto lock = acquire_single_instance_lock(env_with_config_home(dir.path()));
    ASSERT_TRUE(lock.has_value());
    // F_GETFD reads the descriptor's own flags, where FD_CLOEXEC lives; F_GETFL would return the
    // file status flags instead.
    const int flags = ::fcntl(lock->native_handle(), F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

// The child takes the lock and reports the outcome as one byte through a pipe, so the parent goes
// on only once the lock is held. The parent must not acquire before the fork, or the child would
// inherit that open file.
TEST(SingleInstanceLock, HolderKilledBySigkillReleasesTheLock) {
    TempDir dir;
    const auto env = env_with_config_home(dir.path());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(ready[0]);
        auto lock = acquire_single_instance_lock(env);
        const char status = lock.has_value() ? 'y' : 'n';
        (void)!::write(ready[1], &status, 1);
        // Keeps the child from leaving the block, so no destructor releases the lock and only the
        // kill can end it.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char status = 0;
    // Blocks until the child has reported. With the parent's write end closed, a child that dies
    // early gives 0 bytes and a failed test, not an endless wait.
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(status, 'y');

    auto while_held = acquire_single_instance_lock(env);
    ASSERT_FALSE(while_held.has_value());
    EXPECT_EQ(while_held.error().kind(), SingleInstanceError::Kind::AlreadyHeld);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int wait_status = 0;
    // kill() may return before the child is gone; waiting for it makes sure its descriptors are
    // closed before the lock is tried again.
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(wait_status));

    // The file is still there; the lock went with the process.
    EXPECT_TRUE(std::filesystem::exists(dir.file("velmora/agent.lock")));
    EXPECT_TRUE(acquire_single_instance_lock(env).has_value());
}

TEST(SingleInstanceLock, OpenFailuresCarryThePathAndTheIoError) {
    TempDir dir;
    // A regular file where the settings folder's parent should be.
    dir.write("blocker", "");
    // The settings folder would be blocker/velmora, which can't be made below a regular file. The
    // failure comes from creating the folder, yet it is reported as Open with the lock file's
    // path.
    auto blocked = acquire_single_instance_lock(env_with_config_home(dir.file("blocker")));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind(), SingleInstanceError::Kind::Open);
    EXPECT_EQ(blocked.error().display(),
              "could not open lock file at " + dir.path() + "/blocker/velmora/agent.lock");
    ASSERT_TRUE(blocked.error().source().has_value());
    EXPECT_EQ(blocked.error().causes().size(), 1u);

    StaticEnvironment nul_env;
    // The length 4 counts "/", "x", the NUL and "y"; without it the string would end at the NUL
    // and the case would test a plain path.
    nul_env.set("HOME", "/h").set("XDG_CONFIG_HOME", dir.path() + std::string("/x\0y", 4));
    auto nul = acquire_single_instance_lock(nul_env);
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind(), SingleInstanceError::Kind::Open);
    EXPECT_EQ(nul.error().source()->kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(nul.error().source()->display(), "file name contained an unexpected NUL byte");
    // Nothing was created under the name cut short at the NUL.
    EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

// Both cases matter: following a dangling link would let O_CREAT make the target, while following
// the other would lock a file that already exists.
TEST(SingleInstanceLock, ALinkAtTheLockPathIsNeverFollowed) {
    struct Case {
        const char* name;
        bool target_exists;
    } cases[] = {{"dangling link", false}, {"link to a file", true}};
    for (const auto& c : cases) {
        TempDir dir;
        std::filesystem::create_directories(dir.file("velmora"));
        const std::string target = dir.file("target");
        if (c.target_exists) dir.write("target", "someone's file\n");
        std::filesystem::create_symlink(target, dir.file("velmora/agent.lock"));
        auto lock = acquire_single_instance_lock(env_with_config_home(dir.path()));
        ASSERT_FALSE(lock.has_value()) << c.name;
        EXPECT_EQ(lock.error().kind(), SingleInstanceError::Kind::Open) << c.name;
        EXPECT_EQ(lock.error().display(),
                  "could not open lock file at " + dir.path() + "/velmora/agent.lock")
            << c.name;
        ASSERT_TRUE(lock.error().source().has_value()) << c.name;
        // ELOOP is what open() reports when O_NOFOLLOW meets a symbolic link as the last part of
        // the path.
        EXPECT_EQ(lock.error().source()->os_error(), ELOOP) << c.name;
        // The link stays as planted, and what it points to is neither made nor locked.
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file("velmora/agent.lock"))) << c.name;
        EXPECT_EQ(std::filesystem::exists(target), c.target_exists) << c.name;
        if (c.target_exists) {
            EXPECT_EQ(read_file(target), "someone's file\n");
            const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // A lock left on the target would make this fail with EWOULDBLOCK, since this
            // descriptor comes from a separate open.
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << c.name;
            ::close(fd);
        }
    }
}

// Mode 0500 still lets the folder be read and entered but not written, so making velmora inside it
// is refused.
TEST(SingleInstanceLock, UnwritableSettingsFolderGivesOpen) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    std::filesystem::create_directories(dir.file("ro"));
    ::chmod(dir.file("ro").c_str(), 0500);
    auto lock = acquire_single_instance_lock(env_with_config_home(dir.file("ro")));
    ::chmod(dir.file("ro").c_str(), 0700);
    // Checked only after the mode is restored, because a failed ASSERT leaves the test at once and
    // TempDir gives back permissions on its top folder only.
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind(), SingleInstanceError::Kind::Open);
    EXPECT_EQ(lock.error().source()->kind(), IoErrorKind::PermissionDenied);
}

// An absolute XDG_CONFIG_HOME is not enough by itself: this environment has neither HOME nor a
// password entry, so acquisition ends before touching the disk.
TEST(SingleInstanceLock, NoHomeFolderGivesLockPathUnresolved) {
    StaticEnvironment env;
    env.set("XDG_CONFIG_HOME", "/tmp/cfg");
    auto lock = acquire_single_instance_lock(env);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind(), SingleInstanceError::Kind::LockPathUnresolved);
    EXPECT_EQ(lock.error().display(), "could not resolve lock path");
    EXPECT_EQ(lock.error().debug(), "LockPathUnresolved");
}

TEST(SingleInstanceLock, LogsTheAcquiredPathAtDebug) {
    TempDir dir;
    log::CaptureSink capture;
    auto lock = acquire_single_instance_lock(env_with_config_home(dir.path()));
    ASSERT_TRUE(lock.has_value());
    auto events = capture.find("single-instance lock acquired", "velmora_core::single_instance");
    // One successful acquisition logs the message once, under the target string that the
    // implementation keeps in kTarget; changing either text there breaks this lookup.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].get("path"), dir.path() + "/velmora/agent.lock");
}

}  // namespace
}  // namespace velmora::core
