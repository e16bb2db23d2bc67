// velmora-agent end to end, against velmora-sim, in temporary HOME and XDG folders: the
// start-up and its log lines, the log filter, a broken configuration, a second agent, the
// LaunchAgent list, the menu bar with Quit, the Accessibility gate of the mouse hook, the
// settings push to a plugged mouse, and the relaunch after an update.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_process.hpp"
#include "sim_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFixtures = VELMORA_FIXTURES;
// The mouse as config.toml names it: its receiver, then its slot. It has to be quoted as a table
// name there, since a bare TOML key may not hold colons.
const std::string kMouseKey = "receiver:5a3c9e17b2d04f68:slot:1";

// A missing file reads as "", the same as an empty one; where the difference matters, tests ask
// fs::exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One user's folders, and the agent's environment in them.
class AgentHome {
  public:
    // The folders must exist before write_config or fake_opener is called: an ofstream creates no
    // folders, and a failed open would drop the text without a word.
    AgentHome() {
        fs::create_directories(config_dir());
        fs::create_directories(bin());
    }
    const fs::path& home() const { return dir_.path(); }
    fs::path config_dir() const { return home() / "cfg/velmora"; }
    fs::path bin() const { return home() / "bin"; }
    // The folder of the list is not made here, so the install test also covers the agent creating
    // it.
    fs::path plist() const { return home() / "Library/LaunchAgents/org.velmora.agent.plist"; }
    // Replaces the whole file and puts the schema version first, so that tests give just their
    // tables. Text that must not parse goes through write_raw_config.
    void write_config(const std::string& text) const {
        write_raw_config("schema_version = 3\n" + text);
    }
    void write_raw_config(const std::string& text) const {
        std::ofstream(config_dir() / "config.toml") << text;
    }
    // A stand-in for the desktop's URL opener that records every URL it was given.
    void fake_opener(int status = 0) const {
        // env() puts bin() first in PATH, so this script is found before a real xdg-open. Calling
        // again replaces the script but not the record, which is appended to and keeps the URLs of
        // earlier openers.
        const auto path = bin() / "xdg-open";
        // The URL is written before the exit, so an opener told to fail still leaves its line.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '"
                            << (home() / "opened").string() << "'\nexit " << status << "\n";
        // A file made by ofstream has no execute permission.
        fs::permissions(path, fs::perms::owner_all);
    }
    std::string opened() const { return slurp(home() / "opened"); }

    e2e::Environment env(const e2e::Simulator* sim, const std::string& log = "info") const {
        e2e::Environment extra{{"HOME", home().string()},
                               {"XDG_CONFIG_HOME", (home() / "cfg").string()},
                               {"XDG_RUNTIME_DIR", (home() / "run").string()},
                               {"PATH", bin().string() + ":/usr/bin:/bin"},
                               {"VELMORA_LOG", log}};
        // With a null `sim` the variable is not added here.
        if (sim) extra["VELMORA_SIM"] = sim->socket().string();
        return e2e::base_environment(extra);
    }

  private:
    // Tests declare their AgentHome before their agents. Locals are destroyed in reverse order, so
    // an agent is killed and its log reader joined before its folders go.
    e2e::TempDir dir_;
};

// Returns as soon as the process is spawned; callers wait for a log line before relying on it.
// Held by pointer because Background, with its mutex and thread, cannot be moved.
std::unique_ptr<e2e::Background> start_agent(const AgentHome& home, const e2e::Simulator* sim,
                                             const std::string& log = "info",
                                             const std::string& program = VELMORA_AGENT_BIN,
                                             std::vector<std::string> args = {},
                                             e2e::Environment more = {}) {
    auto env = home.env(sim, log);
    // Applied last, so `more` wins over what AgentHome set for the same name.
    for (auto& [k, v] : more) env[k] = v;
    return std::make_unique<e2e::Background>(program, args, env);
}

json menu_state(e2e::Simulator& sim) {
    return sim.call("control.menu");
}

// Waits, by asking the simulator, until the agent's loop runs (menu.run was reported).
void wait_for_menu_loop(e2e::Background& agent) {
    // Rests on an INFO line, so the agent's log filter has to let INFO through; LogFilterCases,
    // which also runs with logging off, polls the simulator instead.
    ASSERT_TRUE(agent.wait_for("agent AppKit loop started")) << agent.err();
}

