// Pairing scripts of the receiver models, byte by byte: Bolt discovery, pairing and passkey,
// the Unifying pairing lock, and their error, timeout and cancel paths.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "test_util.hpp"

namespace velmora::sim::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A step of a script: write a report, or do something to the world; then exactly these
// reports arrive.
struct Step {
    // A non-empty value takes precedence: act is then not called, even if it is set.
    std::string write;                   // hex, or empty
    // Must be set whenever write is empty, because calling an empty std::function throws
    // std::bad_function_call.
    std::function<void(SimWorld&)> act;  // when nothing is written
    // Compared as a whole, so number and order both count. An empty list demands that nothing
    // arrives, which is how the scripts check for silence.
    std::vector<std::string> expect;
};

// One probe stays open for the whole script, so each step builds on the state left by the steps
// before it. The ASSERT leaves only this function, not the calling test, whose remaining lines
// still run.
void run_script(SimWorld& sim, std::string_view key, const std::vector<Step>& steps) {
    Probe probe(sim, key);
    ASSERT_TRUE(probe.handle);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        std::vector<std::string> got;
        if (!s.write.empty()) {
            got = probe.write(s.write);
        } else {
            s.act(sim);
            // An act returns no reports itself, so whatever it caused is collected from the probe
            // afterwards.
            got = probe.take();
        }
        // EXPECT lets the later steps run after a mismatch. As they depend on earlier state, the
        // first failing step number is the one to look at.
        EXPECT_EQ(got, reports(s.expect)) << "step " << i << " " << s.write;
    }
}

// Moves the simulated clock, so timeouts of many seconds cost no real time. This and the next
// three helpers capture by value because the returned function runs long after the argument is
// gone.
std::function<void(SimWorld&)> advance(Duration by) {
    return [by](SimWorld& sim) { sim.clock->advance(by); };
}

// Plays the user typing on the new device. The control call must succeed here even when the digits
// are wrong, because a wrong passkey is reported by the receiver and not as an error of the call.
std::function<void(SimWorld&)> passkey(std::string digits) {
    return [digits](SimWorld& sim) {
        auto r = sim.world.enter_passkey(Target::by_key("r"), digits);
        EXPECT_TRUE(r) << r.error();
    };
}

// Makes the receiver fail whatever is running. The same call ends discovery, a Bolt pairing or an
// open Unifying lock, and the reports that follow show which one it hit.
std::function<void(SimWorld&)> receiver_error(std::uint8_t code) {
    return [code](SimWorld& sim) {
        auto r = sim.world.report_pairing_error(Target::by_key("r"), code);
        EXPECT_TRUE(r) << r.error();
    };
}

// Brings a device into range while the script runs, as the "discoverable" list does from the
// start.
std::function<void(SimWorld&)> appear(json device) {
    return [device](SimWorld& sim) {
        auto r = sim.world.appear(Target::by_key("r"), device);
        EXPECT_TRUE(r) << r.error();
    };
}

// The key is fixed to "r" because the helpers above and run_script's callers all address the
// receiver by that key.
json receiver(std::string product_id, json fields) {
    return json{{"interfaces",
                 {{{"key", "r"}, {"product_id", product_id}, {"receiver", std::move(fields)}}}}};
}

// No passkey is given, and the receiver then shows 123456, which the scripts enter as the right
// one. An empty passkey string means something else: pairing without any passkey. The wpid 0xb35b
// appears as 5bb3 in reports.
const json kKeyboard = {{"address", "a1a2a3a4a5a6"},
                        {"wpid", "0xb35b"},
                        {"kind", "keyboard"},
                        {"name", "MX Keys S Keyboard"},
                        {"auth", 1},
                        {"device", {{"features", {{{"id", "0x0001"}}}}}}};

// Slot 1 is taken, so a newly paired device lands in slot 2. The pairing timeout of 20 seconds is
// shorter than the 30 seconds of discovery, which lets the scripts tell the two timers apart.
json bolt(json extra = json::object()) {
    json r = {{"slots", {{{"slot", 1}, {"wpid", "0xb034"}, {"kind", "mouse"}}}},
              {"discoverable", {kKeyboard}},
              {"pairing_timeout_s", 20}};
    // Replaces whole top-level fields and merges nothing inside them. Passing "discoverable"
    // therefore removes the keyboard, and passing "slots" removes the mouse in slot 1.
    r.update(extra);
    return receiver("0xc548", r);
}

