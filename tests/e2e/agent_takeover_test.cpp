// The takeover matrix, each run in a private PID namespace so that no real process can be
// signalled: a holder (a stand-in named velmora-agent) answers 9, 10, 11, nothing or the
// wrong method; beside it run a process of another uid with the same name and a bystander of
// our uid with the same name, neither of which is ever signalled.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim_process.hpp"
#include "subprocess.hpp"

namespace {

namespace fs = std::filesystem;

// $1 holder, $2 agent, $3 mode, $4 version, $5 folder, $6 the holder's process name. Prints
// agent=<status>, holder=<alive|ended>, foreign=<alive|ended>, bystander=<alive|ended>.
constexpr const char* kScript = R"sh(
holder=$1 agent=$2 mode=$3 version=$4 dir=$5 name=$6
cp "$holder" "$dir/$name"
mkdir -p "$dir/foreign" "$dir/bystander"
cp "$holder" "$dir/foreign/velmora-agent"
cp "$holder" "$dir/bystander/velmora-agent"
chmod 0755 "$dir" "$dir/foreign"
# A process of another user with the agent's name; it holds nothing of ours.
setpriv --reuid=4242 --regid=4242 --clear-groups env HOME=/nonexistent \
  "$dir/foreign/velmora-agent" idle > /dev/null 2>&1 &
fp=$!
# Another velmora-agent of our own uid that is not the holder (another configuration folder).
"$dir/bystander/velmora-agent" idle > /dev/null 2>&1 &
bp=$!
"$dir/$name" "$mode" "$version" > "$dir/holder.out" 2> "$dir/holder.err" &
hp=$!
i=0
until [ -s "$dir/holder.out" ]; do
  i=$((i+1)); [ $i -gt 6000 ] && { echo holder-not-ready; exit 1; }
  sleep 0.01
done
"$agent" 2> "$dir/agent.err" &
ap=$!
# A takeover runs on as the new agent: stop it once it has started. A give-up ends by itself.
i=0
while kill -0 $ap 2>/dev/null; do
  grep -q "velmora-agent started" "$dir/agent.err" && kill $ap
  i=$((i+1)); [ $i -gt 12000 ] && kill -9 $ap
  sleep 0.01
done
wait $ap; echo "agent=$?"
if kill -0 $hp 2>/dev/null; then echo holder=alive; kill $hp; else echo holder=ended; fi
if kill -0 $fp 2>/dev/null; then echo foreign=alive; kill $fp; else echo foreign=ended; fi
if kill -0 $bp 2>/dev/null; then echo bystander=alive; kill $bp; else echo bystander=ended; fi
)sh";

// What a run leaves to check: `report` is what the script printed, followed by the standard error
// of unshare and the shell; `agent_err` is the agent's own log, which the script keeps apart in a
// file.
struct Outcome {
    std::string report;
    std::string agent_err;
};

// Runs kScript once as the first process of a new PID namespace. When that shell exits the kernel
// kills what is left in the namespace, so no helper outlives the call. `holder_name` is the file
// name the holder is copied to and started under, which decides whether it passes for an agent.
Outcome run_matrix_case(const std::string& mode, const std::string& version,
                        const std::string& holder_name = "velmora-agent") {
    e2e::TempDir dir;
    const auto home = dir.path();
    // The shell hands this on to the holder and the agent, so both see the same configuration
    // folder.
    auto env = e2e::base_environment({{"HOME", home.string()},
                                      {"XDG_CONFIG_HOME", (home / "cfg").string()},
                                      {"VELMORA_LOG", "velmora_agent=debug,info"}});
    // unshare -p puts just its children into the new namespace, hence -f to fork the shell into
    // it; --mount-proc makes /proc list the namespace's processes. The "sh" after the script
    // becomes $0, so that the holder's path lands in $1.
    auto run =
        e2e::run("/usr/bin/unshare",
                 {"-p", "-f", "--mount-proc", "/bin/sh", "-c", kScript, "sh", AGENT_FAKE_HOLDER_BIN,
                  VELMORA_AGENT_BIN, mode, version, home.string(), holder_name},
                 env);
    // Complete by now, since the script waits for the agent to end. If the holder was not ready in
    // time the agent was not started: the file is missing and agent_err stays empty.
    std::ifstream in(home / "agent.err");
    std::ostringstream err;
    err << in.rdbuf();
    return {run.out + run.err, err.str()};
}