TEST(AgentStartup, LogsItsStartAndRunsTheMenuLoopOnDefaults) {
    AgentHome home;
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    auto agent = start_agent(home, &sim, "velmora_agent=debug,velmora_core=debug,info");
    auto lock = agent->wait_for("single-instance lock acquired");
    ASSERT_TRUE(lock) << agent->err();
    EXPECT_NE(lock->find("path=" + (home.config_dir() / "agent.lock").string()), std::string::npos);
    ASSERT_TRUE(agent->wait_for("velmora-agent started")) << agent->err();
    auto loop = agent->wait_for("agent AppKit loop started");
    ASSERT_TRUE(loop);
    // Matching from the level to the field pins the line's level, its module and the default of
    // show_in_menu_bar together.
    EXPECT_NE(
        loop->find(" INFO velmora_agent::tray: agent AppKit loop started show_in_menu_bar=true"),
        std::string::npos)
        << *loop;
    EXPECT_TRUE(agent->wait_for("INFO velmora_agent::tray: menu-bar item installed"));
    // Start-up order: the lock, then the configuration, then the core.
    const auto err = agent->err();
    // Both lines were waited for above, so neither find gives npos, and the smaller offset is the
    // earlier line.
    EXPECT_LT(err.find("single-instance lock acquired"), err.find("velmora-agent started"));
    // No config.toml was written in this test: a missing file means defaults and is no load
    // failure.
    EXPECT_EQ(err.find("could not load config.toml"), std::string::npos);
    const auto menu = menu_state(sim);
    EXPECT_EQ(menu["policy"], "accessory");
    agent->kill();
    // Background::wait gives -1 for a process ended by a signal, so the agent dies of SIGTERM
    // itself; a handler that exited normally would give its exit status.
    EXPECT_EQ(agent->wait(), -1);
}

