/*
 * Checks how a starting agent takes the single-instance lock from an older one. The fixture holds
 * the lock itself, playing the stale agent, while a test server on the agent's socket answers the
 * version probe. Process list and signalling are callbacks into fixture members, so no real
 * process is signalled and a faked SIGTERM simply releases the lock. Each test fills the process
 * table, calls the takeover and then compares the signalled pids and the log.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "agent_holder_server.hpp"
#include "velmora/agent/takeover.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;
using testing::HolderBehaviour;
using testing::HolderServer;

class Takeover : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep runs side by side in separate folders, and so on separate
        // locks and sockets.
        root_ = fs::temp_directory_path() /
                ("velmora-to-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that crashed under the same process id may have left files behind; they go before
        // the lock is taken.
        fs::remove_all(root_);
        fs::create_directories(root_);
        env_.set("HOME", root_.string()).set("XDG_CONFIG_HOME", (root_ / "cfg").string());
        options_.env = &env_;
        options_.probe_limit = std::chrono::milliseconds(300);
        options_.lock_retry = std::chrono::milliseconds(1);
        // This identity is invented and matches the 100 and 500 in the tables. A row with pid 100
        // is ourselves, and a row with another uid belongs to someone else.
        options_.own_pid = 100;
        options_.own_uid = 500;
        // Captures the fixture and reads the table when called, so a test can fill table_ after
        // SetUp.
        options_.processes = [this] { return table_; };
        // The pid is recorded before the refusal is decided, so signalled_ counts attempts,
        // including those that fail with EPERM.
        options_.signal = [this](pid_t pid, int signal) -> std::expected<void, int> {
            signalled_.push_back(pid);
            EXPECT_EQ(signal, SIGTERM);
            if (refuse_) return std::unexpected(EPERM);
            held_.reset();  // the stale agent ends, its lock goes
            return {};
        };
        // Uses the same environment as the takeover, so both compete for one lock. It stays held
        // until the fake signal or the test resets held_.
        auto lock = core::acquire_single_instance_lock(env_);
        ASSERT_TRUE(lock);
        held_ = std::move(*lock);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string socket() const { return (root_ / "cfg/velmora/agent.sock").string(); }

    fs::path root_;
    core::StaticEnvironment env_;
    TakeoverOptions options_;
    std::vector<platform::ProcessEntry> table_;
    std::vector<pid_t> signalled_;
    bool refuse_ = false;
    std::optional<core::SingleInstanceLock> held_;
};

// The holder answers 9 where ours is 10, which makes it stale. Out of five rows only pid 200 has
// our uid, the exact name and a pid other than our own.
TEST_F(Takeover, OlderHolderIsSignalledAndItsLockTaken) {
    HolderServer holder(socket(), {HolderBehaviour::Kind::Version, 9});
    table_ = {{100, 500, "velmora-agent"},
              {200, 500, "velmora-agent"},
              {300, 501, "velmora-agent"},
              {400, 500, "velmora-agent2"},
              {401, 500, "velmora"}};
    log::CaptureSink capture("info");
    auto lock = take_over_stale_agent(options_);
    EXPECT_TRUE(lock);
    // Never ourselves, never another user's, never a name that only shares a prefix.
    EXPECT_EQ(signalled_, std::vector<pid_t>{200});
    auto info = capture.find("lock holder speaks an older protocol — taking over");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].get("holder"), "9");
    EXPECT_EQ(info[0].get("ours"), "10");
    ASSERT_EQ(capture.find("sent SIGTERM to the stale agent").size(), 1u);
    EXPECT_EQ(capture.find("sent SIGTERM to the stale agent")[0].get("pid"), "200");
}

TEST_F(Takeover, CurrentOrNewerOrSilentOrWrongHolderIsLeftAlone) {
    // Equal, newer, silent and wrong answers all end the same way. The silent holder is the one
    // that uses up the 300 ms probe limit. signalled_ is not cleared between rounds, so a signal
    // in one round would fail the later ones too.
    for (HolderBehaviour behaviour : {HolderBehaviour{HolderBehaviour::Kind::Version, 10},
                                      HolderBehaviour{HolderBehaviour::Kind::Version, 11},
                                      HolderBehaviour{HolderBehaviour::Kind::Silent, 0},
                                      HolderBehaviour{HolderBehaviour::Kind::WrongAnswer, 0}}) {
        HolderServer holder(socket(), behaviour);
        table_ = {{200, 500, "velmora-agent"}};
        log::CaptureSink capture("trace");
        EXPECT_FALSE(take_over_stale_agent(options_));
        EXPECT_TRUE(signalled_.empty());
        EXPECT_TRUE(capture.find("", "velmora_agent::takeover").empty());
        for (const auto& e : capture.events())
            EXPECT_NE(e.target, "velmora_agent::takeover") << e.message;
    }
}

// No server is started, so the probe has nobody to connect to; a matching name in the table is not
// enough to justify a signal.
TEST_F(Takeover, NobodyListeningIsNoAnswer) {
    table_ = {{200, 500, "velmora-agent"}};
    EXPECT_FALSE(take_over_stale_agent(options_));
    EXPECT_TRUE(signalled_.empty());
}

TEST_F(Takeover, ProbePeerIsPreferredOverTheNameSearch) {
    // The peer differs from the own pid passed below, which is 100, so the real process id is an
    // ordinary candidate here and is not filtered out as ourselves.
    auto peer_is_us = getpid();
    std::vector<platform::ProcessEntry> table{{200, 500, "velmora-agent"},
                                              {peer_is_us, 500, "velmora-agent"}};
    // Pid 200 matches by name as well, yet only the peer is returned: it is known to be the one
    // holding the socket.
    EXPECT_EQ(stale_agent_pids(table, peer_is_us, 100, 500), std::vector<pid_t>{peer_is_us});
    // A peer that is not an agent of ours: the name search decides.
    EXPECT_EQ(stale_agent_pids(table, 999, 100, 500), (std::vector<pid_t>{200, peer_is_us}));
    // Being the peer does not override the uid check. Pid 300 belongs to user 501, so both the
    // peer rule and the name search reject it.
    std::vector<platform::ProcessEntry> foreign{{300, 501, "velmora-agent"}};
    EXPECT_TRUE(stale_agent_pids(foreign, 300, 100, 500).empty());
}

// The first refusal does not stop the second pid from being tried. With both refused the lock is
// still held and waiting for it is pointless, which the absent "did not release" line shows.
TEST_F(Takeover, EveryRefusalGivesUpWithoutTryingTheLock) {
    HolderServer holder(socket(), {HolderBehaviour::Kind::Version, 9});
    table_ = {{200, 500, "velmora-agent"}, {201, 500, "velmora-agent"}};
    refuse_ = true;
    log::CaptureSink capture("info");
    EXPECT_FALSE(take_over_stale_agent(options_));
    EXPECT_EQ(signalled_.size(), 2u);
    EXPECT_EQ(capture.find("could not signal the stale agent").size(), 2u);
    EXPECT_TRUE(
        capture.find("stale agent did not release the lock — giving up the takeover").empty());
}

TEST_F(Takeover, NoMatchStillTriesTheLockAndGivesUpAfterTheAttempts) {
    HolderServer holder(socket(), {HolderBehaviour::Kind::Version, 9});
    // The only row is ourselves, so there is nobody to signal. The holder may have ended between
    // probe and search, hence the lock is tried anyway, here 3 times with 1 ms pauses.
    table_ = {{100, 500, "velmora-agent"}};
    options_.lock_attempts = 3;
    log::CaptureSink capture("info");
    EXPECT_FALSE(take_over_stale_agent(options_));
    EXPECT_EQ(capture.find("stale agent already gone — trying for its lock").size(), 1u);
    EXPECT_EQ(capture.find("stale agent did not release the lock — giving up the takeover").size(),
              1u);
    // With the lock free, the same call succeeds without any signal being sent.
    held_.reset();
    EXPECT_TRUE(take_over_stale_agent(options_));
}

}  // namespace
}  // namespace velmora::agent