// What the receiver sends when discovery starts with the keyboard in range.
const std::vector<std::string> kDiscoveryStarted = {
    "10ff80c0000000",                                  // acknowledged
    "10ff5300000000",                                  // discovery on
    "11ff4f 0100 00 00 01 5bb3 a1a2a3a4a5a6 0000 01",  // the keyboard: kind, wpid, address, auth
    "11ff4f 0100 01 0d 4d58204b6579732053204b6579",    // its name, 13 bytes of 18
};
// The first parameter is the duration, 0x1e for 30 seconds, and the second is the action: 01
// starts and 02 cancels.
const char* kStartDiscovery = "10ff80c01e0100";
// The first parameter is again an action, 01 to pair and 02 to cancel. The request must be a long
// report, since the six address bytes do not fit in a short one.
const char* kPairKeyboard = "11ff82c1 0100 a1a2a3a4a5a6 01 14";
// Names only the register, so the same bytes acknowledge a pairing request and its cancellation.
const char* kPairAck = "10ff82c1000000";
// The passkey travels as ASCII digits, 31 to 36 for 123456, followed by the address of the device
// that must type it.
const char* kPasskeyShown = "11ff4d 00 313233343536 a1a2a3a4a5a6";

TEST(BoltPairing, DiscoveryPasskeyAndPaired) {
    SimWorld sim(bolt().dump());
    // The clock stands still until the pairing is done. Discovery therefore still has its full 30
    // seconds left and keeps running after the success. Had the 20 second pairing timer survived,
    // the 30 second advance would also bring a timeout report. The stored name has length 0x12, or
    // 18, with 13 bytes sent.
    run_script(sim, "r",
               {
                   {"10ff8000000900", {}, {"10ff8000000000"}},
                   {kStartDiscovery, {}, kDiscoveryStarted},
                   {kPairKeyboard, {}, {kPairAck, kPasskeyShown}},
                   {"",
                    passkey("123456"),
                    {"11ff54 02 00 a1a2a3a4a5a6 02",           // paired in slot 2
                     "10024100 01 5bb3"}},                     // and online
                   {"10020011000000", {}, {"11020011 0405"}},  // the new device answers
                   {"10ff8102000000", {}, {"10ff8102000200"}},
                   {"10ff83b5620100", {}, {"11ff83b5 62 01 12 4d58204b6579732053204b6579"}},
                   {"", advance(30s), {"10ff5301000000"}},  // discovery runs out
                   {"", advance(60s), {}},                  // the pairing timer is gone
               });
    // Device index 0xFF asks for the state of the receiver itself rather than of a slot.
    auto state = sim.world.device_state(Target::by_key("r"), 0xFF);
    // Must stop the test on failure, because the next lines dereference the result.
    ASSERT_TRUE(state);
    // A paired device leaves the range list, so a later discovery would not offer it again.
    EXPECT_EQ((*state)["discoverable"], json::array());
    EXPECT_EQ((*state)["pairing"], json::parse(R"({"discovery":false,"lock":false,
        "pairing":null,"awaiting_passkey":false})"));
}

