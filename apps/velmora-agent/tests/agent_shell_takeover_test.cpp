/*
 * Checks that an agent finding the single-instance lock taken replaces a holder that speaks an
 * older protocol and leaves any other holder alone. The fixture plays the old agent by holding the
 * real lock itself, while the process table and the signal call are replaced by lambdas, so no
 * process is really signalled. Some tests let the probe talk to a HolderServer on the agent's
 * socket; others set the probe's answer directly. The choice of pids to signal is also tested on
 * its own, as a plain function over a table.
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

// The lambdas set up here capture this and read table_ and refuse_ when called, so a test may
// change both after SetUp has run.
class Takeover : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("velmora-to-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that crashed under the same pid and test name may have left a directory behind.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Must come before the lock is taken below: the lock is acquired through env_, and these
        // paths keep it out of the user's own configuration.
        env_.set("HOME", root_.string()).set("XDG_CONFIG_HOME", (root_ / "cfg").string());
        options_.env = &env_;
        options_.probe_limit = std::chrono::milliseconds(300);
        options_.lock_retry = std::chrono::milliseconds(1);
        // Invented ids: the real pid has to stay free to pass as the holder's, because
        // HolderServer runs inside this process.
        options_.own_pid = 100;
        options_.own_uid = 500;
        options_.processes = [this] { return table_; };
        options_.signal = [this](pid_t pid, int signal) -> std::expected<void, int> {
            signalled_.push_back(pid);
            EXPECT_EQ(signal, SIGTERM);
            // A refusal returns before the reset below, so the lock stays held, as it would with
            // an agent that was not ended.
            if (refuse_) return std::unexpected(EPERM);
            held_.reset();  // the stale agent ends, its lock goes
            return {};
        };
        auto lock = core::acquire_single_instance_lock(env_);
        ASSERT_TRUE(lock);
        held_ = std::move(*lock);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Lies under the XDG_CONFIG_HOME given to env_, so a HolderServer listens where the probe
    // connects.
    std::string socket() const { return (root_ / "cfg/velmora/agent.sock").string(); }

    fs::path root_;
    core::StaticEnvironment env_;
    TakeoverOptions options_;
    std::vector<platform::ProcessEntry> table_;
    std::vector<pid_t> signalled_;
    bool refuse_ = false;
    // The stale agent's lock. While it is set every attempt to take the lock fails; resetting it
    // stands for that agent's exit.
    std::optional<core::SingleInstanceLock> held_;
};

TEST_F(Takeover, OlderHolderIsSignalledAndItsLockTaken) {
    HolderServer holder(socket(), {HolderBehaviour::Kind::Version, 9});
    // The holder serves from this test process, so the probe's peer is our own pid.
    const pid_t holder_pid = ::getpid();
    table_ = {{100, 500, "velmora-agent"},
              {200, 500, "velmora-agent"},
              {holder_pid, 500, "velmora-agent"},
              {300, 501, "velmora-agent"}};
    log::CaptureSink capture("info");
    auto lock = take_over_stale_agent(options_);
    EXPECT_TRUE(lock);
    // The holder alone: not the other agent of ours, not ourselves, not another user's.
    EXPECT_EQ(signalled_, std::vector<pid_t>{holder_pid});
    auto info = capture.find("lock holder speaks an older protocol — taking over");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].get("holder"), "9");
    // Our own version is 10, which is why 9 counts as older here and 10 and 11 do not in the next
    // test.
    EXPECT_EQ(info[0].get("ours"), "10");
    ASSERT_EQ(capture.find("sent SIGTERM to the stale agent").size(), 1u);
    EXPECT_EQ(capture.find("sent SIGTERM to the stale agent")[0].get("pid"),
              std::to_string(holder_pid));
}

TEST_F(Takeover, CurrentOrNewerOrSilentOrWrongHolderIsLeftAlone) {
    for (HolderBehaviour behaviour : {HolderBehaviour{HolderBehaviour::Kind::Version, 10},
                                      HolderBehaviour{HolderBehaviour::Kind::Version, 11},
                                      HolderBehaviour{HolderBehaviour::Kind::Silent, 0},
                                      HolderBehaviour{HolderBehaviour::Kind::WrongAnswer, 0}}) {
        HolderServer holder(socket(), behaviour);
        // This process, the peer the probe would see, has no row here. A mistaken takeover would
        // therefore signal nobody, and only its log lines would give it away, hence the checks
        // down to trace level.
        table_ = {{200, 500, "velmora-agent"}};
        log::CaptureSink capture("trace");
        EXPECT_FALSE(take_over_stale_agent(options_));
        EXPECT_TRUE(signalled_.empty());
        EXPECT_TRUE(capture.find("", "velmora_agent::takeover").empty());
        for (const auto& e : capture.events())
            EXPECT_NE(e.target, "velmora_agent::takeover") << e.message;
    }
}

// The lock is held but no server listens, so no version is learned. Pid 200 would match a search
// by name, yet without an answer that search must not start.
TEST_F(Takeover, NobodyListeningIsNoAnswer) {
    table_ = {{200, 500, "velmora-agent"}};
    EXPECT_FALSE(take_over_stale_agent(options_));
    EXPECT_TRUE(signalled_.empty());
}

// A known peer is the only candidate, and only when it is an agent of ours; the name search
// (every agent of ours but us) runs only when the probe could not name the peer.
TEST(StaleAgentPids, AKnownPeerIsTheOnlyCandidate) {
    // We are 100 of uid 500.
    const std::vector<platform::ProcessEntry> table{
        {100, 500, "velmora-agent"},  {200, 500, "velmora-agent"}, {201, 500, "velmora-agent"},
        {300, 500, "velmora-holder"}, {301, 501, "velmora-agent"}, {302, 500, "velmora-agent2"},
        {303, 500, "velmora"}};
    struct Case {
        const char* name;
        std::optional<pid_t> peer;
        std::vector<pid_t> signalled;
    };
    // With peer 201 the result is {201} although 200 qualifies too; with no peer both are
    // returned, in table order, and 100 is left out as ourselves.
    const Case cases[] = {
        {"an agent of ours", 201, {201}},
        {"another name", 300, {}},
        {"another user's agent", 301, {}},
        {"a name that only shares a prefix", 302, {}},
        {"a prefix of the name", 303, {}},
        {"gone from the table", 999, {}},
        {"ourselves", 100, {}},
        {"no pid known", std::nullopt, {200, 201}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stale_agent_pids(table, c.peer, 100, 500), c.signalled);
    }
    // The search by name filters on the user as well: the only agent runs as 501, not 500.
    const std::vector<platform::ProcessEntry> foreign{{300, 501, "velmora-agent"}};
    EXPECT_TRUE(stale_agent_pids(foreign, std::nullopt, 100, 500).empty());
}

// The holder is named but is no agent of ours: nobody is signalled, above all not the other
// agent of ours, and the takeover still waits for the lock.
TEST_F(Takeover, APeerThatIsNoAgentOfOursIsNotSignalledAndTheLockIsWaitedFor) {
    // Version 9 makes the holder stale, and 300 is its pid, whose row below has our uid but
    // another name.
    options_.probe = [] { return ProbeAnswer{9, 300}; };
    options_.lock_attempts = 3;
    table_ = {
        {100, 500, "velmora-agent"}, {200, 500, "velmora-agent"}, {300, 500, "velmora-holder"}};
    log::CaptureSink capture("info");
    EXPECT_FALSE(take_over_stale_agent(options_));
    EXPECT_TRUE(signalled_.empty());
    EXPECT_TRUE(capture.find("sent SIGTERM to the stale agent").empty());
    EXPECT_EQ(capture.find("stale agent already gone — trying for its lock").size(), 1u);
    EXPECT_EQ(capture.find("stale agent did not release the lock — giving up the takeover").size(),
              1u);
    // The log counts are checked before this point, since the second call writes to the same
    // capture.
    held_.reset();  // the holder ends by itself
    EXPECT_TRUE(take_over_stale_agent(options_));
    EXPECT_TRUE(signalled_.empty());
}

// Two stale agents found by name (the probe could not name its peer), and both refuse.
TEST_F(Takeover, EveryRefusalGivesUpWithoutTryingTheLock) {
    options_.probe = [] { return ProbeAnswer{9, std::nullopt}; };
    table_ = {{200, 500, "velmora-agent"}, {201, 500, "velmora-agent"}};
    refuse_ = true;
    log::CaptureSink capture("info");
    EXPECT_FALSE(take_over_stale_agent(options_));
    // Two entries show that the first refusal does not stop the loop from trying the next pid.
    EXPECT_EQ(signalled_.size(), 2u);
    EXPECT_EQ(capture.find("could not signal the stale agent").size(), 2u);
    // This line ends a failed wait for the lock, so its absence shows that no wait was begun.
    EXPECT_TRUE(
        capture.find("stale agent did not release the lock — giving up the takeover").empty());
}

// Here the probe does name a peer, this process, but the table has no row for it, so the list of
// pids is empty and the lock is tried directly.
TEST_F(Takeover, NoMatchStillTriesTheLockAndGivesUpAfterTheAttempts) {
    HolderServer holder(socket(), {HolderBehaviour::Kind::Version, 9});
    table_ = {{100, 500, "velmora-agent"}};
    options_.lock_attempts = 3;
    log::CaptureSink capture("info");
    EXPECT_FALSE(take_over_stale_agent(options_));
    EXPECT_EQ(capture.find("stale agent already gone — trying for its lock").size(), 1u);
    EXPECT_EQ(capture.find("stale agent did not release the lock — giving up the takeover").size(),
              1u);
    held_.reset();
    EXPECT_TRUE(take_over_stale_agent(options_));
}

}  // namespace
}  // namespace velmora::agent
