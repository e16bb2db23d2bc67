// `velmora diag dpi`, `smartshift`, `wheel` and `lighting` against the simulator: what is
// printed, how the command ends, the requests on the wire and the state the device is left in.

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.hpp"
#include "sim_process.hpp"
#include "subprocess.hpp"

namespace {

using namespace e2e::fixtures;

// The expected `device:` lines repeat this identifier, and the world built in
// DevicesWithoutAUsableDpiControl gives it to its own receiver, so text and fixture have to change
// together.
constexpr const char* kUid = "5A3C9E17B2D04F68";  // the receiver of controls-mouse.json
const std::string kMaster = "device: MX Master 3S (slot 1 on receiver 5A3C9E17B2D04F68)\n";
const std::string kAnywhere = "device: MX Anywhere 3 (slot 2 on receiver 5A3C9E17B2D04F68)\n";

// Feature indices of the two mice of controls-mouse.json.
constexpr int kMasterSmartShift = 6;    // 0x2111
constexpr int kMasterWheel = 7;         // 0x2121
constexpr int kMasterDpi = 9;           // 0x2201
// An index belongs to one device: 0x2201 sits at 9 on the first mouse and at 4 on the second. A
// call to calls() therefore has to pair the device index with that device's own constant, or it
// finds nothing and an "is empty" check passes for the wrong reason.
constexpr int kAnywhereSmartShift = 3;  // 0x2110
constexpr int kAnywhereDpi = 4;         // 0x2201

std::filesystem::path shipped(const char* name) {
    return std::filesystem::path(VELMORA_FIXTURES) / name;
}

// Runs the real binary as `diag <args>` with a HOME of its own, so what carries over from one run
// to the next is the state of the simulator, reached through VELMORA_SIM. `args` is taken by value
// because the subcommand is inserted in front of it.
e2e::Exited diag(e2e::Simulator& sim, std::vector<std::string> args) {
    e2e::TempDir home;
    args.insert(args.begin(), "diag");
    return e2e::run(VELMORA_BIN, args,
                    e2e::base_environment(
                        {{"HOME", home.path().string()}, {"VELMORA_SIM", sim.socket().string()}}));
}

// The reports written to one interface, as hex.
std::vector<std::string> writes(e2e::Simulator& sim, const std::string& key) {
    // Trace entries are tagged with the interface id, not with the key used in the fixture, so the
    // key has to be resolved first.
    const auto id = sim.id_of(key);
    std::vector<std::string> out;
    for (const auto& [iface, hex] : sim.trace())
        if (iface == id) out.push_back(hex);
    return out;
}

// The first `n` parameter bytes (hex) of every HID++ 2.0 request of one function to one
// feature index of one device, in order.
std::vector<std::string> calls(e2e::Simulator& sim, const std::string& key, int device, int feature,
                               int function, std::size_t n = 3) {
    // Selects requests by their header: byte 0 is the report type, byte 1 the device, byte 2 the
    // feature index, and the high half of byte 3 the function. Parameters start at byte 4, which
    // is hex digit 8. A short report 10 01 09 3x 00 04 1a is thus function 3 of index 9 on device
    // 1, and yields "00041a".
    std::vector<std::string> out;
    for (const auto& hex : writes(sim, key)) {
        // 14 digits are the 7 bytes of a short report; anything less could not hold the header and
        // three parameters. Types 10 and 11 are the short and long HID++ reports, so the 12
        // reports used for per-key lighting are left out here.
        if (hex.size() < 14 || !(hex.starts_with("10") || hex.starts_with("11"))) continue;
        auto byte = [&](std::size_t i) { return std::stoi(hex.substr(2 * i, 2), nullptr, 16); };
        // The low half of byte 3 is the caller's software id, which is shifted away so that the
        // match does not depend on it.
        if (byte(1) == device && byte(2) == feature && (byte(3) >> 4) == function)
            out.push_back(hex.substr(8, 2 * n));
    }
    return out;
}

// The simulated state of one feature of one device.
nlohmann::json feature_state(e2e::Simulator& sim, const std::string& key, int device, int id) {
    // Reads the simulator's own state instead of asking the command, so a test can tell what the
    // device holds from what was printed. The id is compared as a number, while set_values() and
    // refuse_calls() name the feature as text such as "0x2201".
    const auto state = sim.call("control.state", {{"key", key}, {"device_index", device}});
    for (const auto& f : state["device"]["features"])
        if (f["id"] == id) return f;
    // Throwing makes a wrong id or index fail the test at once, where a null value would only show
    // up as a puzzling mismatch.
    throw std::runtime_error("no such feature");
}

// Changes just the values named; the feature's other values stay as they were. Settings such as
// "echo" or "ignore_writes" therefore remain in force for later runs against the same simulator.
void set_values(e2e::Simulator& sim, const std::string& key, int device, const char* feature,
                nlohmann::json values) {
    sim.call("control.set",
             {{"key", key}, {"device_index", device}, {"feature", feature}, {"values", values}});
}

// One forced-error rule on one device of the Bolt receiver: calls of `function` of `feature`
// answer `code`, once `rule`'s extra fields ("skip", "times") allow it.
void refuse_calls(e2e::Simulator& sim, int device, const char* feature, int function, int code,
                  json rule = json::object()) {
    // With no extra fields each matching call is refused. {"skip": 2, "times": 1} lets two calls
    // through, refuses the third and then lets calls through again. The three fields set here win
    // over fields of the same name in `rule`.
    rule["feature"] = feature;
    rule["function"] = function;
    rule["code"] = code;
    sim.call("control.fault", {{"key", "bolt"},
                               {"device_index", device},
                               {"faults", {{"errors", json::array({std::move(rule)})}}}});
}

// Compares both streams in full, so an extra or missing line fails the test. EXPECT rather than
// ASSERT lets one run report a wrong status together with the output that explains it.
void expect_run(const e2e::Exited& r, int status, const std::string& out, const std::string& err) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}

