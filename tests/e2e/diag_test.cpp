// `velmora diag features` and `velmora diag controls` against the simulator: output, errors,
// target selection with and without `--device`, and the requests they send.

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.hpp"
#include "sim_process.hpp"
#include "subprocess.hpp"

namespace {

using namespace e2e::fixtures;

// Runs the velmora binary as a child process against a simulated desk of HID++ devices and
// compares its exit status, stdout and stderr with literal text. A test starts a simulator from a
// fixture, hands it to velmora_on and, where the traffic matters, reads the simulator's trace back
// through requests. The trace belongs to the simulator, not to one run, so the tests that look at
// requests send control.clear_trace before the run they measure. Column spacing and blank lines in
// the expected tables are compared too, so a change of layout in the command has to be made here
// as well.
constexpr const char* kBoltUid = "B0170000CAFE0001";

// Takes env by value and sets HOME and VELMORA_SIM last, so a caller can add variables but cannot
// override these two.
e2e::Exited velmora_on(e2e::Simulator& sim, const std::vector<std::string>& args,
                       e2e::Environment env = {}) {
    // A new home for each call keeps one run from seeing files another left there. The local stays
    // in scope until e2e::run has returned the exit result.
    e2e::TempDir home;
    env["HOME"] = home.path().string();
    env["VELMORA_SIM"] = sim.socket().string();
    return e2e::run(VELMORA_BIN, args, e2e::base_environment(env));
}

std::filesystem::path demo() {
    return std::filesystem::path(VELMORA_FIXTURES) / "demo.json";
}

// HID++ 2.0 requests in the trace of one interface to one device index and feature index with
// one function, in order: their first parameter byte.
std::vector<int> requests(e2e::Simulator& sim, const std::string& key, int device, int feature,
                          int function) {
    // Trace entries carry an interface id, while fixtures name interfaces by key, so the key is
    // translated once before the loop.
    const auto id = sim.id_of(key);
    std::vector<int> out;
    for (const auto& [iface, hex] : sim.trace()) {
        // Ten hex digits are five bytes, the least needed to read up to byte 4. Shorter reports
        // are skipped, which also keeps substr and stoi within the string.
        if (iface != id || hex.size() < 10) continue;
        auto byte = [&](std::size_t i) { return std::stoi(hex.substr(2 * i, 2), nullptr, 16); };
        // The high half of byte 3 is the function and the low half a software id, which is
        // ignored. For example, "1101011a05" has device 1, feature index 1 and function 1, and
        // adds 5 to the result.
        if (byte(1) == device && byte(2) == feature && (byte(3) >> 4) == function)
            out.push_back(byte(4));
    }
    return out;
}

// Compares the dump of the whole demo desk, then uses the trace to check which requests produced
// the mouse's table.
TEST(VelmoraDiagFeatures, DumpsEveryOnlineDeviceOfTheDemoDesk) {
    e2e::Simulator sim(demo());
    sim.call("control.clear_trace");
    const auto r = velmora_on(sim, {"diag", "features"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "device: MX Master 3S (slot 1 on receiver 8C1D4B2A99E04F21)\n"
              "   idx      id  ver    \n"
              "     0  0x0000  v0\n"
              "     1  0x0001  v2\n"
              "     2  0x0003  v4\n"
              "     3  0x0005  v3\n"
              "     4  0x1004  v3\n"
              "     5  0x1b04  v5\n"
              "     6  0x2121  v1\n"
              "     7  0x2201  v1\n"
              "  (8 feature entries)\n"
              "\n"
              "device: MX Keys S (slot 2 on receiver 8C1D4B2A99E04F21)\n"
              "   idx      id  ver    \n"
              "     0  0x0000  v0\n"
              "     1  0x0001  v2\n"
              "     2  0x0003  v4\n"
              "     3  0x0005  v3\n"
              "     4  0x1004  v3\n"
              "     5  0x1b04  v5\n"
              "  (6 feature entries)\n"
              "\n"
              "device: MX Anywhere 2S (slot 1 on receiver 1234ABCD)\n"
              "   idx      id  ver    \n"
              "     0  0x0000  v0\n"
              "     1  0x0001  v1\n"
              "     2  0x0003  v1\n"
              "     3  0x0005  v1\n"
              "     4  0x1004  v1\n"
              "     5  0x2121  v1\n"
              "     6  0x2201  v1\n"
              "  (7 feature entries)\n"
              "\n"
              "device: G512 Carbon Mechanical Gaming Keyboard (direct 046d:c342)\n"
              "   idx      id  ver    \n"
              "     0  0x0000  v0\n"
              "     1  0x0001  v1\n"
              "     2  0x0003  v2\n"
              "     3  0x0005  v1\n"
              "     4  0x8070  v1\n"
              "  (5 feature entries)\n"
              "\n");
    // The dump of the mouse ends with getFeatureID for index 0 to 7, in order (FeatureSet is
    // at index 1 of its table); the offline mouse in slot 3 is never addressed.
    const auto ids = requests(sim, "bolt", 0x01, 0x01, 1);
    // Must be an ASSERT: with fewer than eight entries, end() - 8 below would point before the
    // start of the vector.
    ASSERT_GE(ids.size(), 8u);
    // Only the last eight are compared, so earlier reads of the same table during the run do not
    // matter.
    EXPECT_EQ(std::vector<int>(ids.end() - 8, ids.end()),
              (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(requests(sim, "bolt", 0x03, 0x01, 1).empty());
}

// A device that cannot be dumped keeps its heading, gets the reason on stdout in place of a table,
// and leaves the exit status at 0 and stderr empty.
TEST(VelmoraDiagFeatures, AFailedDumpIsReportedAndTheWalkGoesOn) {
    e2e::TempDir dir;
    // The empty feature array gives "Plain" no feature 0x0001, which the dump needs to list a
    // table. It stands before the keyboard, so the keyboard's table shows that the walk continued.
    e2e::Simulator sim(e2e::Simulator::write_fixture(
        dir, "plain.json",
        world({receiver("bolt", "0xc548", kBoltUid,
                        {slot(1, "0xb036", "mouse", true, "Plain", json::array())}),
               wired_keyboard()})));
    const auto r = velmora_on(sim, {"diag", "features"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "device: Plain (slot 1 on receiver B0170000CAFE0001)\n"
              "  dump failed: device does not expose HID++ feature 0x0001\n"
              "\n"
              "device: G915 (direct 046d:c33f)\n"
              "   idx      id  ver    \n"
              "     0  0x0000  v0\n"
              "     1  0x0001  v1\n"
              "     2  0x0005  v1\n"
              "     3  0x8070  v1\n"
              "  (4 feature entries)\n"
              "\n");
}

// With nothing online the two commands differ: features prints a note to stdout and exits 0, while
// controls needs a target and exits 1 with an error on stderr.
TEST(VelmoraDiagFeatures, OfflineOnlyAndNoSimulator) {
    e2e::TempDir dir;
    e2e::Simulator sim(e2e::Simulator::write_fixture(
        dir, "asleep.json",
        world({receiver("bolt", "0xc548", kBoltUid,
                        {slot(1, "0xb034", "mouse", false, "MX Master 3S", mouse_features())})})));
    const auto offline = velmora_on(sim, {"diag", "features"});
    EXPECT_EQ(offline.status, 0);
    EXPECT_EQ(offline.out, "no online HID++ devices found\n");
    EXPECT_EQ(offline.err, "");
    const auto controls = velmora_on(sim, {"diag", "controls"});
    EXPECT_EQ(controls.status, 1);
    EXPECT_EQ(controls.out, "");
    EXPECT_EQ(controls.err,
              "Error: no online HID++ device found \u2014 is a Logi device paired and awake?\n");

    // The directory exists but the socket in it does not, so connecting fails with "No such file
    // or directory". The run bypasses velmora_on, which would replace VELMORA_SIM with the live
    // simulator's socket.
    const auto missing = (dir.path() / "none.sock").string();
    const auto gone = e2e::run(VELMORA_BIN, {"diag", "features"},
                               e2e::base_environment({{"VELMORA_SIM", missing}}));
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err,
              "Error: HID transport error\n\nCaused by:\n    cannot reach the simulator at " +
                  missing + ": No such file or directory\n");
}

// Shared by the automatic and the "master" case below, which must select the same mouse. Flags
// decide the last column: 0x0030 gives divertable, 0x0130 adds raw-xy, and 0x0001 gives only a
// dash.
const std::string kMasterControls =
    "device: MX Master 3S (slot 1 on receiver 8C1D4B2A99E04F21)\n"
    "     cid    task   flags  capabilities\n"
    "  0x0050  0x0038  0x0001  -\n"
    "  0x0051  0x0039  0x0001  -\n"
    "  0x0052  0x003a  0x0031  divertable\n"
    "  0x0053  0x003c  0x0031  divertable\n"
    "  0x0056  0x003e  0x0031  divertable\n"
    "  0x00c3  0x00a9  0x0130  divertable, raw-xy\n"
    "  0x00c4  0x00ad  0x0030  divertable\n";

TEST(VelmoraDiagControls, ByDeviceTextOnTheDemoDesk) {
    e2e::Simulator sim(demo());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Names match by part and without regard to case: "KEYS" finds "MX Keys S" but not "Keyboard".
    // An empty control list is a success, whereas a missing feature 0x1b04 fails after the heading
    // has already reached stdout. A name without a match prints nothing to stdout and lists the
    // online devices in the error.
    const Case cases[] = {
        {{}, 0, kMasterControls, ""},
        {{"--device", "master"}, 0, kMasterControls, ""},
        {{"--device", "KEYS"},
         0,
         "device: MX Keys S (slot 2 on receiver 8C1D4B2A99E04F21)\n"
         "  no reprogrammable controls reported\n",
         ""},
        {{"--device", "g512"},
         1,
         "device: G512 Carbon Mechanical Gaming Keyboard (direct 046d:c342)\n",
         "Error: dump HID++ 0x1b04 reprogrammable controls\n\nCaused by:\n    device does not "
         "expose HID++ feature 0x1b04\n"},
        {{"--device", "Trackball"},
         1,
         "",
         "Error: no online device matches `--device Trackball`.\n  online devices:\n"
         "    - MX Master 3S (slot 1 on receiver 8C1D4B2A99E04F21)\n"
         "    - MX Keys S (slot 2 on receiver 8C1D4B2A99E04F21)\n"
         "    - MX Anywhere 2S (slot 1 on receiver 1234ABCD)\n"
         "    - G512 Carbon Mechanical Gaming Keyboard (direct 046d:c342)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"diag", "controls"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Labels a failure with the device name, or with "controls" for the case that has no extra
        // arguments.
        SCOPED_TRACE(args.back());
        const auto r = velmora_on(sim, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(VelmoraDiagControls, AutoSelectionProbesFeatureTablesAndSkipsFailedProbes) {
    // The keyboard comes first but has no ReprogControls; the nameless-feature "Plain" cannot
    // be probed; the mouse after them is chosen.
    e2e::TempDir dir;
    e2e::Simulator sim(e2e::Simulator::write_fixture(
        dir, "auto.json",
        world({wired_keyboard(),
               receiver("bolt", "0xc548", kBoltUid,
                        {slot(1, "0xb036", "mouse", true, "Plain", json::array()),
                         slot(2, "0xb034", "mouse", true, "MX Master 3S", mouse_features())})})));
    // Flags 0x0330 differ from the 0x0130 of the demo mouse by 0x0200, which shows as
    // force-raw-xy.
    const std::string table =
        "device: MX Master 3S (slot 2 on receiver B0170000CAFE0001)\n"
        "     cid    task   flags  capabilities\n"
        "  0x0050  0x0038  0x0001  -\n"
        "  0x00c3  0x00a9  0x0330  divertable, raw-xy, force-raw-xy\n";

    sim.call("control.clear_trace");
    // Of the three names only "MX Master 3S" contains "mx", so this run selects by name without
    // needing a probe of the others, and its stderr stays empty.
    const auto named = velmora_on(sim, {"diag", "controls", "--device", "mx"});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, table);
    EXPECT_EQ(named.err, "");
    // Baseline for the comparison at the end: the requests for table entries that the wired
    // keyboard, at device index 0xFF, receives even when another device is named.
    const auto scanned = requests(sim, "g915", 0xFF, 0x01, 1).size();

    // Cleared again so that the second count holds the automatic run alone and not the sum of
    // both.
    sim.call("control.clear_trace");
    const auto chosen = velmora_on(sim, {"diag", "controls"});
    EXPECT_EQ(chosen.status, 0);
    EXPECT_EQ(chosen.out, table);
    // One warning for the device whose probe failed; none for the keyboard passed over.
    EXPECT_NE(
        chosen.err.find(" WARN velmora_cli::cmd::diag: skipping Plain (slot 1 on receiver "
                        "B0170000CAFE0001): feature probe failed: device does not expose HID++ "
                        "feature 0x0001\n"),
        std::string::npos)
        << chosen.err;
    // The search above accepts any text around the warning, so counting line ends is what rules
    // out a second message.
    EXPECT_EQ(std::ranges::count(chosen.err, '\n'), 1) << chosen.err;
    // Without --device the keyboard's whole table (4 rows) was read once more.
    EXPECT_EQ(requests(sim, "g915", 0xFF, 0x01, 1).size(), scanned + 4);
}

}  // namespace
