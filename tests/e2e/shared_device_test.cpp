// Two of our programs on one device at once: velmora-agent pushing a configured mouse while
// `velmora diag features` reads its feature table, the device answering 30 ms late so that
// their requests are in flight together. Each program must act on its own replies only: the
// simulator's write trace shows every DPI and SmartShift write at its feature's own index,
// and no request with software id 0 (a notification's) or 1 (the Linux kernel driver's).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "sim_process.hpp"
#include "subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kMouseKey = "receiver:5a3c9e17b2d04f68:slot:1";
// The mouse's feature table in controls-mouse.json.
constexpr int kSmartShiftIndex = 6;  // 0x2111
constexpr int kDpiIndex = 9;         // 0x2201
// The configured writes as function and parameters: AdjustableDpi function 3 with sensor 0
// and 1600 (0x0640); SmartShift (0x2111) function 2 with Free, 21 and 37.
constexpr int kDpiFunction = 3;
constexpr const char* kDpiParams = "000640";
constexpr int kSmartShiftFunction = 2;
constexpr const char* kSmartShiftParams = "011525";

// The Bolt receiver with the mouse alone, and a plain pointer collection whose plugging
// and unplugging makes the agent scan at once.
json fixture() {
    std::ifstream in(fs::path(VELMORA_FIXTURES) / "controls-mouse.json");
    json loaded = json::parse(in);
    json kept = json::array();
    for (auto& i : loaded["interfaces"]) {
        if (i["key"] != "bolt") continue;
        auto& slots = i["receiver"]["slots"];
        slots.erase(slots.begin() + 1, slots.end());
        kept.push_back(i);
    }
    kept.push_back({{"key", "pad"},
                    {"name", "Pad"},
                    {"product_id", "0xc077"},
                    {"usage_page", "0x0001"},
                    {"usage", "0x0002"},
                    {"plugged", false}});
    loaded["interfaces"] = kept;
    return loaded;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

struct Request {
    int device;
    int feature;
    int function;
    int software_id;
    std::string params;  // the first three parameter bytes, hex
};

// The HID++ 2.0 requests of the trace; register traffic and other reports left out.
std::vector<Request> hidpp20_requests(e2e::Simulator& sim) {
    std::vector<Request> out;
    for (const auto& [iface, hex] : sim.trace()) {
        if (hex.size() < 14 || !(hex.starts_with("10") || hex.starts_with("11"))) continue;
        auto byte = [&](std::size_t i) { return std::stoi(hex.substr(2 * i, 2), nullptr, 16); };
        if (byte(2) >= 0x80) continue;
        out.push_back({byte(1), byte(2), byte(3) >> 4, byte(3) & 0x0F, hex.substr(8, 6)});
    }
    return out;
}

TEST(SharedDevice, AgentPushingAMouseBesideTheDiagWritesAtTheFeaturesOwnIndices) {
    e2e::TempDir home;
    e2e::write_agent_config(
        home.path(),
        "schema_version = 3\n[devices.\"" + kMouseKey + "\"]\ndpi = 1600\n" +
            "smartshift = { mode = \"free\", auto_disengage = 21, tunable_torque = 37 }\n");
    e2e::TempDir dir;
    e2e::Simulator sim(e2e::Simulator::write_fixture(dir, "mouse.json", fixture()));
    sim.call("control.fault", {{"key", "bolt"}, {"faults", {{"delay_ms", 30}}}});
    const e2e::Environment env =
        e2e::agent_environment(home.path(), {{"VELMORA_SIM", sim.socket().string()}});

    // A feature dump beside each push: it reads the table while the agent resolves its
    // features and writes.
    auto dump_beside = [&] {
        return std::thread([&] {
            const auto r = e2e::run(VELMORA_BIN, {"diag", "features"}, env);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out.starts_with("device: MX Master 3S")) << r.out;
        });
    };

    auto agent_env = env;
    agent_env["VELMORA_LOG"] = "velmora_agent_core=debug,velmora_hid::inventory::probe=debug,info";
    auto diag = dump_beside();
    e2e::Background agent(VELMORA_AGENT_BIN, {}, agent_env);
    // The SmartShift write ends each push, written or failed.
    const std::string pushed = "velmora_agent_core::hardware: SmartShift";
    const std::string offline = "paired slot slot=1 online=false";
    EXPECT_TRUE(agent.wait_for(pushed)) << agent.err();
    diag.join();

    // Plugging or unplugging a plain pointer makes the agent scan at once.
    bool pad = false;
    auto hurry_the_scan = [&] {
        pad = !pad;
        sim.call(pad ? "control.plug" : "control.unplug", {{"key", "pad"}});
    };
    constexpr int kRounds = 2;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        // Off until a whole scan of the agent has seen it off, then on again: an arrival.
        const auto offline_seen = count_of(agent.err(), offline);
        sim.call("control.link", {{"key", "bolt"}, {"slot", 1}, {"online", false}});
        hurry_the_scan();
        EXPECT_TRUE(agent.wait_for(offline, offline_seen)) << agent.err();
        const auto pushes = count_of(agent.err(), pushed);
        sim.call("control.link", {{"key", "bolt"}, {"slot", 1}, {"online", true}});
        hurry_the_scan();
        diag = dump_beside();
        EXPECT_TRUE(agent.wait_for(pushed, pushes)) << agent.err();
        diag.join();
    }

    int dpi_writes = 0;
    int smartshift_writes = 0;
    int notification_or_kernel_ids = 0;
    for (const auto& r : hidpp20_requests(sim)) {
        if (r.software_id < 2) ++notification_or_kernel_ids;
        if (r.device != 1) continue;
        if (r.function == kDpiFunction && r.params == kDpiParams) {
            ++dpi_writes;
            EXPECT_EQ(r.feature, kDpiIndex) << "a DPI write at another feature's index";
        }
        if (r.function == kSmartShiftFunction && r.params == kSmartShiftParams) {
            ++smartshift_writes;
            EXPECT_EQ(r.feature, kSmartShiftIndex) << "a SmartShift write at another index";
        }
    }
    EXPECT_EQ(notification_or_kernel_ids, 0);
    EXPECT_GE(dpi_writes, kRounds + 1);
    EXPECT_GE(smartshift_writes, kRounds + 1);
    EXPECT_EQ(count_of(agent.err(), "write failed"), 0u) << agent.err();

    // And the mouse holds its settings.
    const auto state = sim.call("control.state", {{"key", "bolt"}, {"device_index", 1}});
    for (const auto& f : state["device"]["features"]) {
        if (f["id"] == 0x2201) {
            EXPECT_EQ(f["dpi"], 1600) << f.dump();
        }
        if (f["id"] == 0x2111) {
            EXPECT_EQ(f["mode"], "free") << f.dump();
            EXPECT_EQ(f["auto_disengage"], 21) << f.dump();
            EXPECT_EQ(f["tunable_torque"], 37) << f.dump();
        }
    }
}

}  // namespace