TEST(AgentStartup, LogFilterCases) {
    // The value of VELMORA_LOG and whether INFO and DEBUG lines must then appear. Unset and empty
    // differ: unset logs from INFO up, empty logs nothing. A filter with one bad directive is
    // dropped whole, so its valid velmora_agent=debug brings no DEBUG line either.
    struct Case {
        const char* value;  // null: unset
        bool info;
        bool debug;
    } cases[] = {
        {nullptr, true, false},
        {"velmora_agent=debug,=bad=", true, false},  // one bad directive: "info" alone
        {"debug", true, true},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        AgentHome home;
        e2e::Simulator sim(kFixtures / "controls-mouse.json");
        // env() sets VELMORA_LOG in any case, so the unset case takes it out again afterwards.
        auto env = home.env(&sim, c.value ? c.value : "");
        if (!c.value) env.erase("VELMORA_LOG");
        // Started directly, since start_agent can add or replace variables but not leave one out.
        e2e::Background agent(VELMORA_AGENT_BIN, {}, env);
        // The menu loop has started once the simulator saw it.
        for (int i = 0; i < 12000 && !menu_state(sim)["running"].get<bool>(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop also ends after 12000 rounds of at least 5 ms, a minute or more, so the state
        // is asked for once more to tell a start from a timeout.
        ASSERT_TRUE(menu_state(sim)["running"].get<bool>());
        agent.kill();
        // wait() also joins the log reader, so err() below is the whole stream and the checks for
        // absent lines hold.
        agent.wait();
        const auto err = agent.err();
        EXPECT_EQ(err.find(" INFO ") != std::string::npos, c.info) << err;
        EXPECT_EQ(err.find(" DEBUG ") != std::string::npos, c.debug) << err;
        // The two searches above would miss a WARN or ERROR line; with an empty filter not one
        // byte may come.
        if (!c.info) {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(AgentStartup, BrokenConfigWarnsAndRunsOnDefaults) {
    AgentHome home;
    // An array that is not closed, so the file fails as TOML before its values are looked at.
    home.write_raw_config("schema_version = [\n");
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    auto agent = start_agent(home, &sim, "velmora_agent=debug,info");
    auto warn = agent->wait_for("could not load config.toml; using defaults");
    ASSERT_TRUE(warn) << agent->err();
    EXPECT_NE(warn->find(" WARN velmora_agent: "), std::string::npos);
    EXPECT_NE(warn->find("error="), std::string::npos);
    ASSERT_TRUE(agent->wait_for("agent LaunchAgent already absent"));  // launch_at_login false
    wait_for_menu_loop(*agent);
    EXPECT_FALSE(menu_state(sim)["item"].is_null());  // show_in_menu_bar defaults to true
    EXPECT_FALSE(fs::exists(home.plist()));
}

TEST(AgentStartup, ASecondAgentExitsZeroNamingTheLock) {
    AgentHome home;
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    auto first = start_agent(home, &sim);
    ASSERT_TRUE(first->wait_for("velmora-agent started")) << first->err();
    auto second = start_agent(home, &sim);
    // Waiting for the end first means the log is complete, so wait_for below finds its line or
    // returns none without blocking.
    EXPECT_EQ(second->wait(), 0);
    auto line = second->wait_for("another velmora-agent is already running — exiting");
    ASSERT_TRUE(line) << second->err();
    EXPECT_NE(line->find("path=" + (home.config_dir() / "agent.lock").string()), std::string::npos);
    // The first one is untouched.
    first->kill(0);
    // Signal 0 delivers nothing and just asks whether the pid exists; Background::kill returns no
    // result, hence the direct call.
    EXPECT_EQ(::kill(first->pid(), 0), 0);
}

// Three agents run one after another in the same home, each finding the list as the one before
// left it: written, then left alone, then removed.
TEST(AgentLaunchAgent, WrittenExactlyKeptAndRemoved) {
    AgentHome home;
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    home.write_config("[app_settings]\nlaunch_at_login = true\n");
    // The list names the executable with symbolic links resolved, so the expected path is resolved
    // as well.
    const std::string exe = fs::canonical(VELMORA_AGENT_BIN).string();
    // Compared byte for byte, with no newline after the closing tag. SuccessfulExit false under
    // KeepAlive has launchd start the agent again unless it exited with 0, which is why Quit and a
    // second agent must end with status 0.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist "
        "version=\"1.0\">\n<dict>\n\t<key>Label</key>\n\t<string>org.velmora.agent</string>\n"
        "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" +
        exe +
        "</string>\n\t</array>\n\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n"
        "\t<dict>\n\t\t<key>SuccessfulExit</key>\n\t\t<false/>\n\t</dict>\n</dict>\n</plist>";
    {
        auto agent = start_agent(home, &sim, "velmora_agent=debug,info");
        auto installed = agent->wait_for("agent LaunchAgent installed");
        ASSERT_TRUE(installed) << agent->err();
        EXPECT_NE(installed->find("path=" + home.plist().string()), std::string::npos);
        EXPECT_EQ(slurp(home.plist()), expected);
        // The agent must be gone before the next one starts in this home, or that one would find
        // agent.lock held and exit.
        agent->kill();
        agent->wait();
    }
    struct stat before {};
    ASSERT_EQ(::stat(home.plist().c_str(), &before), 0);
    {
        auto agent = start_agent(home, &sim, "velmora_agent=debug,info");
        ASSERT_TRUE(agent->wait_for("agent LaunchAgent already current")) << agent->err();
        agent->kill();
        agent->wait();
        EXPECT_EQ(agent->err().find("agent LaunchAgent installed"), std::string::npos);
    }
    struct stat after {};
    ASSERT_EQ(::stat(home.plist().c_str(), &after), 0);
    // Two checks for two ways of writing: a new file renamed into place changes the inode, a
    // rewrite in place changes the modification time.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    home.write_config("[app_settings]\nlaunch_at_login = false\n");
    {
        auto agent = start_agent(home, &sim);
        // Turning the setting off is enough; the file goes at the next start.
        ASSERT_TRUE(agent->wait_for("agent LaunchAgent removed")) << agent->err();
        agent->kill();
        agent->wait();
    }
    EXPECT_FALSE(fs::exists(home.plist()));
}

TEST(AgentMenuBar, EntriesOpenUrlsAndQuitTellsTheSettingsApp) {
    AgentHome home;
    home.fake_opener();
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    auto agent = start_agent(home, &sim);
    wait_for_menu_loop(*agent);
    const auto menu = menu_state(sim);
    std::vector<std::pair<std::string, std::string>> entries;
    // Separators carry no title and plain entries no key; the fallbacks "—" and "" let the whole
    // menu be compared as one list, order included.
    for (const auto& e : menu["item"]["entries"])
        entries.emplace_back(e.value("title", "—"), e.value("key", ""));
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Show Main Window", "m"},        {"—", ""}, {"Settings\u2026", ","}, {"About Velmora", ""},
        {"Check for Updates\u2026", "u"}, {"—", ""}, {"Quit Velmora", "q"}};
    EXPECT_EQ(entries, expected);
    // Index 6 is the seventh entry, Quit, as the comparison above has fixed.
    EXPECT_EQ(menu["item"]["entries"][6]["symbol"]["name"], "xmark.square");
    EXPECT_EQ(menu["item"]["button"]["image"]["width"], 36);

    sim.call("control.menu_click", {{"title", "Settings\u2026"}});
    auto opened = agent->wait_for("menu-bar — opening URL");
    ASSERT_TRUE(opened) << agent->err();
    EXPECT_NE(opened->find("url=velmora://open-settings"), std::string::npos);
    EXPECT_EQ(home.opened(), "velmora://open-settings\n");

    // From here the opener exits with 1: the agent has to report that and keep running, as the
    // later clicks need it.
    home.fake_opener(1);
    sim.call("control.menu_click", {{"title", "About Velmora"}});
    auto failed = agent->wait_for("could not open URL from menu bar");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("error=command 'xdg-open' did not execute successfully; exit status: 1 "
                           "url=velmora://open-about"),
              std::string::npos)
        << *failed;

    home.fake_opener();
    sim.call("control.running", {{"bundle_id", "org.velmora.velmora.dev"}, {"count", 1}});
    sim.call("control.menu_click", {{"title", "Quit Velmora"}});
    // Status 0 shows that Quit ended the agent, as a signal would give -1.
    EXPECT_EQ(agent->wait(), 0);
    EXPECT_TRUE(agent->wait_for("menu-bar Quit — exiting agent"));
    // The About URL is in the record although its opener failed, since the script writes before it
    // exits.
    EXPECT_EQ(home.opened(), "velmora://open-settings\nvelmora://open-about\nvelmora://quit\n");
    // The simulator outlives the agent and can still be asked which entries were clicked, in
    // order.
    EXPECT_EQ(menu_state(sim)["clicks"], json({"Settings\u2026", "About Velmora", "Quit Velmora"}));
}

TEST(AgentMenuBar, QuitWithoutTheSettingsAppOpensNothing) {
    AgentHome home;
    home.fake_opener();
    home.write_config("[app_settings]\nshow_in_menu_bar = true\n");
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    auto agent = start_agent(home, &sim);
    wait_for_menu_loop(*agent);
    sim.call("control.menu_click", {{"title", "Quit Velmora"}});
    EXPECT_EQ(agent->wait(), 0);
    // The opener was in place, so an attempt to open a URL would have created this file.
    EXPECT_FALSE(fs::exists(home.home() / "opened"));
}

TEST(AgentMenuBar, HiddenItemStillRunsTheLoop) {
    AgentHome home;
    home.write_config("[app_settings]\nshow_in_menu_bar = false\n");
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    auto agent = start_agent(home, &sim);
    auto loop = agent->wait_for("agent AppKit loop started");
    ASSERT_TRUE(loop) << agent->err();
    // The line carries the setting as the agent read it, so this shows that the file was used and
    // not the default true.
    EXPECT_NE(loop->find("show_in_menu_bar=false"), std::string::npos);
    EXPECT_EQ(agent->err().find("menu-bar item installed"), std::string::npos);
    EXPECT_TRUE(menu_state(sim)["item"].is_null());
}

TEST(AgentHook, TrustGrantedRevokedAndGrantedAgainInstallsRemovesAndInstalls) {
    AgentHome home;
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    auto agent = start_agent(home, &sim);
    ASSERT_TRUE(agent->wait_for("velmora-agent started")) << agent->err();
    // Not trusted at start: the prompt was asked for once.
    EXPECT_EQ(sim.call("control.desktop")["prompts"], 1);
    sim.call("control.ax_trust", {{"trusted", true}});
    ASSERT_TRUE(agent->wait_for("accessibility granted — installing OS mouse hook"))
        << agent->err();
    // The log line says that installing has begun; the simulator is asked for the enabled tap
    // before trust is taken away again.
    sim.call("control.tap_wait_enabled");
    sim.call("control.ax_trust", {{"trusted", false}});
    // The removal is followed on the simulator, in up to 12000 rounds of 5 ms, until its list of
    // taps is empty.
    for (int i = 0; i < 12000 && !sim.call("control.tap_state")["taps"].empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(sim.call("control.tap_state")["taps"].empty());
    sim.call("control.ax_trust", {{"trusted", true}});
    // The 1 skips the line of the first grant, which is still in the collected log and would match
    // at once.
    ASSERT_TRUE(agent->wait_for("accessibility granted — installing OS mouse hook", 1))
        << agent->err();
    sim.call("control.tap_wait_enabled");
    // Still the single prompt from the start: neither the loss of trust nor the second grant asked
    // the user again.
    EXPECT_EQ(sim.call("control.desktop")["prompts"], 1);
}

TEST(AgentSettings, APluggedConfiguredMouseGetsItsSettings) {
    AgentHome home;
    home.write_config("[devices.\"" + kMouseKey + "\"]\ndpi = 1600\n");
    auto fixture = json::parse(slurp(kFixtures / "controls-mouse.json"));
    e2e::TempDir dir;
    // With the interfaces unplugged at first, the agent starts without a mouse, so the DPI write
    // has to come from the plug and not from the scan at start.
    for (auto& i : fixture["interfaces"]) i["plugged"] = false;
    e2e::Simulator sim(e2e::Simulator::write_fixture(dir, "unplugged.json", fixture));
    auto agent = start_agent(home, &sim, "velmora_agent_core=debug,info");
    ASSERT_TRUE(agent->wait_for("velmora-agent started")) << agent->err();
    for (const auto& i : fixture["interfaces"]) sim.call("control.plug", {{"key", i["key"]}});
    // The write's own log line tells when it is done.
    ASSERT_TRUE(agent->wait_for("DPI written")) << agent->err();
    // The simulator's own name for the mouse set up through kMouseKey: the receiver "bolt" and the
    // device at index 1, its slot.
    const auto state = sim.call("control.state", {{"key", "bolt"}, {"device_index", 1}});
    // Without this flag a state that lacks the feature would pass, as the check in the loop would
    // not run.
    bool found = false;
    for (const auto& f : state["device"]["features"]) {
        if (f.value("id", 0u) != 0x2201) continue;
        found = true;
        EXPECT_EQ(f.value("dpi", 0u), 1600u) << f.dump();
    }
    EXPECT_TRUE(found) << state.dump();
}

TEST(AgentRpc, AnswersStatusWithTheInventoryAndTheHook) {
    AgentHome home;
    home.write_config("[app_settings]\nlaunch_at_login = true\n");
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    // Granted before the start, so the hook goes in without a change of trust.
    sim.call("control.ax_trust", {{"trusted", true}});
    auto agent = start_agent(home, &sim, "velmora_agent_core=debug,info");
    ASSERT_TRUE(agent->wait_for("accessibility granted — installing OS mouse hook"))
        << agent->err();
    sim.call("control.tap_wait_enabled");
    // Asked again until the first scan has been applied.
    auto status = e2e::run(AGENT_STATUS_BIN, {}, home.env(&sim));
    // Up to 600 tries 50 ms apart, so 30 seconds or more. The newline in the searched text keeps a
    // value such as 10 from passing for 1.
    for (int i = 0; i < 600 && status.out.find("inventory_state: 1\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = e2e::run(AGENT_STATUS_BIN, {}, home.env(&sim));
    }
    EXPECT_EQ(status.status, 0) << status.err;
    // The same number as "ours=10" in the takeover test; a new protocol version has to change
    // both.
    EXPECT_NE(status.out.find("protocol_version: 10\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("accessibility_trusted: true\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("hook_active: true\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("launch_at_login: true\n"), std::string::npos) << status.out;
    // Fails here if the loop above ran out of tries.
    EXPECT_NE(status.out.find("inventory_state: 1\n"), std::string::npos) << status.out;
}

TEST(AgentRelaunch, AReplacedExecutableIsStartedWithTheSameArguments) {
    AgentHome home;
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    // A copy in the test's own folder, since the update below replaces the file at this path.
    const fs::path exe = home.home() / "velmora-agent";
    fs::copy_file(VELMORA_AGENT_BIN, exe);
    // A space and a dollar sign in the arguments would show a relaunch through a shell, which
    // would split the one and expand the other. The short watch interval keeps the test quick.
    auto agent = start_agent(home, &sim, "info", exe.string(), {"--one", "two words", "$HOME"},
                             {{"VELMORA_SIM_BINARY_WATCH_MS", "50"}});
    ASSERT_TRUE(agent->wait_for("velmora-agent started")) << agent->err();
    // The update: a new image renamed over the old one; it records how it was started.
    const fs::path fresh = home.home() / "velmora-agent.new";
    // Brackets around each argument show where one ends, so "two words" cannot be taken for two
    // arguments.
    std::ofstream(fresh) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '"
                         << (home.home() / "relaunched").string() << "'\n";
    // Set before the rename, so that the agent finds a complete, executable file at its path from
    // the first moment.
    fs::permissions(fresh, fs::perms::owner_all);
    // The rename swaps the name to a new file; Linux refuses to open a running executable for
    // writing.
    fs::rename(fresh, exe);
    // Nobody signalled the agent, so it ended by itself. wait() also joins the log reader, which
    // stops when the last holder of the stream has closed it, the new image included.
    EXPECT_EQ(agent->wait(), 0);
    auto line = agent->wait_for("executable changed on disk — relaunching as the new macOS agent");
    ASSERT_TRUE(line) << agent->err();
    EXPECT_NE(line->find("path=" + exe.string()), std::string::npos);
    // The shell has the agent's standard error; its end closes the stream.
    agent->wait_for("never logged");
    EXPECT_EQ(slurp(home.home() / "relaunched"), "[--one][two words][$HOME]");
}

}  // namespace
