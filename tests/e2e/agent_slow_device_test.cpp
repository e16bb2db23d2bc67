// velmora-agent end to end against a mouse whose replies are slow: when it comes back online,
// the agent's push still gives it every configured setting, one write after another, each
// within its own time limit. Checked on the simulated device itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_process.hpp"
#include "sim_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFixtures = VELMORA_FIXTURES;
const std::string kMouseKey = "receiver:5a3c9e17b2d04f68:slot:1";
const json kMouse = {{"key", "bolt"}, {"device_index", 1}};
// The lines of the SmartShift write, the last of a push: written, failed or timed out.
const std::string kSmartShiftOutcome = "velmora_agent_core::hardware: SmartShift ";

json with_mouse(json params) {
    params.update(kMouse);
    return params;
}

json feature_state(const json& state, unsigned id) {
    for (const auto& f : state["device"]["features"])
        if (f.value("id", 0u) == id) return f;
    ADD_FAILURE() << "no feature " << id << " in " << state.dump();
    return json::object();
}

std::size_t count_lines(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

TEST(AgentSlowDevice, AMouseAnswering700msLateGetsEverySettingWhenItComesBackOnline) {
    e2e::TempDir home;
    e2e::write_agent_config(
        home.path(),
        "schema_version = 3\n[devices.\"" + kMouseKey + "\"]\n" +
            "dpi = 1600\ninvert_scroll = true\nscroll_resolution = \"high\"\n" +
            "smartshift = { mode = \"free\", auto_disengage = 20, tunable_torque = 30 }\n");
    e2e::Simulator sim(kFixtures / "controls-mouse.json");
    const auto env = e2e::agent_environment(
        home.path(),
        {{"VELMORA_SIM", sim.socket().string()},
         {"VELMORA_LOG", "velmora_agent_core=debug,velmora_hid::inventory::probe=debug,info"}});
    e2e::Background agent(VELMORA_AGENT_BIN, {}, env);

    // The push at start, at full speed; then the mouse goes away and the agent notices.
    ASSERT_TRUE(agent.wait_for("SmartShift config written")) << agent.err();
    sim.call("control.link", {{"key", "bolt"}, {"slot", 1}, {"online", false}});
    ASSERT_TRUE(agent.wait_for("paired slot slot=1 online=false")) << agent.err();

    // Away, it lost its settings; back, every reply takes 700 ms.
    sim.call("control.set",
             with_mouse({{"feature", "0x2111"},
                         {"values",
                          {{"mode", "ratchet"}, {"auto_disengage", 16}, {"tunable_torque", 50}}}}));
    sim.call("control.set", with_mouse({{"feature", "0x2201"}, {"values", {{"dpi", 1000}}}}));
    sim.call("control.set", with_mouse({{"feature", "0x2121"},
                                        {"values", {{"resolution", "low"}, {"inverted", false}}}}));
    sim.call("control.fault", with_mouse({{"faults", {{"delay_ms", 700}}}}));
    const auto before = count_lines(agent.err(), kSmartShiftOutcome);
    sim.call("control.link", {{"key", "bolt"}, {"slot", 1}, {"online", true}});

    const auto outcome = agent.wait_for(kSmartShiftOutcome, before);
    ASSERT_TRUE(outcome) << agent.err();
    EXPECT_NE(outcome->find("SmartShift config written"), std::string::npos) << agent.err();
    EXPECT_EQ(agent.err().find("timed out"), std::string::npos) << agent.err();

    const auto state = sim.call("control.state", kMouse);
    EXPECT_EQ(feature_state(state, 0x2201).value("dpi", 0u), 1600u) << state.dump();
    const auto smartshift = feature_state(state, 0x2111);
    EXPECT_EQ(smartshift.value("mode", ""), "free") << smartshift.dump();
    EXPECT_EQ(smartshift.value("auto_disengage", 0u), 20u) << smartshift.dump();
    EXPECT_EQ(smartshift.value("tunable_torque", 0u), 30u) << smartshift.dump();
    const auto wheel = feature_state(state, 0x2121);
    EXPECT_EQ(wheel.value("resolution", ""), "high") << wheel.dump();
    EXPECT_TRUE(wheel.value("inverted", false)) << wheel.dump();
    EXPECT_EQ(wheel.value("target", ""), "native") << wheel.dump();
}

}  // namespace
