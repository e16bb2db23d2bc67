// velmora-agent end to end on the files it keeps: a link planted at agent.lock is refused, the
// LaunchAgent list names the executable's path on disk after an update renamed over it, and
// temporaries of the list that a kill left behind are swept away.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_process.hpp"
#include "sim_process.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = VELMORA_FIXTURES;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string expected_plist(const std::string& exe) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>Label</key>\n"
           "\t<string>org.velmora.agent</string>\n\t<key>ProgramArguments</key>\n\t<array>\n"
           "\t\t<string>" +
           exe +
           "</string>\n\t</array>\n\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n"
           "\t<dict>\n\t\t<key>SuccessfulExit</key>\n\t\t<false/>\n\t</dict>\n</dict>\n</plist>";
}

class AgentFiles : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(config_dir()); }

    const fs::path& home() const { return dir_.path(); }
    fs::path config_dir() const { return home() / "cfg/velmora"; }
    fs::path launch_agents() const { return home() / "Library/LaunchAgents"; }
    fs::path plist() const { return launch_agents() / "org.velmora.agent.plist"; }

    e2e::Environment env(const e2e::Simulator& sim) const {
        return e2e::base_environment({{"HOME", home().string()},
                                      {"XDG_CONFIG_HOME", (home() / "cfg").string()},
                                      {"XDG_RUNTIME_DIR", (home() / "run").string()},
                                      {"VELMORA_LOG", "velmora_agent=debug,info"},
                                      {"VELMORA_SIM", sim.socket().string()},
                                      // No relaunch while a test runs: it replaces the file.
                                      {"VELMORA_SIM_BINARY_WATCH_MS", "3600000"}});
    }
    std::unique_ptr<e2e::Background> start(const e2e::Simulator& sim,
                                           const std::string& program = VELMORA_AGENT_BIN) {
        return std::make_unique<e2e::Background>(program, std::vector<std::string>{}, env(sim));
    }

    e2e::TempDir dir_;
};

TEST_F(AgentFiles, ALinkPlantedAtTheLockEndsTheAgentAndCreatesNothing) {
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    const fs::path planted = home() / "planted";
    fs::create_symlink(planted, config_dir() / "agent.lock");
    auto agent = start(sim);
    // Its first line of its own says why it ends (and not that it started).
    auto line = agent->wait_for("velmora_agent");
    ASSERT_TRUE(line) << agent->err();
    const bool refused = line->find("single-instance check failed — exiting") != std::string::npos;
    if (!refused) agent->kill();  // it went on over the link
    EXPECT_TRUE(refused) << *line;
    EXPECT_NE(line->find("WARN"), std::string::npos) << *line;
    EXPECT_NE(
        line->find("error=could not open lock file at " + (config_dir() / "agent.lock").string()),
        std::string::npos)
        << *line;
    EXPECT_EQ(agent->wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    EXPECT_TRUE(fs::is_symlink(config_dir() / "agent.lock"));
    EXPECT_EQ(agent->err().find("velmora-agent started"), std::string::npos) << agent->err();
}

TEST_F(AgentFiles, AfterAnUpdateRenamedOverTheAgentAReloadKeepsThePathOnDisk) {
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    std::ofstream(config_dir() / "config.toml")
        << "schema_version = 3\n[app_settings]\nlaunch_at_login = true\n";
    // The agent runs from a name of its own, so that the update can replace that name.
    const fs::path exe = home() / "velmora-agent";
    std::error_code linked;
    fs::create_hard_link(VELMORA_AGENT_BIN, exe, linked);
    if (linked) fs::copy_file(VELMORA_AGENT_BIN, exe);
    auto agent = start(sim, exe.string());
    ASSERT_TRUE(agent->wait_for("agent LaunchAgent installed")) << agent->err();
    ASSERT_EQ(slurp(plist()), expected_plist(exe.string()));
    ASSERT_TRUE(agent->wait_for("IPC server listening")) << agent->err();

    const fs::path fresh = home() / "velmora-agent.new";
    std::ofstream(fresh) << "#!/bin/sh\n";
    fs::permissions(fresh, fs::perms::owner_all);
    fs::rename(fresh, exe);

    // The settings application saved its file and asks for a reload.
    auto reloaded = e2e::run(AGENT_RELOAD_BIN, {}, env(sim));
    ASSERT_EQ(reloaded.status, 0) << reloaded.err;
    // The reload's own outcome: the second line of the reconcile after the start's.
    auto outcome = agent->wait_for("agent LaunchAgent", 1);
    ASSERT_TRUE(outcome) << agent->err();
    EXPECT_NE(outcome->find("agent LaunchAgent already current"), std::string::npos) << *outcome;
    EXPECT_EQ(slurp(plist()), expected_plist(exe.string()));
    EXPECT_EQ(agent->err().find(" (deleted)"), std::string::npos) << agent->err();
}

TEST_F(AgentFiles, StartSweepsLeftOverTemporariesOfTheListAndNothingElse) {
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    fs::create_directories(launch_agents());
    const fs::path left_over = launch_agents() / ".org.velmora.agent.plist.q7Zr2k";
    const fs::path other_app = launch_agents() / ".com.example.helper.plist.q7Zr2k";
    const fs::path not_quite = launch_agents() / ".org.velmora.agent.plist.q7Zr2";
    for (const auto& p : {left_over, other_app, not_quite}) std::ofstream(p) << "<?xml";
    auto agent = start(sim);  // launch_at_login off: nothing is written, the sweep still runs
    ASSERT_TRUE(agent->wait_for("agent LaunchAgent already absent")) << agent->err();
    EXPECT_FALSE(fs::exists(left_over));
    EXPECT_TRUE(fs::exists(other_app));
    EXPECT_TRUE(fs::exists(not_quite));
    EXPECT_FALSE(fs::exists(plist()));
}

}  // namespace