// Steps on by one character after a match, so overlapping matches count too: "aa" is in "aaa"
// twice.
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Root alone is not enough, as a container may forbid new namespaces to root as well, so the same
// unshare options are tried with /bin/true. Without root the && stops before anything is started.
bool can_run_namespaces() {
    return ::geteuid() == 0 &&
           e2e::run("/usr/bin/unshare", {"-p", "-f", "--mount-proc", "/bin/true"},
                    e2e::base_environment())
                   .status == 0;
}

TEST(AgentTakeover, OlderHolderIsEndedAndReplaced) {
    if (!can_run_namespaces()) GTEST_SKIP() << "needs root for PID namespaces and a second uid";
    auto outcome = run_matrix_case("version", "9");
    // A shell reports 128 plus the signal's number: 128 + 15 for SIGTERM is 143. The script sends
    // it once the log says the agent started, so a give-up would show as 0 here.
    EXPECT_NE(outcome.report.find("agent=143"), std::string::npos)
        << outcome.report;  // our SIGTERM
    EXPECT_NE(outcome.report.find("holder=ended"), std::string::npos) << outcome.report;
    EXPECT_NE(outcome.report.find("foreign=alive"), std::string::npos) << outcome.report;
    EXPECT_NE(outcome.report.find("bystander=alive"), std::string::npos) << outcome.report;
    const auto& err = outcome.agent_err;
    // Searched without the pid, so a second signal, say to the bystander, would raise the count to
    // 2.
    EXPECT_EQ(count(err, "sent SIGTERM to the stale agent"), 1u) << err;
    EXPECT_NE(err.find("lock holder speaks an older protocol — taking over holder=9 ours=10"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("sent SIGTERM to the stale agent pid="), std::string::npos) << err;
    EXPECT_EQ(err.find("could not signal"), std::string::npos) << err;
    EXPECT_NE(err.find("replaced a stale agent — continuing as the new one"), std::string::npos)
        << err;
    EXPECT_NE(err.find("velmora-agent started"), std::string::npos) << err;
}

TEST(AgentTakeover, AHolderThatIsNoAgentIsWaitedForAndNoOtherAgentIsSignalled) {
    if (!can_run_namespaces()) GTEST_SKIP() << "needs root for PID namespaces and a second uid";
    // The holder answers 9 but is no velmora-agent: neither it, nor our other agent, nor the
    // other user's is signalled; the lock never frees.
    auto outcome = run_matrix_case("version", "9", "velmora-holder");
    // The agent ended by itself; had it taken over and started, the script's SIGTERM would give
    // 143.
    EXPECT_NE(outcome.report.find("agent=0"), std::string::npos) << outcome.report;
    EXPECT_NE(outcome.report.find("holder=alive"), std::string::npos) << outcome.report;
    EXPECT_NE(outcome.report.find("foreign=alive"), std::string::npos) << outcome.report;
    EXPECT_NE(outcome.report.find("bystander=alive"), std::string::npos) << outcome.report;
    const auto& err = outcome.agent_err;
    EXPECT_NE(err.find("stale agent already gone — trying for its lock"), std::string::npos) << err;
    EXPECT_NE(err.find("stale agent did not release the lock — giving up the takeover"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("SIGTERM"), std::string::npos) << err;
    EXPECT_NE(err.find("another velmora-agent is already running — exiting"), std::string::npos);
}

TEST(AgentTakeover, CurrentNewerSilentOrWrongHolderIsLeftAlone) {
    if (!can_run_namespaces()) GTEST_SKIP() << "needs root for PID namespaces and a second uid";
    // Our protocol is 10, so 10 is a holder as current as we are and 11 a newer one. The last two
    // give no version; their "0" just fills the script's $4.
    for (auto [mode, version] : {std::pair{"version", "10"}, std::pair{"version", "11"},
                                 std::pair{"silent", "0"}, std::pair{"wrong", "0"}}) {
        SCOPED_TRACE(std::string(mode) + " " + version);
        auto outcome = run_matrix_case(mode, version);
        EXPECT_NE(outcome.report.find("agent=0"), std::string::npos) << outcome.report;
        EXPECT_NE(outcome.report.find("holder=alive"), std::string::npos) << outcome.report;
        EXPECT_NE(outcome.report.find("foreign=alive"), std::string::npos) << outcome.report;
        EXPECT_NE(outcome.report.find("bystander=alive"), std::string::npos) << outcome.report;
        const auto& err = outcome.agent_err;
        EXPECT_NE(err.find("another velmora-agent is already running — exiting path="),
                  std::string::npos)
            << err;
        // VELMORA_LOG has velmora_agent at debug, so even a debug line of the takeover code would
        // show here.
        EXPECT_EQ(err.find("velmora_agent::takeover"), std::string::npos) << err;
    }
}

}  // namespace