// The form printed when an error wraps another: the outer context, a blank line, then the cause
// indented by four spaces. Errors without a cause are a single "Error: " line, and the tests spell
// those out.
std::string error_with_cause(const std::string& context, const std::string& cause) {
    return "Error: " + context + "\n\nCaused by:\n    " + cause + "\n";
}

// --- dpi ------------------------------------------------------------------------------------

TEST(VelmoraDiagDpi, RoundTripsAndRestoresTheStartingValue) {
    // Without --target the command moves to the next supported value above the current one: 1000 +
    // 50 = 1050 on the range, and 800 to 1600 on the list. The range has (8000 - 200) / 50 + 1 =
    // 157 values.
    e2e::Simulator sim(shipped("controls-mouse.json"));
    sim.call("control.clear_trace");
    expect_run(diag(sim, {"dpi"}), 0,
               kMaster +
                   "  current DPI: 1000\n"
                   "  supported DPI: 200..8000 (step \u2248 50, 157 values)\n"
                   "  writing DPI: 1050\n"
                   "  read-back DPI: 1050\n"
                   "  restoring DPI: 1000\n"
                   "\u2713 DPI round-trip OK\n",
               "");
    // Set DPI of sensor 0: 1050, then 1000 back.
    EXPECT_EQ(calls(sim, "bolt", 1, kMasterDpi, 3), (std::vector<std::string>{"00041a", "0003e8"}));
    // The printed text alone would not prove the restore, so the sensor value is read from the
    // simulator after the command has ended.
    EXPECT_EQ(feature_state(sim, "bolt", 1, 0x2201)["dpi"], 1000);

    sim.call("control.clear_trace");
    expect_run(diag(sim, {"dpi", "--device", "anywhere"}), 0,
               kAnywhere +
                   "  current DPI: 800\n"
                   "  supported DPI: 400, 800, 1600, 3200\n"
                   "  writing DPI: 1600\n"
                   "  read-back DPI: 1600\n"
                   "  restoring DPI: 800\n"
                   "\u2713 DPI round-trip OK\n",
               "");
    // 00 is the sensor; 0x0640 is 1600 and 0x0320 is 800. The order matters as much as the values,
    // since the last write decides what the user is left with.
    EXPECT_EQ(calls(sim, "bolt", 2, kAnywhereDpi, 3),
              (std::vector<std::string>{"000640", "000320"}));

    // A listed target is written as asked.
    expect_run(diag(sim, {"dpi", "--device", "anywhere", "--target", "3200"}), 0,
               kAnywhere +
                   "  current DPI: 800\n"
                   "  supported DPI: 400, 800, 1600, 3200\n"
                   "  writing DPI: 3200\n"
                   "  read-back DPI: 3200\n"
                   "  restoring DPI: 800\n"
                   "\u2713 DPI round-trip OK\n",
               "");
}

// Both targets end the command before a write, but with different results: asking for the current
// value is a successful run with a hint, while a value outside the list is an error. 1000 lies
// between 400 and 3200, so it also shows that a list is matched by entry and not treated as a
// range.
TEST(VelmoraDiagDpi, TargetsThatAreNotWritten) {
    e2e::Simulator sim(shipped("controls-mouse.json"));
    const std::string head = kAnywhere +
                             "  current DPI: 800\n"
                             "  supported DPI: 400, 800, 1600, 3200\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--target", "800"},
         0,
         head + "  target 800 equals current \u2014 pick a different --target to exercise the "
                "write\n",
         ""},
        {{"--target", "1000"},
         1,
         head,
         "Error: target 1000 is not in the device-reported DPI list (400, 800, 1600, 3200)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        sim.call("control.clear_trace");
        std::vector<std::string> args{"dpi", "--device", "anywhere"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expect_run(diag(sim, args), c.status, c.out, c.err);
        // Function 3 is the DPI write; the reads behind the "current" and "supported" lines use
        // other functions and do not count here.
        EXPECT_TRUE(calls(sim, "bolt", 2, kAnywhereDpi, 3).empty());
    }
}

