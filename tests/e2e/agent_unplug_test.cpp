// velmora-agent against velmora-sim when receivers go away while a scan is probing them: the
// devices are seen gone, their return is an arrival that gets the configured settings again,
// and the agent ends up with the threads it had before.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "sim_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kFixtures = VELMORA_FIXTURES;

struct Mouse {
    std::string receiver;  // fixture key
    std::string device_key;
    unsigned dpi;  // configured; the fixture starts elsewhere
};
const Mouse kMice[] = {
    {"bolt", "receiver:8c1d4b2a99e04f21:slot:1", 1600},
    {"unifying", "receiver:1234abcd:slot:1", 3200},
};

json read_json(const fs::path& p) {
    std::ifstream in(p);
    return json::parse(in);
}

std::size_t thread_count(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
        if (condition()) return true;
    return condition();
}

class AgentDesk {
  public:
    // The demo desk's two receivers, every reply `delay_ms` late.
    explicit AgentDesk(int delay_ms) {
        auto fixture = read_json(kFixtures / "demo.json");
        json receivers = json::array();
        for (const auto& i : fixture["interfaces"])
            if (i["key"] == "bolt" || i["key"] == "unifying") receivers.push_back(i);
        fixture["interfaces"] = receivers;
        sim_ = std::make_unique<e2e::Simulator>(
            e2e::Simulator::write_fixture(dir_, "receivers.json", fixture));
        for (const auto& m : kMice)
            sim_->call("control.fault",
                       {{"key", m.receiver}, {"faults", {{"delay_ms", delay_ms}}}});

        std::ostringstream config;
        config << "schema_version = 3\n";
        for (const auto& m : kMice)
            config << "[devices.\"" << m.device_key << "\"]\ndpi = " << m.dpi << "\n";
        e2e::write_agent_config(dir_.path(), config.str());
    }

    e2e::Simulator& sim() { return *sim_; }

    std::unique_ptr<e2e::Background> start_agent() {
        const auto env = e2e::agent_environment(
            dir_.path(),
            {{"VELMORA_SIM", sim_->socket().string()},
             {"VELMORA_LOG", "velmora_hid::inventory::probe=debug,velmora_agent_core=debug,info"}});
        return std::make_unique<e2e::Background>(VELMORA_AGENT_BIN, std::vector<std::string>{},
                                                 env);
    }

    unsigned dpi(const Mouse& m) {
        const auto state = sim_->call("control.state", {{"key", m.receiver}, {"device_index", 1}});
        for (const auto& f : state["device"]["features"])
            if (f.value("id", 0u) == 0x2201) return f.value("dpi", 0u);
        return 0;
    }
    bool all_configured() {
        for (const auto& m : kMice)
            if (dpi(m) != m.dpi) return false;
        return true;
    }

  private:
    e2e::TempDir dir_;
    std::unique_ptr<e2e::Simulator> sim_;
};

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// Counts of the agent's threads, read until three readings in a row agree: the write workers
// of a push come and go.
std::size_t settled_threads(pid_t pid) {
    std::size_t last = thread_count(pid), same = 0;
    for (int i = 0; i < 200 && same < 3; ++i) {
        std::this_thread::sleep_for(200ms);
        const auto now = thread_count(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

TEST(AgentUnplug, ReceiversUnpluggedMidProbeAreSeenGoneAndTheirMiceGetTheirSettingsBack) {
    AgentDesk desk(80);  // a receiver probe takes a few seconds, well inside its budget
    auto agent = desk.start_agent();
    ASSERT_TRUE(agent->wait_for("velmora-agent started")) << agent->err();
    ASSERT_TRUE(eventually([&] { return desk.all_configured(); })) << agent->err();
    // A device seen for the first time is pushed twice: four DPI writes in all.
    ASSERT_TRUE(agent->wait_for("DPI written to device", 3)) << agent->err();
    const std::size_t before = settled_threads(agent->pid());

    // The mice lose their settings with their power.
    for (const auto& m : kMice)
        desk.sim().call("control.set", {{"key", m.receiver},
                                        {"device_index", 1},
                                        {"feature", "0x2201"},
                                        {"values", {{"dpi", 800}}}});
    // Mid-probe: the next pass has read a pairing count and is collecting arrivals.
    const auto counts = occurrences(agent->err(), "receiver reports pairing count");
    const auto captures = occurrences(agent->err(), "control capture active");
    ASSERT_TRUE(agent->wait_for("receiver reports pairing count", counts)) << agent->err();
    for (const auto& m : kMice) desk.sim().call("control.unplug", {{"key", m.receiver}});
    std::this_thread::sleep_for(1500ms);  // well inside the 6 s budget of the pass
    for (const auto& m : kMice) desk.sim().call("control.plug", {{"key", m.receiver}});

    EXPECT_TRUE(eventually([&] { return desk.all_configured(); }))
        << "dpi " << desk.dpi(kMice[0]) << " and " << desk.dpi(kMice[1]) << "\n"
        << agent->err();
    // Capture runs on the returned mouse, not on the interface that went away, and every
    // thread of the unplugged interfaces has gone.
    EXPECT_TRUE(agent->wait_for("control capture active", captures)) << agent->err();
    EXPECT_TRUE(eventually([&] { return thread_count(agent->pid()) <= before; }))
        << thread_count(agent->pid()) << " threads, " << before << " before the unplug";
}

}  // namespace
