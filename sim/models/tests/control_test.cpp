// Byte-exact answers and notifications of the device-control features: SmartShift, HiResWheel
// writes, ReprogControls, Thumbwheel, ColorLedEffects and PerKeyLighting.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_util.hpp"

namespace velmora::sim::testing {
namespace {

using nlohmann::json;

// Drives simulated devices with raw hex reports and compares answers, notifications and stored
// state byte for byte. The table cases build one direct device from JSON and send their rows in
// order to a single SimWorld, so a later row reads what an earlier one wrote. The event tests
// divert a control or wheel first, then call press_control, move_pointer or turn_thumbwheel and
// check both the returned flag and the reports a Probe received. The lighting tests look at
// device_state and the trace instead, because 64-byte reports get no answer. The last tests load a
// bundled fixture and feed its state back into the device.
std::string direct_device(const json& features) {
    return json{{"interfaces",
                 {{{"key", "d"}, {"product_id", "0xc342"}, {"device", {{"features", features}}}}}}}
        .dump();
}

// One parameter of the suite. The rows of `table` share state, so reordering them can change the
// expected answers. `name` becomes part of the test name, so it must be unique within its suite
// and hold only characters that gtest accepts there.
struct FeatureCase {
    const char* name;
    json feature;  // the only feature, at index 1
    std::vector<Exchange> table;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FeatureCase. It makes a failing case print its name instead of a dump of the parameter.
void PrintTo(const FeatureCase& c, std::ostream* os) {
    *os << c.name;
}

class FeatureTable : public ::testing::TestWithParam<FeatureCase> {};

// Each case gets a fresh SimWorld, so nothing leaks from one case to the next. The feature under
// test sits at index 1, which is why the third byte of the requests is 01.
TEST_P(FeatureTable, Answers) {
    SimWorld sim(direct_device(json::array({GetParam().feature})));
    run_table(sim, "d", GetParam().table);
}

// Reading a row: in 10ff0111021463, 10 is the report type, ff the device index, 01 the feature
// index, and 11 is function 1 with a caller's nibble of 1 that the answer repeats. The parameters
// follow. An error answer has ff in place of the feature index, then the feature index and
// function byte of the request, then a code: 02 for a refused value, 07 for a function that is not
// available. Short 10 requests are answered with long 11 reports too.
INSTANTIATE_TEST_SUITE_P(
    SmartShift, FeatureTable,
    ::testing::Values(
        FeatureCase{"Basic",
                    {{"id", "0x2110"}, {"mode", "free"}, {"auto_disengage", 10}},
                    {
                        {"10ff0101000000", {"11ff0101 010a00"}},
                        // The basic wheel has no torque: the third byte is dropped.
                        {"10ff0111021463", {"11ff0111 021400"}},
                        {"10ff0101000000", {"11ff0101 021400"}},
                        {"10ff0111001400", {"11ffff01 11 02"}},  // mode 0
                        {"10ff0111031400", {"11ffff01 11 02"}},  // mode 3
                        {"10ff0121000000", {"11ffff01 21 07"}},
                    }},
        FeatureCase{"Enhanced",
                    {{"id", "0x2111"}, {"mode", "ratchet"}, {"tunable_torque", 50}},
                    {
                        {"10ff0101000000", {"11ffff01 01 07"}},  // function 0 is not modelled
                        {"10ff0111000000", {"11ff0111 021032"}},
                        {"10ff0121011032", {"11ff0121 011032"}},
                        {"10ff0111000000", {"11ff0111 011032"}},
                        {"11ff0121020820", {"11ff0121 020820"}},  // long request
                    }},
        FeatureCase{
            "EchoesTheOldSettings",
            {{"id", "0x2111"}, {"mode", "ratchet"}, {"tunable_torque", 50}, {"echo", "old"}},
            {
                {"10ff0121011032", {"11ff0121 021032"}},
                {"10ff0111000000", {"11ff0111 011032"}},
            }},
        FeatureCase{"EchoesFixedBytes",
                    {{"id", "0x2111"}, {"echo", "000000"}},
                    {
                        {"10ff0121011032", {"11ff0121 000000"}},
                        {"10ff0111000000", {"11ff0111 011032"}},
                    }},
        FeatureCase{"IgnoresWrites",
                    {{"id", "0x2111"}, {"ignore_writes", true}},
                    {
                        {"10ff0121011032", {"11ff0121 011032"}},
                        {"10ff0111000000", {"11ff0111 021000"}},
                    }},
        FeatureCase{"RawModePassesThrough",
                    {{"id", "0x2111"}, {"mode", 3}},
                    {{"10ff0111000000", {"11ff0111 031000"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer to a write and the stored mode are checked apart, since the options make them differ.
// With the old echo, writing 02 answers 00, the mode before the write, yet the next read gives 02.
// With ignored writes, writing 05 answers 05, but the read still gives 02, which comes from the
// high resolution setting.
INSTANTIATE_TEST_SUITE_P(HiResWheel, FeatureTable,
                         ::testing::Values(FeatureCase{"EchoesTheOldMode",
                                                       {{"id", "0x2121"}, {"echo", "old"}},
                                                       {
                                                           {"10ff0121020000", {"11ff0121 00"}},
                                                           {"10ff0111000000", {"11ff0111 02"}},
                                                       }},
                                           FeatureCase{"IgnoresWrites",
                                                       {{"id", "0x2121"},
                                                        {"resolution", "high"},
                                                        {"ignore_writes", true}},
                                                       {
                                                           {"10ff0121050000", {"11ff0121 05"}},
                                                           {"10ff0111000000", {"11ff0111 02"}},
                                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both bytes of the function 2 write accept 0 or 1, and a 2 in either position is refused with
// code 02. The info answer carries the capabilities in its sixth parameter byte: 08 by default, 06
// when the JSON sets it.
INSTANTIATE_TEST_SUITE_P(
    Thumbwheel, FeatureTable,
    ::testing::Values(FeatureCase{"InfoAndReporting",
                                  {{"id", "0x2150"}},
                                  {
                                      {"11ff0101", {"11ff0101 0000000000 08"}},
                                      {"10ff0101000000", {"11ff0101 0000000000 08"}},
                                      {"11ff0121 0100", {"11ff0121 0100"}},
                                      {"11ff0121 0001", {"11ff0121 0001"}},
                                      {"11ff0121 0200", {"11ffff01 21 02"}},
                                      {"11ff0121 0002", {"11ffff01 21 02"}},
                                      {"11ff0111", {"11ffff01 11 07"}},
                                  }},
                      FeatureCase{
                          "WithoutSingleTap",
                          {{"id", "0x2150"}, {"capabilities", "0x06"}, {"single_tap", false}},
                          {{"11ff0101", {"11ff0101 0000000000 06"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Zone numbers start at 0, so six zones accept 05 and refuse 06. With zero zones the count is
// still answered as 00, while writes are accepted up to zone 03 and refused from 04.
INSTANTIATE_TEST_SUITE_P(
    ColorLedEffects, FeatureTable,
    ::testing::Values(FeatureCase{"Zones",
                                  {{"id", "0x8070"}, {"zones", 6}},
                                  {
                                      {"10ff0101000000", {"11ff0101 06"}},
                                      {"11ff0131 0201123456", {"11ff0131 0201123456"}},
                                      {"11ff0131 0501abcdef", {"11ff0131 0501abcdef"}},
                                      {"11ff0131 0601abcdef", {"11ffff01 31 02"}},
                                      {"10ff0111000000", {"11ffff01 11 07"}},
                                  }},
                      // A keyboard reporting no zones takes the four legacy zones.
                      FeatureCase{"NoZonesReported",
                                  {{"id", "0x8070"}, {"zones", 0}},
                                  {
                                      {"10ff0101000000", {"11ff0101 00"}},
                                      {"11ff0131 0301ffffff", {"11ff0131 0301ffffff"}},
                                      {"11ff0131 0401ffffff", {"11ffff01 31 02"}},
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- ReprogControls -------------------------------------------------------------------------

const json kControls = {{"id", "0x1b04"},
                        {"controls",
                         {{{"cid", "0x00c3"}, {"can_divert", true}, {"can_raw_xy", true}},
                          {{"cid", "0x00c4"}, {"tid", "0x00a0"}, {"can_divert", true}},
                          {{"cid", "0x0052"}, {"flags", "0x0011"}},
                          {{"cid", "0x00ed"}},
                          {{"cid", "0x00ed"}, {"can_divert", true}}}}};

// The byte after the cid holds pairs of a value bit and, above it, a valid bit: bits 0 and 1 for
// divert, bits 4 and 5 for raw XY. So 33 turns both on, 23 turns divert on and raw XY off, and 30
// only asks for raw XY. 02 is a valid request to turn divert off, which even a control that cannot
// divert accepts. In the listing the flags are split: 0x0120 appears as 20 near the front and 01
// at the end.
TEST(ReprogControls, TableAndReporting) {
    SimWorld sim(direct_device(json::array({kControls})));
    run_table(sim, "d",
              {
                  {"10ff0101000000", {"11ff0101 05"}},
                  {"11ff0111 00", {"11ff0111 00c3 00c3 20 000000 01"}},
                  {"11ff0111 01", {"11ff0111 00c4 00a0 20 000000 00"}},
                  {"11ff0111 02", {"11ff0111 0052 0052 11"}},
                  {"11ff0111 05", {"11ffff01 11 02"}},
                  // Divert with raw XY; the reply repeats the request.
                  {"11ff0131 00c3 33 0000 00", {"11ff0131 00c3 33 0000 00"}},
                  {"11ff0131 00c4 23 0000 00", {"11ff0131 00c4 23 0000 00"}},
                  {"11ff0131 00c4 30 0000 00", {"11ffff01 31 02"}},  // no raw XY on 0x00c4
                  {"11ff0131 0052 03 0000 00", {"11ffff01 31 02"}},  // not divertable
                  {"11ff0131 0052 02 0000 00", {"11ff0131 0052 02 0000 00"}},  // "off" is fine
                  // Listed twice: one entry can divert, so both take it.
                  {"11ff0131 00ed 23 0000 00", {"11ff0131 00ed 23 0000 00"}},
                  {"11ff0131 0001 23 0000 00", {"11ffff01 31 02"}},
                  {"11ff0121 00c3", {"11ffff01 21 07"}},
              });
    // The state lists the configured features from position 0, so the feature at wire index 1 is
    // features[0] here.
    auto state = sim.world.device_state(Target::by_key("d"), 0xFF);
    ASSERT_TRUE(state);
    const auto& controls = (*state)["features"][0]["controls"];
    EXPECT_EQ(controls[0]["diverted"], true);
    EXPECT_EQ(controls[0]["raw_xy"], true);
    // Set by the 23 request. The later 30 request was refused and left both settings as they were.
    EXPECT_EQ(controls[1]["diverted"], true);
    EXPECT_EQ(controls[1]["raw_xy"], false);
    // Entries 3 and 4 are the two listings of 0x00ed. Entry 3 has no can_divert of its own but
    // follows the write all the same.
    EXPECT_EQ(controls[3]["diverted"], true);
    EXPECT_EQ(controls[4]["diverted"], true);
}

// 3f sets the value and valid bits of divert, persist and raw XY, and leaves the top two bits
// clear, so force_raw_xy stays false. The trailing 0f turns on analytics and raw_wheel in the same
// way. The second write carries zeros throughout: if the valid bits were not honoured, it would
// switch those settings off again.
TEST(ReprogControls, ValidFlagsGateEachSetting) {
    SimWorld sim(direct_device(json::array({kControls})));
    run_table(sim, "d",
              {
                  {"11ff0131 00c3 3f 1234 0f", {"11ff0131 00c3 3f 1234 0f"}},
                  // No valid bit: nothing changes, whatever the value bits say.
                  {"11ff0131 00c3 00 0000 00", {"11ff0131 00c3"}},
              });
    auto state = sim.world.device_state(Target::by_key("d"), 0xFF);
    ASSERT_TRUE(state);
    // Compares the whole object, so a field added to or dropped from the control state fails here.
    // The tid was not configured and takes the value of the cid.
    EXPECT_EQ((*state)["features"][0]["controls"][0], json({{"cid", 0xc3},
                                                            {"tid", 0xc3},
                                                            {"flags", 0x0120},
                                                            {"diverted", true},
                                                            {"raw_xy", true},
                                                            {"persist", true},
                                                            {"force_raw_xy", false},
                                                            {"analytics", true},
                                                            {"raw_wheel", true},
                                                            {"remap", 0}}));
}

// The steps form one sequence: which controls are held and which are diverted carries over from
// line to line, so a step cannot be moved or removed alone.
TEST(ReprogControls, PressesAndRawMovementNotifyWhileDiverted) {
    SimWorld sim(direct_device(json::array({kControls})));
    Probe probe(sim, "d");
    const auto t = Target::by_key("d");
    // Returns whether a notification was sent together with the reports that arrived since the
    // last take. It uses EXPECT because gtest's ASSERT macros need a function returning void, and
    // value_or keeps a failed call from reading a missing value.
    auto press = [&](std::uint16_t cid, bool down) {
        auto sent = sim.world.press_control(t, 0xFF, cid, down);
        EXPECT_TRUE(sent) << sent.error();
        return std::pair{sent.value_or(false), probe.take()};
    };
    auto move = [&](std::int16_t dx, std::int16_t dy) {
        auto sent = sim.world.move_pointer(t, 0xFF, dx, dy);
        EXPECT_TRUE(sent) << sent.error();
        return std::pair{sent.value_or(false), probe.take()};
    };
    using Result = std::pair<bool, std::vector<std::string>>;
    // The expected result when a call succeeds but sends no report, which is different from an
    // error.
    const Result nothing{false, {}};

    // Nothing diverted yet: the device reports natively.
    EXPECT_EQ(press(0xC3, true), nothing);
    EXPECT_EQ(move(5, 5), nothing);
    // Lets go of the control so that the press after diverting starts from a released state;
    // pressing a held control reports nothing.
    EXPECT_EQ(press(0xC3, false), nothing);

    // 0x00c3 gets divert and raw XY, 0x00c4 divert only. The movement checks below depend on this
    // difference.
    probe.write("11ff0131 00c3 33");
    probe.write("11ff0131 00c4 23");
    EXPECT_EQ(press(0xC3, true), Result(true, reports({"11ff0100 00c3"})));
    EXPECT_EQ(press(0xC3, true), nothing);  // already held
    // Raw movement comes as function 1, with dx and dy as signed 16-bit values, high byte first:
    // 60 is 003c.
    EXPECT_EQ(move(0, 60), Result(true, reports({"11ff0110 0000 003c"})));
    // Negative values are in two's complement: -2 is fffe, and -300 is 65536 - 300 = 65236, or
    // fed4.
    EXPECT_EQ(move(-2, -300), Result(true, reports({"11ff0110 fffe fed4"})));
    EXPECT_EQ(press(0x52, true), nothing);  // not diverted, and not listed in the event
    // The event lists the diverted controls that are held at that moment, not just the one that
    // changed, so 0x00c3 appears again.
    EXPECT_EQ(press(0xC4, true), Result(true, reports({"11ff0100 00c3 00c4"})));
    EXPECT_EQ(press(0xC3, false), Result(true, reports({"11ff0100 00c4"})));
    EXPECT_EQ(move(1, 1), nothing);  // 0x00c4 has no raw XY
    // Releasing the last held control still notifies, with an empty list.
    EXPECT_EQ(press(0xC4, false), Result(true, reports({"11ff0100"})));
    EXPECT_EQ(press(0xC4, false), nothing);

    // A cid that the device does not list is an error, unlike a known control that is not
    // diverted, which succeeds and returns false.
    auto unknown = sim.world.press_control(t, 0xFF, 0x9999, true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "cid: the device has no control 0x9999");
}

// --- Thumbwheel -----------------------------------------------------------------------------

TEST(Thumbwheel, RotationAndTapNotifyWhileDiverted) {
    // The leading 0x0001 feature moves the thumb wheel to index 2, so the event must carry the
    // real index and not a fixed 1.
    SimWorld sim(direct_device(json::array({{{"id", "0x0001"}}, {{"id", "0x2150"}}})));
    Probe probe(sim, "d");
    const auto t = Target::by_key("d");
    auto turn = [&](ThumbwheelEvent e) {
        auto sent = sim.world.turn_thumbwheel(t, 0xFF, e);
        EXPECT_TRUE(sent) << sent.error();
        return std::pair{sent.value_or(false), probe.take()};
    };
    using Result = std::pair<bool, std::vector<std::string>>;

    EXPECT_EQ(turn({.rotation = 3}), Result(false, {}));
    // The first parameter byte turns diverting on. Until then a turn succeeds but sends nothing.
    probe.write("11ff0221 0100");
    // The event holds rotation, time, state and a flag byte, in that order. -3 becomes fffd and
    // the tap sets 08 in the last byte.
    EXPECT_EQ(turn({.rotation = -3, .tap = true}),
              Result(true, reports({"11ff0200 fffd 0000 00 08"})));
    // Gives time and state distinct values so that swapped fields would show: 1234 comes before 02
    // although the state is named first in the initialiser.
    EXPECT_EQ(turn({.rotation = 5, .state = 2, .time = 0x1234}),
              Result(true, reports({"11ff0200 0005 1234 02 00"})));
    probe.write("11ff0221 0000");
    EXPECT_EQ(turn({.tap = true}), Result(false, {}));
}

// The wheel is not diverted here, yet the tap is an error and not a quiet false: the missing
// ability is reported whatever the reporting mode.
TEST(Thumbwheel, WheelWithoutSingleTapRefusesATap) {
    SimWorld sim(direct_device(json::array({{{"id", "0x2150"}, {"single_tap", false}}})));
    auto sent = sim.world.turn_thumbwheel(Target::by_key("d"), 0xFF, {.tap = true});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "tap: the thumb wheel does not report single taps");
}

// --- actions and notifications on other devices -------------------------------------------

constexpr const char* kReceiver = R"({"interfaces":[{"key":"bolt","product_id":"0xc548","receiver":{
  "slots":[{"slot":2,"wpid":"0xb034","kind":"mouse","device":{"features":[{"id":"0x1004"},
     {"id":"0x1b04","controls":[{"cid":"0x00c3","can_divert":true,"diverted":true}]}]}},
   {"slot":3,"kind":"mouse","online":false,"device":{"features":[{"id":"0x1b04"}]}}]}},
  {"key":"plain","product_id":"0xc548","usage_page":1,"usage":2}]})";

// Behind a receiver the slot number is the device index. Slot 2 is online, slot 3 is offline and
// slot 4 does not exist, which gives three different outcomes. The plain interface has the same
// product id but no device at all.
TEST(DeviceActions, TargetsAndErrors) {
    SimWorld sim(kReceiver);
    Probe probe(sim, "bolt");
    const auto bolt = Target::by_key("bolt");

    // The JSON already marks this control as diverted, so the press notifies without a write
    // before it.
    auto sent = sim.world.press_control(bolt, 2, 0xC3, true);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
    EXPECT_EQ(probe.take(), reports({"11020200 00c3"}));

    // notify takes a feature id and puts the feature's index in the report: 0x1004 is listed
    // first, so it goes out as 01.
    ASSERT_TRUE(sim.world.notify(bolt, 2, 0x1004, 0, hex("550402")));
    EXPECT_EQ(probe.take(), reports({"11020100 550402"}));

    struct Bad {
        std::expected<void, std::string> result;
        const char* error;
    };
    // Drops the sent flag so that the bool-returning actions fit in the same table as notify; the
    // error text is kept.
    auto as_void = [](std::expected<bool, std::string> r) -> std::expected<void, std::string> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    // The calls run while this array is being built, so their outcomes are fixed before the loop
    // starts. The limits come from the report layout: the function shares a byte with another
    // nibble, so 15 is the highest, and a 20-byte report less its 4 header bytes leaves 16 for
    // parameters.
    const Bad bad[] = {
        {as_void(sim.world.press_control(bolt, 3, 0xC3, true)), "slot 3 is offline"},
        {as_void(sim.world.press_control(bolt, 4, 0xC3, true)),
         "\"bolt\" has no device at index 4"},
        {as_void(sim.world.turn_thumbwheel(bolt, 2, {})),
         "device_index: the device has no thumb wheel"},
        {as_void(sim.world.move_pointer(Target::by_key("plain"), 0xFF, 1, 1)),
         "\"plain\" has no device at index 255"},
        {sim.world.notify(bolt, 2, 0x2201, 0, {}), "feature: the device has no feature 0x2201"},
        {sim.world.notify(bolt, 2, 0x1004, 16, {}), "function: must be at most 15"},
        {sim.world.notify(bolt, 2, 0x1004, 0, Bytes(17, 0)), "params: at most 16 bytes"},
        {sim.world.notify(Target::by_key("nope"), 2, 0x1004, 0, {}),
         "no interface with key \"nope\""},
    };
    for (const auto& b : bad) {
        // Must be an ASSERT: reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(b.result) << b.error;
        EXPECT_EQ(b.result.error(), b.error);
    }
    // None of the refused calls may have let a report out.
    EXPECT_EQ(probe.take(), std::vector<std::string>{});
}

// --- PerKeyLighting -------------------------------------------------------------------------

constexpr const char* kKeyboard = R"({"interfaces":[
  {"key":"kbd","product_id":"0xc33c","device":{"features":[{"id":"0x0001"},{"id":"0x8080"}]}},
  {"key":"kbd-if","product_id":"0xc33c","usage_page":1,"usage":6}]})";

// One key report as the lighting write sends it: keys `first`.. (up to 14) in one colour.
Bytes key_report(std::uint8_t first, std::size_t count, std::array<std::uint8_t, 3> rgb) {
    // Groups that are not filled stay zero, which is the padding the tests below rely on.
    Bytes r(64, 0);
    r[0] = 0x12;
    r[1] = 0xFF;
    // Index of the lighting feature 0x8080, which is second in kKeyboard. It has to follow any
    // change to that feature list. The other header bytes do not vary with `count` either, so a
    // short report cannot be told by its header.
    r[2] = 0x02;
    r[3] = 0x3A;
    r[5] = 0x01;
    r[7] = 0x0E;
    // Each group takes four bytes from offset 8: the key, then its three colour bytes. Fourteen
    // groups end exactly at 8 + 4 * 14 = 64, so a `count` above 14 would write past the buffer.
    for (std::size_t k = 0; k < count; ++k) {
        r[8 + 4 * k] = static_cast<std::uint8_t>(first + k);
        std::copy(rgb.begin(), rgb.end(), r.begin() + 9 + 4 * k);
    }
    return r;
}

// Leaves only the lighting fields for comparison. The position is 1 because 0x0001 comes first in
// the feature list.
json perkey_state(SimWorld& sim) {
    auto state = sim.world.device_state(Target::by_key("kbd"), 0xFF);
    EXPECT_TRUE(state);
    json s = (*state)["features"][1];
    s.erase("id");
    s.erase("index");
    return s;
}

TEST(PerKeyLighting, RawReportsAreAppliedUnansweredAndTraced) {
    SimWorld sim(kKeyboard);
    Probe probe(sim, "kbd");
    std::vector<Bytes> written;
    // Sixteen full reports of 14 keys and one of 9 cover 16 * 14 + 9 = 233 keys, numbered 0 to
    // 232. The last report starts at key 224.
    for (int chunk = 0; chunk < 17; ++chunk) {
        auto count = chunk < 16 ? 14u : 9u;
        written.push_back(
            key_report(static_cast<std::uint8_t>(14 * chunk), count, {0x12, 0x34, 0x56}));
        ASSERT_TRUE(probe.handle->write(written.back()));
    }
    EXPECT_EQ(probe.take(), std::vector<std::string>{});  // no answers to the 64-byte reports
    // Colours wait in pending and no key has changed yet; only the frame end moves them to keys.
    EXPECT_EQ(perkey_state(sim), json::parse(R"({"keys":[],"frames":0,"key_reports":17,
        "pending":[{"from":0,"to":232,"colour":"123456"}]})"));

    EXPECT_EQ(probe.write("11ff025a"), reports({"11ff025a"}));  // the frame end is answered
    // The trace holds the request as the full 20-byte report, so the expected copy is padded to
    // match.
    written.push_back(hex(pad("11ff025a", 20)));
    // The frame end copies pending and does not empty it, so both lists show the same range
    // afterwards.
    EXPECT_EQ(perkey_state(sim), json::parse(R"({"frames":1,"key_reports":17,
        "keys":[{"from":0,"to":232,"colour":"123456"}],
        "pending":[{"from":0,"to":232,"colour":"123456"}]})"));

    auto trace = sim.world.trace();
    // Stops here on a size mismatch, since the loop below indexes both lists by position.
    ASSERT_EQ(trace.size(), written.size());
    for (std::size_t i = 0; i < trace.size(); ++i) EXPECT_EQ(trace[i].data, written[i]) << i;
}

// Zero groups at the end of a report are skipped, but a zero group in first place counts. The
// 9-key report ends in five zero groups, which would otherwise paint key 0 black. The later report
// for key 0 in black is zero in all 14 groups, and its first one is still applied. Key 0 therefore
// goes from red to black, and key 1 from red to green.
TEST(PerKeyLighting, TrailingZeroGroupsArePadding) {
    SimWorld sim(kKeyboard);
    Probe probe(sim, "kbd");
    ASSERT_TRUE(probe.handle->write(key_report(0, 2, {0xff, 0, 0})));
    // The short last report must not turn key 0 black with its padding.
    ASSERT_TRUE(probe.handle->write(key_report(224, 9, {0, 0, 0xff})));
    // Key 0 in black, sent first, is meant.
    Bytes black = key_report(1, 1, {0, 0xff, 0});
    ASSERT_TRUE(probe.handle->write(key_report(0, 1, {0, 0, 0})));
    ASSERT_TRUE(probe.handle->write(black));
    probe.write("11ff025a");
    EXPECT_EQ(perkey_state(sim)["keys"], json::parse(R"([{"from":0,"to":0,"colour":"000000"},
        {"from":1,"to":1,"colour":"00ff00"},{"from":224,"to":232,"colour":"0000ff"}])"));
}

// Tries three ways to miss: another interface of the keyboard, another feature index, and a report
// one byte short of 64. None counts as a key report.
TEST(PerKeyLighting, ReportsElsewhereChangeNothing) {
    SimWorld sim(kKeyboard);
    Recorder rec;
    auto plain = sim.open("kbd-if", rec);
    ASSERT_TRUE(plain->write(key_report(0, 14, {1, 2, 3})));
    Probe probe(sim, "kbd");
    Bytes other_index = key_report(0, 14, {1, 2, 3});
    other_index[2] = 0x01;  // FeatureSet, not PerKeyLighting
    ASSERT_TRUE(probe.handle->write(other_index));
    Bytes short_one(63, 0x12);
    ASSERT_TRUE(probe.handle->write(short_one));
    EXPECT_EQ(perkey_state(sim)["key_reports"], 0);
    // The trace still records the three writes, so it shows what was sent and not what took
    // effect.
    EXPECT_EQ(sim.world.trace().size(), 3u);
}

// The 1001000x and 1002000x style lookups ask index 0 for a feature id, and the rows after them
// use the index that was answered, such as 05 for 0x1b04. Changing the order of features in the
// fixture therefore changes these bytes.
TEST(ShippedFixtures, ControlsMouseTakesACapture) {
    SimWorld sim(R"({"interfaces":[]})");
    ASSERT_TRUE(sim.world.load_file(bundled_fixture("controls-mouse.json")));
    run_table(sim, "bolt",
              {
                  {"10010001 1b04 00", {"11010001 05 00 05"}},
                  {"10010501000000", {"11010501 07"}},
                  {"11010511 05", {"11010511 00c3 00a9 30 000000 01"}},
                  {"11010531 00c3 33", {"11010531 00c3 33"}},
                  {"10010001 2150 00", {"11010001 08"}},
                  {"11010801", {"11010801 0000000000 08"}},
                  {"11010821 01", {"11010821 01"}},
                  {"10010001 2111 00", {"11010001 06"}},
                  {"10010611000000", {"11010611 021032"}},
                  {"10020001 2110 00", {"11020001 03"}},
                  {"10020301000000", {"11020301 010a00"}},
              });
    Probe probe(sim, "bolt");
    // Works without further writes because the table rows above left the control and the thumb
    // wheel diverted on device 1.
    ASSERT_TRUE(sim.world.press_control(Target::by_key("bolt"), 1, 0xC3, true));
    ASSERT_TRUE(sim.world.move_pointer(Target::by_key("bolt"), 1, 0, 60));
    ASSERT_TRUE(
        sim.world.turn_thumbwheel(Target::by_key("bolt"), 1, {.rotation = -3, .tap = true}));
    // Taken once after the three actions, so this also checks the order in which the notifications
    // arrive.
    EXPECT_EQ(probe.take(),
              reports({"11010500 00c3", "11010510 0000 003c", "11010800 fffd 0000 00 08"}));
}

TEST(ShippedFixtures, StatesFeedBackUnchanged) {
    SimWorld sim(R"({"interfaces":[]})");
    ASSERT_TRUE(sim.world.load_file(bundled_fixture("controls-mouse.json")));
    const auto bolt = Target::by_key("bolt");
    {
        Probe probe(sim, "bolt");
        // These writes move the state away from the one loaded, so the round trip covers values
        // changed at run time as well as those from the fixture.
        probe.write("11010531 00c3 33");
        probe.write("10010621021432");
    }
    ASSERT_TRUE(sim.world.press_control(bolt, 1, 0xC3, true));
    auto before = sim.world.device_state(bolt, 1);
    ASSERT_TRUE(before);
    // Iterates over copies on purpose: the erase calls below would otherwise alter `before`, which
    // the final comparison needs intact.
    for (auto f : (*before)["features"]) {
        auto id = f["id"].get<std::uint16_t>();
        f.erase("id");
        f.erase("index");
        auto set = sim.world.configure_feature(bolt, 1, id, f);
        EXPECT_TRUE(set) << set.error();
    }
    // Compares the complete state, so the diverted control and the press made above must also
    // survive being configured back.
    EXPECT_EQ(sim.world.device_state(bolt, 1), before);
}

}  // namespace
}  // namespace velmora::sim::testing