struct ScriptCase {
    // Becomes part of the test name, so it may hold only letters and digits and must be unique
    // within its instantiation. Bolt and Unifying can both have a NoFreeSlot because their
    // prefixes differ.
    const char* name;
    json fixture;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScriptCase. Without it, a failure would print the parameter as raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

class PairingScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(PairingScript, Bytes) {
    // Each case builds its own world, so no case can see slots or timers left by another.
    SimWorld sim(GetParam().fixture.dump());
    run_script(sim, "r", GetParam().steps);
}

// Pairing failures end in 11ff54 03 with a code: 01 for timeout, 02 for a wrong passkey, 03 for no
// free slot, or the injected code. A full receiver still shows the passkey and fails only once it
// is entered. Pairing needs the device in range but no running discovery, and cancelling it leaves
// discovery alone: in CancelPairing that ends at 20 + 10 = 30 seconds. With second_ms 10, a 5
// second discovery lasts 50 ms. The passkey 12a4 is sent as 31326134 and padded with zeros to six
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Bolt, PairingScript,
    ::testing::Values(
        ScriptCase{"WrongPasskey",
                   bolt(),
                   {
                       {kStartDiscovery, {}, kDiscoveryStarted},
                       {kPairKeyboard, {}, {kPairAck, kPasskeyShown}},
                       {"", passkey("654321"), {"11ff54 03 02 a1a2a3a4a5a6 00"}},
                       {"10ff8102000000", {}, {"10ff8102000100"}},
                   }},
        ScriptCase{"PasskeyNeverEntered",
                   bolt(),
                   {
                       {kStartDiscovery, {}, kDiscoveryStarted},
                       {kPairKeyboard, {}, {kPairAck, kPasskeyShown}},
                       {"", advance(19s), {}},
                       {"", advance(1s), {"11ff54 03 01 a1a2a3a4a5a6 00"}},
                   }},
        ScriptCase{"ReceiverReportsAnError",
                   bolt(),
                   {
                       {kStartDiscovery, {}, kDiscoveryStarted},
                       {"", receiver_error(0x05), {"10ff5301050000"}},  // discovery fails
                       {kStartDiscovery, {}, kDiscoveryStarted},
                       {kPairKeyboard, {}, {kPairAck, kPasskeyShown}},
                       {"", receiver_error(0x07), {"11ff54 03 07 a1a2a3a4a5a6 00"}},
                   }},
        ScriptCase{"CancelDiscovery",
                   bolt(),
                   {
                       {kStartDiscovery, {}, kDiscoveryStarted},
                       {"10ff80c01e0200", {}, {"10ff80c0000000", "10ff5301000000"}},
                       {"10ff80c01e0200", {}, {"10ff80c0000000"}},  // nothing runs: no news
                       {"", advance(60s), {}},
                   }},
        ScriptCase{"CancelPairing",
                   bolt(),
                   {
                       {kStartDiscovery, {}, kDiscoveryStarted},
                       {kPairKeyboard, {}, {kPairAck, kPasskeyShown}},
                       {"11ff82c1 02", {}, {kPairAck}},
                       {"", advance(20s), {}},
                       {"", advance(10s), {"10ff5301000000"}},
                   }},
        ScriptCase{"WithoutPasskey",
                   bolt({{"discoverable",
                          {{{"address", "010203040506"},
                            {"kind", "mouse"},
                            {"wpid", "0xb034"},
                            {"passkey", ""}}}}}),
                   {
                       {"11ff82c1 0100 010203040506 00 0a",
                        {},
                        {kPairAck, "11ff54 02 00 010203040506 02", "10024100 02 34b0"}},
                   }},
        ScriptCase{"MalformedPasskeyIsSentAsGiven",
                   bolt({{"discoverable", {{{"address", "010203040506"}, {"passkey", "12a4"}}}}}),
                   {
                       {"11ff82c1 0100 010203040506 00 0a",
                        {},
                        {kPairAck, "11ff4d 00 31326134 0000 010203040506"}},
                   }},
        ScriptCase{"NoFreeSlot",
                   bolt({{"slots", json::parse(R"([{"slot":1},{"slot":2},{"slot":3},{"slot":4},
                              {"slot":5},{"slot":6}])")}}),
                   {
                       {kPairKeyboard, {}, {kPairAck, kPasskeyShown}},
                       {"", passkey("123456"), {"11ff54 03 03 a1a2a3a4a5a6 00"}},
                   }},
        ScriptCase{"DeviceAppearsDuringDiscovery",
                   bolt({{"discoverable", json::array()}}),
                   {
                       {kStartDiscovery, {}, {"10ff80c0000000", "10ff5300000000"}},
                       {"",
                        appear({{"address", "0a0b0c0d0e0f"}, {"kind", "mouse"}, {"name", "M"}}),
                        {"11ff4f 0100 00 00 02 0000 0a0b0c0d0e0f", "11ff4f 0100 01 01 4d"}},
                   }},
        ScriptCase{"DeviceAppearsBeforeDiscovery",
                   bolt({{"discoverable", json::array()}}),
                   {
                       {"", appear({{"address", "0a0b0c0d0e0f"}}), {}},
                       {kStartDiscovery,
                        {},
                        {"10ff80c0000000", "10ff5300000000",
                         "11ff4f 0100 00 00 00 0000 0a0b0c0d0e0f", "11ff4f 0100 01 00"}},
                   }},
        ScriptCase{"ShorterDiscoveryAndScaledSeconds",
                   bolt({{"second_ms", 10}, {"discoverable", json::array()}}),
                   {
                       {"10ff80c0050100", {}, {"10ff80c0000000", "10ff5300000000"}},
                       {"", advance(49ms), {}},
                       {"", advance(1ms), {"10ff5301000000"}},
                   }},
        ScriptCase{
            "BadRequests",
            bolt(),
            {
                {"10ff80c01e0300", {}, {"10ff8f80c00300"}},                    // no such action
                {"11ff82c1 0100 ffffffffffff 01 14", {}, {"10ff8f82c10300"}},  // not in range
                {"11ff82c1 03", {}, {"10ff8f82c10300"}},
                {"10ff82c1010000", {}, {"10ff8f82c10300"}},  // must be long
                {"10ff80b201001e", {}, {"10ff8f80b20200"}},  // Unifying's lock
                {"10ff81c0000000", {}, {"10ff8f81c00200"}},
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// The mouse in range carries no address, because Unifying devices are known by wpid here. Slot 1
// is taken, so the mouse gets slot 2.
json unifying(json extra = json::object()) {
    json r = {{"slots", {{{"slot", 1}, {"wpid", "0x4051"}, {"kind", "keyboard"}}}},
              {"discoverable", {{{"wpid", "0x4082"}, {"kind", "mouse"}, {"name", "M720"}}}}};
    r.update(extra);
    return receiver("0xc52b", r);
}

// The action comes first, 01 to open and 02 to cancel, and the duration is the last byte, 0x1e for
// 30 seconds. Bolt's discovery request has the two in the opposite order.
const char* kOpenLock = "10ff80b201001e";

// No request picks a device: opening the lock connects one that is already in range and closes the
// lock again at once. A device that came into range while the lock was closed causes no report
// until then. In 10ff4a the next byte is 01 for open and 00 for closed, and the one after it is
// the error: 05 when injected, 03 when all six slots are taken. A timeout or a cancel closes with
// error 00.
INSTANTIATE_TEST_SUITE_P(
    Unifying, PairingScript,
    ::testing::Values(
        ScriptCase{"DeviceConnects",
                   unifying(),
                   {
                       {kOpenLock,
                        {},
                        {"10ff80b2000000", "10ff4a01000000",  // lock open
                         "1002410002 8240",                   // slot 2, online
                         "10ff4a00000000"}},                  // lock closed
                       {"10020011000000", {}, {"11020011 0405"}},
                   }},
        ScriptCase{"LockRunsOut",
                   unifying({{"discoverable", json::array()}}),
                   {
                       {kOpenLock, {}, {"10ff80b2000000", "10ff4a01000000"}},
                       {"", advance(29s), {}},
                       {"", advance(1s), {"10ff4a00000000"}},
                   }},
        ScriptCase{"CancelCloses",
                   unifying({{"discoverable", json::array()}}),
                   {
                       {kOpenLock, {}, {"10ff80b2000000", "10ff4a01000000"}},
                       {"10ff80b2020000", {}, {"10ff80b2000000", "10ff4a00000000"}},
                       {"", advance(60s), {}},
                   }},
        ScriptCase{"DeviceAppearsWhileOpen",
                   unifying({{"discoverable", json::array()}}),
                   {
                       {"", appear({{"wpid", "0x1025"}, {"kind", "trackball"}}), {}},
                       {"10ff80b2010005",
                        {},
                        {"10ff80b2000000", "10ff4a01000000", "1002410006 2510", "10ff4a00000000"}},
                   }},
        ScriptCase{"ReceiverReportsAnError",
                   unifying({{"discoverable", json::array()}}),
                   {
                       {kOpenLock, {}, {"10ff80b2000000", "10ff4a01000000"}},
                       {"", receiver_error(0x05), {"10ff4a00050000"}},
                   }},
        ScriptCase{"NoFreeSlot",
                   unifying({{"slots", json::parse(R"([{"slot":1},{"slot":2},{"slot":3},{"slot":4},
                              {"slot":5},{"slot":6}])")}}),
                   {
                       {kOpenLock, {}, {"10ff80b2000000", "10ff4a01000000", "10ff4a00030000"}},
                   }},
        ScriptCase{"BadRequests",
                   unifying(),
                   {
                       {"10ff80b2030000", {}, {"10ff8f80b20300"}},
                       {"10ff80c01e0100", {}, {"10ff8f80c00200"}},  // Bolt's discovery
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers mistakes in the control calls themselves. They come back to the caller as text that
// starts with the offending field, apart from the last case, where the target is no receiver at
// all.
TEST(Pairing, ControlErrors) {
    SimWorld sim(bolt().dump());
    SimWorld uni(unifying().dump());
    // Uses the same key for a plain device, so the lookup succeeds and the refusal comes from the
    // kind of interface.
    SimWorld direct(R"({"interfaces":[{"key":"r","product_id":"0xc342","device":{}}]})");
    struct Case {
        std::expected<void, std::string> result;
        const char* error;
    };
    // The calls run in order while the array is built, against worlds where nothing is being
    // discovered or paired. Code 0 is therefore wrong in two ways, and the expected text shows
    // that the range is checked first. The keyboard counts as already in range because bolt() put
    // it there.
    const Case cases[] = {
        {sim.world.enter_passkey(Target::by_key("r"), "123456"),
         "digits: no pairing is waiting for a passkey"},
        {sim.world.report_pairing_error(Target::by_key("r"), 5),
         "code: neither discovery nor pairing runs"},
        {sim.world.report_pairing_error(Target::by_key("r"), 0), "code: must be 1 to 255"},
        {uni.world.report_pairing_error(Target::by_key("r"), 5),
         "code: the pairing lock is not open"},
        {sim.world.appear(Target::by_key("r"), kKeyboard), "device.address: already in range"},
        {sim.world.appear(Target::by_key("r"), json::object()),
         "device.address: missing (Bolt pairs a device by its address)"},
        {sim.world.appear(Target::by_key("r"), {{"address", "0102"}}),
         "device.address: expected 6 bytes (12 hex digits)"},
        {sim.world.appear(Target::by_key("r"),
                          {{"address", "010203040506"}, {"passkey", "1234567"}}),
         "device.passkey: at most 6 bytes"},
        {direct.world.appear(Target::by_key("r"), json::object()), "\"r\" is not a receiver"},
    };
    for (const auto& c : cases) {
        // Has to be an ASSERT, since calling error() on a result that holds a value is undefined
        // behaviour.
        ASSERT_FALSE(c.result) << c.error;
        EXPECT_EQ(c.result.error(), c.error);
    }
}

TEST(Pairing, ANotificationDelayCoversWhatTheWriteCauses) {
    SimWorld sim(bolt().dump());
    Faults delay;
    delay.delay = 50ms;
    // The fault is set on index 0xFF, the receiver itself, which sends all four reports in
    // question.
    ASSERT_TRUE(sim.world.set_faults(Target::by_key("r"), 0xFF, delay));
    Probe probe(sim, "r");
    EXPECT_EQ(probe.write(kStartDiscovery), std::vector<std::string>{});
    // After exactly 50 ms the acknowledgement and the three notifications are all there, in their
    // usual order. Delaying the acknowledgement alone would let a notification overtake it.
    sim.clock->advance(50ms);
    EXPECT_EQ(probe.take(), reports(kDiscoveryStarted));
}

// The lock's timer must not outlive the connection. If it did, the newly opened probe would
// receive a lock closed report after 30 seconds.
TEST(Pairing, UnpluggedReceiverHearsNoTimer) {
    SimWorld sim(unifying({{"discoverable", json::array()}}).dump());
    {
        // The inner scope ends this probe before the receiver is unplugged, and a new one is
        // opened once it is back.
        Probe probe(sim, "r");
        probe.write(kOpenLock);
    }
    ASSERT_TRUE(sim.world.unplug(Target::by_key("r")));
    ASSERT_TRUE(sim.world.plug("r"));
    Probe probe(sim, "r");
    // Matches the full duration in kOpenLock, so a leftover timer would fire within this step.
    sim.clock->advance(30s);
    EXPECT_EQ(probe.take(), std::vector<std::string>{});
    // The lock closed meanwhile: opening it again is news.
    EXPECT_EQ(probe.write(kOpenLock), reports({"10ff80b2000000", "10ff4a01000000"}));
}

}  // namespace
}  // namespace velmora::sim::testing