TEST(VelmoraDiagDpi, DevicesWithoutAUsableDpiControl) {
    // Declared before the simulator so that the directory holding the fixture outlives the process
    // started from it.
    e2e::TempDir dir;
    // Builds one mouse whose only difference is its DPI feature. Passing nullptr gives a JSON
    // null, which leaves the feature out altogether, unlike a feature that is present but reports
    // zero sensors.
    auto mouse = [](unsigned n, const char* name, json dpi) {
        json features = json::array({feature("0x0001", 2)});
        if (!dpi.is_null()) features.push_back(std::move(dpi));
        return slot(n, "0xb034", "mouse", true, name, std::move(features));
    };
    e2e::Simulator sim(e2e::Simulator::write_fixture(
        dir, "dpi.json",
        world({receiver("bolt", "0xc548", kUid,
                        {mouse(1, "One Value", feature("0x2201", 1, {{"dpi_list", {800}}})),
                         mouse(2, "No Sensor", feature("0x2201", 1, {{"sensors", 0}})),
                         mouse(3, "No Dpi", nullptr)})})));
    const std::string bolt = " on receiver " + std::string(kUid) + ")\n";
    struct Case {
        const char* device;
        std::string out;
        std::string err;
    };
    // The --device text is matched against part of the name without regard to case, so each one
    // here must fit a single mouse. With one supported value there is nothing else to switch to,
    // and the error comes after the capabilities were printed. Zero sensors is reported just like
    // a missing feature, before either DPI line.
    const Case cases[] = {
        {"one", "device: One Value (slot 1" + bolt + "  current DPI: 800\n  supported DPI: 800\n",
         "Error: device reports fewer than two DPI values; pass --target to choose one\n"},
        {"sensor", "device: No Sensor (slot 2" + bolt,
         error_with_cause("read DPI capabilities", "device does not expose HID++ feature 0x2201")},
        {"no dpi", "device: No Dpi (slot 3" + bolt,
         error_with_cause("read DPI capabilities", "device does not expose HID++ feature 0x2201")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        expect_run(diag(sim, {"dpi", "--device", c.device}), 1, c.out, c.err);
    }
}

TEST(VelmoraDiagDpi, ARefusedWriteEndsTheCommandAfterTheWritingLine) {
    e2e::Simulator sim(shipped("controls-mouse.json"));
    // Function 3 is the DPI write, and code 3 is what the command reports as OutOfRange. No limit
    // is given, so the write cannot succeed on a second try either.
    refuse_calls(sim, 2, "0x2201", 3, 3);
    expect_run(diag(sim, {"dpi", "--device", "anywhere"}), 1,
               kAnywhere +
                   "  current DPI: 800\n"
                   "  supported DPI: 400, 800, 1600, 3200\n"
                   "  writing DPI: 1600\n",
               error_with_cause("write DPI",
                                "HID++ feature error during WriteDpi for feature 0x2201: "
                                "OutOfRange"));
    // A refused write changes nothing, which is why the expected output has no "restoring" line.
    EXPECT_EQ(feature_state(sim, "bolt", 2, 0x2201)["dpi"], 800);
}

// Once written, every failure puts the starting DPI back first; a restore that does not take
// says where the sensor was left.
TEST(VelmoraDiagDpi, FailuresAfterTheWriteRestoreTheStartingValue) {
    e2e::Simulator sim(shipped("controls-mouse.json"));
    const std::string head = kAnywhere +
                             "  current DPI: 800\n"
                             "  supported DPI: 400, 800, 1600, 3200\n"
                             "  writing DPI: 1600\n";
    // Kept without its newline because the second case appends the failed restore to the same
    // sentence.
    const std::string unlisted =
        "Error: DPI write failed: requested 1600, device reports 1050 which is not in its "
        "supported list";

    // Standard error also carries the write's own WARN about the differing value.
    auto expect_error_last = [](const e2e::Exited& r, const std::string& out,
                                const std::string& err) {
        // Only the end of standard error is fixed, because the warning comes before it. The
        // leading newline demands that the error starts its own line with something printed above
        // it.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, out);
        EXPECT_TRUE(r.err.ends_with("\n" + err)) << r.err;
    };
    // "stores" maps a requested value to the one the sensor really keeps: asking for 1600 leaves
    // it at 1050. 800 has no entry, so the restore takes effect.
    set_values(sim, "bolt", 2, "0x2201", {{"stores", {{"1600", 1050}}}});
    expect_error_last(diag(sim, {"dpi", "--device", "anywhere"}),
                      head + "  read-back DPI: 1050\n  restoring DPI: 800\n", unlisted + "\n");
    EXPECT_EQ(feature_state(sim, "bolt", 2, 0x2201)["dpi"], 800);

    // Now 800 is turned into 1050 as well, so the restore is accepted yet does not take. The
    // command can only notice this by reading the value back, and the message has to carry the
    // value found there.
    set_values(sim, "bolt", 2, "0x2201",
               {{"dpi", 800}, {"stores", {{"1600", 1050}, {"800", 1050}}}});
    expect_error_last(diag(sim, {"dpi", "--device", "anywhere"}),
                      head + "  read-back DPI: 1050\n  restoring DPI: 800\n",
                      unlisted +
                          "; restoring DPI 800 failed too (device reports 1050), so the device "
                          "is left at DPI 1050\n");
    EXPECT_EQ(feature_state(sim, "bolt", 2, 0x2201)["dpi"], 1050);

    // The read-back itself fails (the capability read's and the write's own reads go through).
    set_values(sim, "bolt", 2, "0x2201", {{"dpi", 800}, {"stores", json::object()}});
    // Function 2 is the DPI read. Skipping two calls makes the third one fail, and the limit of
    // one lets later reads work again. 1600 is stored unchanged this time, so there is no warning
    // and standard error can be compared in full.
    refuse_calls(sim, 2, "0x2201", 2, 4, {{"skip", 2}, {"times", 1}});
    expect_run(diag(sim, {"dpi", "--device", "anywhere"}), 1, head + "  restoring DPI: 800\n",
               error_with_cause("read DPI after write",
                                "HID++ feature error during ReadDpi for feature 0x2201: HwError"));
    // The write had gone through before the read failed, so only the restore can account for 800
    // here.
    EXPECT_EQ(feature_state(sim, "bolt", 2, 0x2201)["dpi"], 800);
}

// --- smartshift -----------------------------------------------------------------------------

TEST(VelmoraDiagSmartShift, RoundTripOnBothFeatures) {
    // The extended feature carries mode, threshold and torque in each write: 01 10 32 is Free, 16
    // and 50, and 02 10 32 puts Ratchet back. A write that dropped the last two would change
    // settings the user never asked to change.
    e2e::Simulator sim(shipped("controls-mouse.json"));
    sim.call("control.clear_trace");
    expect_run(diag(sim, {"smartshift"}), 0,
               kMaster +
                   "  current: mode=Ratchet auto_disengage=16 torque=50\n"
                   "  toggled to: Free\n"
                   "  read-back: mode=Free auto_disengage=16 torque=50\n"
                   "  restoring mode: Ratchet\n"
                   "\u2713 SmartShift round-trip OK\n",
               "");
    // 0x2111 function 2: Free, then Ratchet, threshold 16 and torque 50 kept.
    EXPECT_EQ(calls(sim, "bolt", 1, kMasterSmartShift, 2),
              (std::vector<std::string>{"011032", "021032"}));
    EXPECT_EQ(feature_state(sim, "bolt", 1, 0x2111)["mode"], "ratchet");

    // The basic feature (0x2110) is written with function 1 and no torque.
    sim.call("control.clear_trace");
    // This mouse starts in Free, so the flip goes the other way and shows that the target mode is
    // derived from the current one.
    expect_run(diag(sim, {"smartshift", "--device", "anywhere"}), 0,
               kAnywhere +
                   "  current: mode=Free auto_disengage=10 torque=0\n"
                   "  toggled to: Ratchet\n"
                   "  read-back: mode=Ratchet auto_disengage=10 torque=0\n"
                   "  restoring mode: Free\n"
                   "\u2713 SmartShift round-trip OK\n",
               "");
    // 02 is Ratchet and 01 is Free, with 0x0a keeping the threshold of 10. The third byte is
    // compared too, so a torque sent to the basic feature would be seen.
    EXPECT_EQ(calls(sim, "bolt", 2, kAnywhereSmartShift, 1),
              (std::vector<std::string>{"020a00", "010a00"}));
    EXPECT_EQ(feature_state(sim, "bolt", 2, 0x2110)["mode"], "free");
}

// The flip is still read back and checked; the flag only drops the restore. One write on the wire
// and a device still in Ratchet after the command has ended show that nothing was put back.
TEST(VelmoraDiagSmartShift, LeaveFlippedStopsAfterTheVerifiedFlip) {
    e2e::Simulator sim(shipped("controls-mouse.json"));
    sim.call("control.clear_trace");
    expect_run(diag(sim, {"smartshift", "--device", "anywhere", "--leave-flipped"}), 0,
               kAnywhere +
                   "  current: mode=Free auto_disengage=10 torque=0\n"
                   "  toggled to: Ratchet\n"
                   "  read-back: mode=Ratchet auto_disengage=10 torque=0\n"
                   "\u2713 SmartShift toggle OK (wheel left in Ratchet)\n",
               "");
    EXPECT_EQ(calls(sim, "bolt", 2, kAnywhereSmartShift, 1), (std::vector<std::string>{"020a00"}));
    EXPECT_EQ(feature_state(sim, "bolt", 2, 0x2110)["mode"], "ratchet");
}

TEST(VelmoraDiagSmartShift, AToggleWithoutEffectIsNotRestored) {
    e2e::Simulator sim(shipped("controls-mouse.json"));
    // The device answers the write as usual but keeps its old settings, so only the read-back can
    // reveal the failure.
    set_values(sim, "bolt", 1, "0x2111", {{"ignore_writes", true}});
    sim.call("control.clear_trace");
    expect_run(diag(sim, {"smartshift"}), 1,
               kMaster +
                   "  current: mode=Ratchet auto_disengage=16 torque=50\n"
                   "  toggled to: Free\n"
                   "  read-back: mode=Ratchet auto_disengage=16 torque=50\n",
               "Error: SmartShift toggle had no effect: still Ratchet after write\n");
    // Just the flip to Free is on the wire. The read-back already shows the starting mode, so a
    // restore would write what is in place.
    EXPECT_EQ(calls(sim, "bolt", 1, kMasterSmartShift, 2), (std::vector<std::string>{"011032"}));
}

TEST(VelmoraDiagSmartShift, SensitivityKeepsModeAndTorque) {
    e2e::Simulator sim(shipped("controls-mouse.json"));
    // On this path the same threshold is shown under the name "sensitivity" and torque is not
    // printed, though it still has to be kept.
    const std::string head = kMaster + "  current: mode=Ratchet sensitivity=16\n";
    // --leave-flipped changes nothing on this path.
    const std::vector<std::string> extras[] = {{}, {"--leave-flipped"}};
    for (const auto& extra : extras) {
        std::vector<std::string> args{"smartshift", "--sensitivity", "30"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The previous pass left 30 behind, since this path makes a lasting change and does not
        // restore. Without going back to 16 the second pass would print another "current" line.
        set_values(sim, "bolt", 1, "0x2111", {{"auto_disengage", 16}});
        sim.call("control.clear_trace");
        expect_run(diag(sim, args), 0,
                   head +
                       "  read-back: mode=Ratchet sensitivity=30\n"
                       "\u2713 SmartShift sensitivity set to 30 (mode Ratchet preserved)\n",
                   "");
        // 0x1e is 30 and 0x32 is the torque of 50. Mode, threshold and torque share one write, so
        // the two that are kept have to be read first and sent along.
        EXPECT_EQ(calls(sim, "bolt", 1, kMasterSmartShift, 2),
                  (std::vector<std::string>{"021e32"}));
        const auto state = feature_state(sim, "bolt", 1, 0x2111);
        EXPECT_EQ(state["auto_disengage"], 30);
        EXPECT_EQ(state["mode"], "ratchet");
        EXPECT_EQ(state["tunable_torque"], 50);
    }

    // The write is answered but ignored, so the device still reports 16. The command must compare
    // the read-back with the request and not rely on the answer.
    set_values(sim, "bolt", 1, "0x2111", {{"auto_disengage", 16}, {"ignore_writes", true}});
    expect_run(
        diag(sim, {"smartshift", "--sensitivity", "30"}), 1,
        head + "  read-back: mode=Ratchet sensitivity=16\n",
        "Error: SmartShift sensitivity write not applied: requested 30, device reports 16\n");
}

TEST(VelmoraDiagSmartShift, StepFailuresCarryTheirContext) {
    e2e::Simulator sim(shipped("controls-mouse.json"));
    // An echo that is neither mode fails the toggle inside the write, after the device took
    // it: the starting settings go back before the error (their own echo is as bad, but a
    // read shows them in place).
    set_values(sim, "bolt", 1, "0x2111", {{"echo", "000000"}});
    // Both ways of writing print the full settings in this line, even the sensitivity path whose
    // "current" line leaves out torque.
    const std::string restoring = "  restoring: mode=Ratchet auto_disengage=16 torque=50\n";
    expect_run(diag(sim, {"smartshift"}), 1,
               kMaster + "  current: mode=Ratchet auto_disengage=16 torque=50\n" + restoring,
               error_with_cause("toggle SmartShift",
                                "HID++ unsupported response during WriteSmartShift for feature "
                                "0x2111"));
    EXPECT_EQ(feature_state(sim, "bolt", 1, 0x2111)["mode"], "ratchet");
    // Starts from 16 and Ratchet again because the failed toggle above was undone; the bad echo is
    // still set, so this write fails in the same way.
    expect_run(diag(sim, {"smartshift", "--sensitivity", "5"}), 1,
               kMaster + "  current: mode=Ratchet sensitivity=16\n" + restoring,
               error_with_cause("set SmartShift sensitivity",
                                "HID++ unsupported response during WriteSmartShift for feature "
                                "0x2111"));
    EXPECT_EQ(feature_state(sim, "bolt", 1, 0x2111)["auto_disengage"], 16);

    // A second simulator can run beside the first, because diag() connects to the socket of the
    // one it is given. The failure comes from the first read, so only the device line is printed.
    e2e::Simulator demo(shipped("demo.json"));
    expect_run(
        diag(demo, {"smartshift", "--device", "keys"}), 1,
        "device: MX Keys S (slot 2 on receiver 8C1D4B2A99E04F21)\n",
        error_with_cause("read SmartShift status", "device does not expose HID++ feature 0x2110"));
}

// The device takes the flip but refuses every later write: the round trip's restore and the
// outright write of the starting settings both fail, and the error says where it was left.
TEST(VelmoraDiagSmartShift, ARestoreThatFailsTooNamesWhereTheWheelWasLeft) {
    e2e::Simulator sim(shipped("controls-mouse.json"));
    // Function 2 is the write of the extended feature. The one skipped call is the flip to Free;
    // from then on writes answer code 4, reported as HwError, while reads still work and can tell
    // where the wheel is.
    refuse_calls(sim, 1, "0x2111", 2, 4, {{"skip", 1}});
    expect_run(diag(sim, {"smartshift"}), 1,
               kMaster +
                   "  current: mode=Ratchet auto_disengage=16 torque=50\n"
                   "  toggled to: Free\n"
                   "  read-back: mode=Free auto_disengage=16 torque=50\n"
                   "  restoring mode: Ratchet\n",
               error_with_cause("restore SmartShift; restoring mode Ratchet (auto_disengage 16, "
                                "torque 50) failed too (HID++ feature error during "
                                "WriteSmartShift for feature 0x2111: HwError), so the device is "
                                "left at mode Free (auto_disengage 16, torque 50)",
                                "HID++ feature error during WriteSmartShift for feature 0x2111: "
                                "HwError"));
    // Confirms that the message is true: the device really is in Free, the mode the error names.
    EXPECT_EQ(feature_state(sim, "bolt", 1, 0x2111)["mode"], "free");
}

// --- wheel ----------------------------------------------------------------------------------

TEST(VelmoraDiagWheel, ReadsAndWritesTheResolution) {
    // One simulator serves all the runs in this test, so each "current" line depends on what the
    // run before it left behind.
    e2e::Simulator sim(shipped("controls-mouse.json"));
    const std::string low = "  current: resolution=low inversion=normal reporting=native\n";
    sim.call("control.clear_trace");
    expect_run(diag(sim, {"wheel"}), 0, kMaster + low, "");
    // Function 2 is the mode write. Without --resolution the command only reads, so none may
    // appear.
    EXPECT_TRUE(calls(sim, "bolt", 1, kMasterWheel, 2).empty());

    const std::string high_done =
        "  read-back: resolution=high inversion=normal reporting=native\n"
        "\u2713 wheel resolution set to high (native reporting, inversion preserved)\n";
    expect_run(diag(sim, {"wheel", "--resolution", "high"}), 0, kMaster + low + high_done, "");
    // The mode is a single byte in which 02 stands for high resolution. Normal inversion and
    // native reporting add nothing to it.
    EXPECT_EQ(calls(sim, "bolt", 1, kMasterWheel, 2, 1), (std::vector<std::string>{"02"}));
    EXPECT_EQ(feature_state(sim, "bolt", 1, 0x2121)["resolution"], "high");

    // Already in that mode: nothing written.
    sim.call("control.clear_trace");
    // Skipping the write does not shorten the output: the read-back and success lines are the same
    // as after a real change.
    expect_run(
        diag(sim, {"wheel", "--resolution", "high"}), 0,
        kMaster + "  current: resolution=high inversion=normal reporting=native\n" + high_done, "");
    EXPECT_TRUE(calls(sim, "bolt", 1, kMasterWheel, 2).empty());

    // A diverted, inverted wheel comes back to native reporting with its inversion kept.
    set_values(sim, "bolt", 1, "0x2121", {{"target", "diverted"}, {"inverted", true}});
    sim.call("control.clear_trace");
    expect_run(diag(sim, {"wheel", "--resolution", "low"}), 0,
               kMaster +
                   "  current: resolution=high inversion=inverted reporting=diverted\n"
                   "  read-back: resolution=low inversion=inverted reporting=native\n"
                   "\u2713 wheel resolution set to low (native reporting, inversion preserved)\n",
               "");
    // 04 is the inversion bit alone: the resolution bit is cleared for low, and diverted reporting
    // is not carried over. Clearing the whole byte would have lost the inversion.
    EXPECT_EQ(calls(sim, "bolt", 1, kMasterWheel, 2, 1), (std::vector<std::string>{"04"}));
}

TEST(VelmoraDiagWheel, FailuresCarryTheirContext) {
    e2e::Simulator sim(shipped("controls-mouse.json"));
    // The device takes the write but echoes the old mode: the starting mode goes back first.
    set_values(sim, "bolt", 1, "0x2121", {{"echo", "old"}});
    const std::string low = "  current: resolution=low inversion=normal reporting=native\n";
    const std::string restoring = "  restoring: resolution=low inversion=normal reporting=native\n";
    const std::string unconfirmed =
        "HID++ unsupported response during WriteWheelMode for feature 0x2121";
    expect_run(diag(sim, {"wheel", "--resolution", "high"}), 1, kMaster + low + restoring,
               error_with_cause("set wheel resolution", unconfirmed));
    // The high resolution had been taken despite the old echo, so low here is the work of the
    // restore.
    EXPECT_EQ(feature_state(sim, "bolt", 1, 0x2121)["resolution"], "low");

    // The restore is refused as well: the error names the mode the wheel was left in.
    refuse_calls(sim, 1, "0x2121", 2, 4, {{"skip", 1}});
    // The old echo is still set, so the first write is taken but looks unconfirmed, as before. The
    // restore is then the second write and is refused, and the outer error gains the restore's
    // failure while the cause stays that of the first write.
    expect_run(diag(sim, {"wheel", "--resolution", "high"}), 1, kMaster + low + restoring,
               error_with_cause("set wheel resolution; restoring resolution=low "
                                "inversion=normal reporting=native failed too (HID++ feature "
                                "error during WriteWheelMode for feature 0x2121: HwError), so "
                                "the device is left at resolution=high inversion=normal "
                                "reporting=native",
                                unconfirmed));
    EXPECT_EQ(feature_state(sim, "bolt", 1, 0x2121)["resolution"], "high");
    sim.call("control.clear_faults");

    expect_run(
        diag(sim, {"wheel", "--device", "anywhere"}), 1, kAnywhere,
        error_with_cause("read HiResWheel mode", "device does not expose HID++ feature 0x2121"));
}

// --- lighting -------------------------------------------------------------------------------

const std::string kG513 = "G513 RGB Mechanical Gaming Keyboard";

// One key of a PerKeyLighting report in orange: id, red, green, blue.
std::string orange_key(int id) {
    // Eight hex digits and the terminator, which is enough as long as the id fits one byte. Key 13
    // gives "0dff8000".
    char group[9];
    std::snprintf(group, sizeof group, "%02xff8000", id);
    return group;
}

// `colour` is the normalised form, with one '#' and lower-case digits, whatever was typed.
// `method` is the displayed name of the option, so a run with auto shows "Auto" and not the way it
// ended up choosing.
std::string lighting_out(const std::string& name, const std::string& route,
                         const std::string& colour, const std::string& method) {
    return "setting " + name + " (" + route + ") to " + colour + " via " + method + "\n" +
           "done \u2014 " + name + " should now be solid " + colour + "\n";
}

TEST(VelmoraDiagLighting, ZoneEffectsOnTheRgbKeyboard) {
    e2e::Simulator sim(shipped("rgb-keyboard.json"));
    for (const char* method : {"auto", "effects"}) {
        SCOPED_TRACE(method);
        sim.call("control.clear_trace");
        expect_run(diag(sim, {"lighting", "12345a", "--method", method}), 0,
                   lighting_out(kG513, "direct 046d:c33c", "#12345a",
                                method[0] == 'a' ? "Auto" : "Effects"),
                   "");
        // ColorLedEffects (index 4) function 3 for both zones: zone, fixed effect, colour.
        EXPECT_EQ(calls(sim, "rgb-keyboard", 0xFF, 4, 3, 16),
                  (std::vector<std::string>{"000112345a0000000000000000000000",
                                            "010112345a0000000000000000000000"}));
        // Type 12 reports carry per-key colours. None may be sent here, which shows that auto
        // settled on zone effects.
        for (const auto& hex : writes(sim, "rgb-keyboard")) EXPECT_FALSE(hex.starts_with("12"));
    }
}

TEST(VelmoraDiagLighting, PerKeyReportsOnAKeyboardWithoutZoneEffects) {
    e2e::Simulator sim(shipped("perkey-keyboard.json"));
    for (const char* method : {"auto", "perkey"}) {
        SCOPED_TRACE(method);
        sim.call("control.clear_trace");
        expect_run(diag(sim, {"lighting", "#FF8000", "--method", method}), 0,
                   lighting_out(kG513, "direct 046d:c33c", "#ff8000",
                                method[0] == 'a' ? "Auto" : "PerKey"),
                   "");
        // Keeps the key reports and the frame end in the order sent, so that the checks below also
        // prove that the frame end comes last. 11ff045a is function 5 of index 4 on the directly
        // attached device.
        std::vector<std::string> reports;
        for (const auto& hex : writes(sim, "rgb-keyboard"))
            if (hex.starts_with("12") || hex.starts_with("11ff045a")) reports.push_back(hex);
        // ASSERT, because the lines below index up to reports[17] and must not run on a shorter
        // list. Keys 0 to 232 are 233 keys, 16 full reports of 14 and one of 9, and the frame end
        // makes 18.
        ASSERT_EQ(reports.size(), 18u);
        // 17 key reports of 64 bytes (PerKeyLighting is index 4), 14 keys each, then a frame end.
        std::string first = "12ff043a0001000e";
        for (int k = 0; k < 14; ++k) first += orange_key(k);
        // 14 keys of 4 bytes fill the 56 bytes after the 8-byte header, so the padding comes to
        // nothing.
        EXPECT_EQ(reports[0], first + std::string(2 * (64 - 8 - 56), '0'));
        std::string last = "12ff043a0001000e";
        for (int k = 224; k <= 232; ++k) last += orange_key(k);
        // 9 keys take 36 bytes, which leaves 20 bytes of zeros. The header is the same as in a
        // full report.
        EXPECT_EQ(reports[16], last + std::string(2 * (64 - 8 - 36), '0'));
        // Two digits per byte: 64 bytes for a key report and 20 for the long report that ends the
        // frame.
        for (const auto& r : reports) EXPECT_EQ(r.size(), r.starts_with("12") ? 128u : 40u);
        EXPECT_EQ(reports[17], "11ff045a" + std::string(32, '0'));
        // Equal neighbours are reported as one range, so a key that was missed or given another
        // colour would split it.
        const auto keys = feature_state(sim, "rgb-keyboard", 0xFF, 0x8080)["keys"];
        EXPECT_EQ(keys, json::parse(R"([{"from":0,"to":232,"colour":"ff8000"}])"));
    }

    // A method that is named is not replaced by another one, even though per-key lighting would
    // work here. The "setting" line is printed before the feature is looked up.
    expect_run(diag(sim, {"lighting", "ff8000", "--method", "effects"}), 1,
               "setting " + kG513 + " (direct 046d:c33c) to #ff8000 via Effects\n",
               "Error: device does not expose HID++ feature 0x8070\n");
}

TEST(VelmoraDiagLighting, ColourTextIsReadBeforeAnyDeviceIsTouched) {
    e2e::Simulator sim(shipped("rgb-keyboard.json"));
    // All leading '#' signs are dropped and upper case is accepted, so these four texts name the
    // same colour.
    for (const char* text : {"ff8000", "#ff8000", "##FF8000", "FF8000"}) {
        SCOPED_TRACE(text);
        expect_run(diag(sim, {"lighting", text}), 0,
                   lighting_out(kG513, "direct 046d:c33c", "#ff8000", "Auto"), "");
    }
    struct Bad {
        const char* text;
        const char* quoted;
    };
    // `quoted` is the text left once the '#' signs are gone, so "##" becomes empty and the message
    // shows nothing before the colon. "+12345" has the right length but a sign is not a hex digit,
    // which a plain number parser might let through.
    for (const auto& [text, quoted] :
         {Bad{"#fff", "fff"}, Bad{"+12345", "+12345"}, Bad{"#ff80001", "ff80001"},
          Bad{"ff80g0", "ff80g0"}, Bad{"##", ""}}) {
        SCOPED_TRACE(text);
        sim.call("control.clear_trace");
        expect_run(diag(sim, {"lighting", text}), 1, "",
                   std::string("Error: invalid RGB color ") + quoted +
                       ": expected 6 hex digits (\"RRGGBB\", no '#')\n");
        // No report at all was sent, so a typing mistake cannot leave a keyboard half changed.
        EXPECT_TRUE(sim.trace().empty());
    }
}

TEST(VelmoraDiagLighting, OnlyDirectlyAttachedDevicesAreCandidates) {
    e2e::Simulator demo(shipped("demo.json"));
    const std::string g512 = "G512 Carbon Mechanical Gaming Keyboard";
    expect_run(diag(demo, {"lighting", "00ff00"}), 0,
               lighting_out(g512, "direct 046d:c342", "#00ff00", "Auto"), "");
    // The filter ignores case and matches part of the name, as it does for the other subcommands.
    expect_run(diag(demo, {"lighting", "00ff00", "--device", "CARBON"}), 0,
               lighting_out(g512, "direct 046d:c342", "#00ff00", "Auto"), "");
    // The filter is applied to wired devices alone, and the error repeats the text as it was
    // typed.
    expect_run(diag(demo, {"lighting", "00ff00", "--device", "Master"}), 1, "",
               "Error: no wired device matches `--device Master`\n");
    expect_run(diag(demo, {"lighting", "00ff00", "--method", "perkey"}), 1,
               "setting " + g512 + " (direct 046d:c342) to #00ff00 via PerKey\n",
               "Error: device does not expose HID++ feature 0x8080\n");

    // Both mice are reached through a receiver, so no candidate is left even without a filter, and
    // the message differs from the one for a filter that fits nothing.
    e2e::Simulator mice(shipped("controls-mouse.json"));
    expect_run(diag(mice, {"lighting", "00ff00"}), 1, "",
               "Error: no wired (direct-USB) Logitech device found \u2014 is the keyboard plugged "
               "in?\n");
}

TEST(VelmoraDiagLighting, ANamelessWiredDeviceGoesByItsIds) {
    e2e::TempDir dir;
    auto keyboard = wired_keyboard();
    // With an empty name the vendor and product ids stand in for it, both in the output and when
    // --device is matched.
    keyboard["name"] = "";
    // Leaves out 0x0005, the feature a device can be asked for its name, so that no name can come
    // from there either. 0x8070 stays because the lighting command needs it.
    keyboard["device"]["features"] = json::array({feature("0x0001", 1), feature("0x8070", 1)});
    e2e::Simulator sim(
        e2e::Simulator::write_fixture(dir, "nameless.json", world({std::move(keyboard)})));
    expect_run(diag(sim, {"lighting", "ffffff", "--device", "046D:C33F"}), 0,
               lighting_out("046d:c33f", "direct 046d:c33f", "#ffffff", "Auto"), "");
}

}  // namespace
