// `velmora list` against the simulator: the printed tree, the retry passes, the log filter and
// the no-device and failure paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fixtures.hpp"
#include "sim_process.hpp"
#include "subprocess.hpp"

namespace {

using namespace e2e::fixtures;

constexpr const char* kBoltUid = "B0170000CAFE0001";
constexpr std::string_view kRetry =
    "one-shot enumerate inventory incomplete or still changing \u2014 retrying";

const std::string kNoDevice =
    "No Logitech HID++ devices found.\n"
    "\n"
    "Notes:\n"
    "  - On macOS, quit the maker's own device-settings app first \u2014 both apps fight over "
    "HID++ access.\n"
    "  - A Bluetooth-direct mouse (e.g. Lift, Signature) needs Input Monitoring permission: "
    "System Settings \u2192 Privacy & Security \u2192 Input Monitoring.\n"
    "  - hidpp 0.2 only recognises Logi Bolt receivers (PID 0xC548); other receivers "
    "(Unifying) aren't surfaced yet.\n";

e2e::Exited velmora(const std::vector<std::string>& args, e2e::Environment env) {
    e2e::TempDir home;
    env["HOME"] = home.path().string();
    return e2e::run(VELMORA_BIN, args, e2e::base_environment(env));
}

e2e::Exited list_on(e2e::Simulator& sim, e2e::Environment env = {}) {
    env["VELMORA_SIM"] = sim.socket().string();
    return velmora({"list"}, std::move(env));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Receiver unique-id reads on one interface: one per scan pass.
std::size_t uid_reads(e2e::Simulator& sim, const std::string& key, std::string_view request) {
    const auto id = sim.id_of(key);
    const auto trace = sim.trace();
    return std::ranges::count_if(trace, [&](const auto& w) {
        return w.first == id && w.second.substr(2).starts_with(request);
    });
}

json bolt_with_two_slots() {
    return receiver("bolt", "0xc548", kBoltUid,
                    {slot(1, "0xb034", "mouse", true, "MX Master 3S", mouse_features()),
                     slot(2, "0xb378", "keyboard", false, "MX Keys S", json::array())});
}

TEST(VelmoraList, PrintsTheInventoryTree) {
    e2e::TempDir dir;
    e2e::Simulator sim(e2e::Simulator::write_fixture(
        dir, "desk.json", world({bolt_with_two_slots(), wired_keyboard()})));
    const auto r = list_on(sim);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Logi Bolt Receiver (B0170000CAFE0001, vid=046d pid=c548)\n"
              "  \u251c\u2500 slot 1 \u25cf MX Master 3S (Mouse, wpid=b034, battery=85% Good "
              "(Discharging))\n"
              "  \u2502       model_ids=[b034,4082,0000] ext=00 serial=2149LZ0A5T18 "
              "unit_id=a1b2c3d4 transports=equad+btle\n"
              "  \u2514\u2500 slot 2 \u25cb MX Keys S (Keyboard, wpid=b378, battery=\u2014)\n"
              "\n"
              "G915 (\u2014, vid=046d pid=c33f)\n"
              "  \u2514\u2500 slot 255 \u25cf G915 (Keyboard, wpid=?, battery=\u2014)\n");
    // A complete first pass: the receiver was asked for its unique id once.
    EXPECT_EQ(uid_reads(sim, "bolt", "ff83fb"), 1u);
}

TEST(VelmoraList, TheDemoDeskListsThreeEntries) {
    e2e::Simulator sim(std::filesystem::path(VELMORA_FIXTURES) / "demo.json");
    const auto r = list_on(sim);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> headers;
    for (const auto& line : lines(r.out))
        if (!line.empty() && line[0] != ' ') headers.push_back(line);
    EXPECT_EQ(headers, (std::vector<std::string>{
                           "Logi Bolt Receiver (8C1D4B2A99E04F21, vid=046d pid=c548)",
                           "Unifying Receiver (1234ABCD, vid=046d pid=c52b)",
                           "G512 Carbon Mechanical Gaming Keyboard (\u2014, vid=046d pid=c342)"}));
    EXPECT_NE(r.out.find("  \u251c\u2500 slot 1 \u25cf MX Master 3S (Mouse, wpid=b034, "
                         "battery=85% Good (Discharging))\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\n  \u2514\u2500 slot 3 \u25cb "), std::string::npos);  // offline
}

// A Unifying receiver that reports two pairings but announces one device: every pass is
// healthy and incomplete, so the second, equal pass ends the loop.
json still_changing() {
    return world(
        {receiver("unifying", "0xc52b", "1234abcd",
                  {slot(1, "0x406a", "mouse", true, "MX Anywhere 2S", mouse_features())})});
}

TEST(VelmoraList, AnIncompletePassIsRetriedAndLogsGoToStandardErrorOnly) {
    e2e::TempDir dir;
    auto fixture = still_changing();
    fixture["interfaces"][0]["receiver"]["pairing_count"] = 2;
    e2e::Simulator sim(e2e::Simulator::write_fixture(dir, "unifying.json", fixture));
    const std::string tree =
        "Unifying Receiver (1234ABCD, vid=046d pid=c52b)\n"
        "  \u2514\u2500 slot 1 \u25cf MX Anywhere 2S (Mouse, wpid=406a, battery=85% Good "
        "(Discharging))\n"
        "          model_ids=[b034,4082,0000] ext=00 serial=2149LZ0A5T18 unit_id=a1b2c3d4 "
        "transports=equad+btle\n";

    const auto debug = list_on(sim, {{"VELMORA_LOG", "debug"}});
    EXPECT_EQ(debug.status, 0);
    EXPECT_EQ(debug.out, tree);  // never a log line on standard output
    std::vector<std::string> retries;
    for (const auto& line : lines(debug.err))
        if (line.find(kRetry) != std::string::npos) retries.push_back(line);
    ASSERT_EQ(retries.size(), 1u) << debug.err;
    EXPECT_NE(retries[0].find(" DEBUG velmora_hid::inventory: "), std::string::npos) << retries[0];
    EXPECT_TRUE(retries[0].ends_with(" attempt=1 all_complete=false all_healthy=true"))
        << retries[0];
    EXPECT_EQ(uid_reads(sim, "unifying", "ff83b503"), 2u);  // two passes

    // The filter: the default hides DEBUG; a target directive shows only that target (and
    // the targets below it); an unparsable value falls back to "info"; empty logs nothing.
    struct Case {
        const char* filter;  // nullptr: unset
        bool retry_shown;
    };
    for (const auto& c :
         {Case{nullptr, false}, Case{"velmora_hid::inventory=debug", true},
          Case{"velmora_hid::inventory=debugg", false}, Case{"", false}, Case{"debugg", false}}) {
        SCOPED_TRACE(c.filter ? c.filter : "(unset)");
        e2e::Environment env;
        if (c.filter) env["VELMORA_LOG"] = c.filter;
        const auto r = list_on(sim, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, tree);
        EXPECT_EQ(r.err.find(kRetry) != std::string::npos, c.retry_shown) << r.err;
        if (!c.retry_shown) {
            EXPECT_EQ(r.err, "");
        }
        for (const auto& line : lines(r.err))
            EXPECT_NE(line.find(" velmora_hid::inventory"), std::string::npos) << line;
    }
}

// Slow devices do not vanish: with every reply 700 ms late no node finishes its probe within
// its budget, yet the whole desk is listed with what it answered in time (a slot not probed to
// the end online as its receiver reports it, without what was not read), and the command ends
// after its passes with the time-outs on standard error.
TEST(VelmoraList, ASlowDeskIsListedWithWhatAnsweredInTimeAndTheReportedLinks) {
    e2e::Simulator sim(std::filesystem::path(VELMORA_FIXTURES) / "demo.json");
    for (const char* key : {"bolt", "unifying", "wired-keyboard"})
        sim.call("control.fault", {{"key", key}, {"faults", {{"delay_ms", 700}}}});
    const auto r = list_on(sim);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Logi Bolt Receiver (8C1D4B2A99E04F21, vid=046d pid=c548)\n"))
        << r.out;
    EXPECT_NE(r.out.find("\n  \u2514\u2500 slot 1 \u25cf MX Master 3S (Mouse, wpid=b034, "
                         "battery=\u2014)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n\nUnifying Receiver (1234ABCD, vid=046d pid=c52b)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n\nG512 Carbon Mechanical Gaming Keyboard ("), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("device probe timed out \u2014 treating as a failed probe"),
              std::string::npos)
        << r.err;
}

// Error replies are failures that say so, not an empty receiver: a Bolt receiver that answers
// every request with an error is retried as an unhealthy node and every pass warns with the
// device's error; one whose slots all refuse while its count says two names the slot error.
TEST(VelmoraList, ErrorRepliesAreReportedAsSuch) {
    e2e::TempDir dir;
    e2e::Simulator sim(
        e2e::Simulator::write_fixture(dir, "desk.json", world({bolt_with_two_slots()})));
    struct Case {
        const char* faults;
        const char* warning;
    };
    const Case cases[] = {
        {R"({"errors":[{"code":8}]})",
         " WARN velmora_hid::inventory::probe: receiver pairing count unreadable \u2014 its "
         "devices cannot be confirmed error=RegisterAccess(UnknownDevice)"},
        {R"({"errors":[{"register":"0xb5","sub_id":"0x83","code":2}]})",
         " WARN velmora_hid::inventory::probe: paired-device count mismatch \u2014 some slots may "
         "be unreadable expected=2 found=0 error=RegisterAccess(InvalidAddress)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        sim.call("control.fault", {{"key", "bolt"}, {"faults", json::parse(c.faults)}});
        sim.call("control.clear_trace");
        const auto r = list_on(sim);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.ends_with("  \u2514\u2500 no paired devices\n")) << r.out;
        std::size_t warnings = 0;
        for (const auto& line : lines(r.err))
            if (line.ends_with(c.warning)) ++warnings;
        EXPECT_EQ(warnings, 4u) << r.err;  // an unhealthy node: all four passes
    }
}

TEST(VelmoraList, NoDeviceEndsWithStatusTwo) {
    // Without the simulator this machine's own HID layer runs; it has none of the devices.
    const auto real = velmora({"list"}, {});
    EXPECT_EQ(real.status, 2);
    EXPECT_EQ(real.out, kNoDevice);
    EXPECT_EQ(real.err, "");

    e2e::TempDir dir;
    e2e::Simulator sim(e2e::Simulator::write_fixture(dir, "empty.json", world(json::array())));
    const auto simulated = list_on(sim, {{"VELMORA_LOG", "debug"}});
    EXPECT_EQ(simulated.status, 2);
    EXPECT_EQ(simulated.out, kNoDevice);
    EXPECT_EQ(simulated.err.find(kRetry), std::string::npos);  // an empty pass is complete
}

TEST(VelmoraList, AScanFailureIsTheEnumerationError) {
    e2e::TempDir dir;
    const auto missing = (dir.path() / "none.sock").string();
    const auto r = velmora({"list"}, {{"VELMORA_SIM", missing}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: failed to enumerate HID++ devices\n\nCaused by:\n    0: HID transport "
              "error\n    1: cannot reach the simulator at " +
                  missing + ": No such file or directory\n");
}

}  // namespace
