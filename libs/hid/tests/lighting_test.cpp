/*
 * Checks the two ways of colouring a keyboard, by zones through feature 0x8070 and by single keys
 * through 0x8080, and the rules for choosing between them. A test builds a simulated keyboard from
 * a feature list, runs a write against its route, then compares the returned error, the log
 * records and the raw reports with values worked out by hand. The expected reports depend on the
 * feature under test sitting at index 2, which the keyboard builder arranges. Zone writes are
 * compared with the software id masked, key reports byte for byte.
 */
#include "velmora/hid/write/lighting.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/base/log.hpp"

namespace velmora::hid {
namespace {

using namespace testing;
using hidpp::Hidpp20ErrorCode;

constexpr const char* kTarget = "velmora_hid::write::lighting";
// Must equal the logged message exactly, dash included, because the captures are searched for this
// text.
constexpr const char* kFallback = "no 0x8070 effect engine — falling back to 0x8080 per-key";
// The product id has to match the one in the keyboard builder, or the route finds no interface.
const DeviceRoute kRoute = DeviceRoute::direct(0x046D, 0xC33C);

// A wired keyboard: FeatureSet at index 1, the given features from index 2 on.
json keyboard(json features) {
    // Index 0 is the root feature and this entry takes index 1, so the first feature given lands
    // at index 2, on which prefixes such as 11ff023 and 12ff023 rely.
    json all = json::array({feature("0x0001", 2)});
    for (auto& f : features) all.push_back(f);
    return json::array({direct_interface("keyboard", "G513", "0xc33c", all)});
}
json leds(unsigned zones) {
    return feature("0x8070", 0, {{"zones", zones}});
}
json perkey() {
    return feature("0x8080");
}

struct LightingWorld : World {
    using World::World;
    // Uses the raw writes, so the software id stays visible; the id is given as hex digits, and
    // "12" selects the 64-byte reports.
    std::vector<std::string> reports_with_id(std::string_view id) {
        std::vector<std::string> out;
        for (auto& r : writes("keyboard"))
            if (r.starts_with(id)) out.push_back(r);
        return out;
    }
    // ColorLedEffects zone writes (function 3 at feature index 2), software ids as 'x'.
    std::vector<std::string> zone_writes() {
        std::vector<std::string> out;
        for (auto& r : requests("keyboard"))
            if (r.starts_with("11ff023x")) out.push_back(r);
        return out;
    }
    // A lookup is a call of function 0 on the root feature with the wanted id as its first
    // parameter. In "10ff000x8080" digits 4 to 7 are "000x" and digits 8 to 11 the id; the report
    // id and device index before them are ignored.
    bool looked_up(std::string_view feature_hex) {
        for (auto& r : requests("keyboard"))
            if (r.substr(4, 4) == "000x" && r.substr(8, 4) == feature_hex) return true;
        return false;
    }
    // The position counts from zero in the configured list, so 1 is the feature at device index 2.
    json feature_state(std::size_t at) {
        return world.device_state(sim::Target::by_key("keyboard"), 0xFF)->at("features").at(at);
    }
};

// Zone 2 in colour 123456 gives "11ff023x0201123456" and 22 zeros, 40 digits for a 20-byte report.
// The x matches the masked form that zone_writes returns.
std::string zone_write(unsigned zone, Rgb c) {
    return fmt::format("11ff023x{:02x}01{:02x}{:02x}{:02x}", zone, c.r, c.g, c.b) +
           std::string(22, '0');
}

// The 64-byte report of keys [first, last] in one colour, written out byte by byte.
std::string perkey_report(std::uint8_t feature_index, unsigned first, unsigned last, Rgb c) {
    std::string out = fmt::format("12ff{:02x}3a0001000e", feature_index);
    for (unsigned k = first; k <= last; ++k)
        out += fmt::format("{:02x}{:02x}{:02x}{:02x}", k, c.r, c.g, c.b);
    // The header takes 16 digits and a key 8, so 14 keys fill the 128 exactly and a shorter range
    // is padded with zeros.
    out.resize(128, '0');
    return out;
}

TEST(ApplyKeyboardColour, ZoneCounts) {
    log::CaptureSink capture("debug");
    const Rgb colour{0x12, 0x34, 0x56};
    // The count reported by the device and the number of zones written differ in two rows: 6 is
    // capped to 4, and 0 is treated as 4.
    struct Case {
        unsigned zones;
        unsigned written;
        const char* note;  // the DEBUG event about the count, if any
    } cases[] = {
        {1, 1, nullptr},
        {4, 4, nullptr},
        {6, 4, "0x8070 zone count capped to legacy write limit"},
        {0, 4, "0x8070 reported zero zones; applying legacy 4-zone fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zones);
        // One sink serves all cases, so old records must go before the counts below can be exact.
        capture.clear();
        LightingWorld w(keyboard(json::array({leds(c.zones)})));
        auto result = run(apply_keyboard_colour(kRoute, colour, w.access, fast_options().channel));
        ASSERT_TRUE(result) << result.error().debug();

        std::vector<std::string> expected;
        for (unsigned zone = 0; zone < c.written; ++zone)
            expected.push_back(zone_write(zone, colour));
        // Comparing whole lists also checks the ascending order and that no further zone is
        // written.
        EXPECT_EQ(w.zone_writes(), expected);

        if (c.zones == 0) {
            auto note = capture.find(c.note, kTarget);
            ASSERT_EQ(note.size(), 1u);
            EXPECT_EQ(note[0].get("index"), "255");
        } else if (c.note) {
            auto note = capture.find(c.note, kTarget);
            ASSERT_EQ(note.size(), 1u);
            EXPECT_EQ(note[0].get("index"), "255");
            EXPECT_EQ(note[0].get("zone_count"), "6");
            EXPECT_EQ(note[0].get("capped_zone_count"), "4");
        } else {
            EXPECT_TRUE(capture.find("0x8070 zone count capped to legacy write limit").empty());
            EXPECT_TRUE(capture.find("0x8070 reported zero zones; applying legacy 4-zone fallback")
                            .empty());
        }
        auto done = capture.find("set keyboard colour via typed 0x8070", kTarget);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].level, log::Level::Debug);
        EXPECT_EQ(done[0].get("index"), "255");
        // The record keeps the count as reported, 6 or 0, beside the number really written.
        EXPECT_EQ(done[0].get("zone_count"), std::to_string(c.zones));
        EXPECT_EQ(done[0].get("zones_to_write"), std::to_string(c.written));
        // The log holds decimals: 0x12 is 18, 0x34 is 52 and 0x56 is 86.
        EXPECT_EQ(done[0].get("r"), "18");
        EXPECT_EQ(done[0].get("g"), "52");
        EXPECT_EQ(done[0].get("b"), "86");
    }
}

// The device announces four zones but accepts writes to two, so the failure falls in the middle of
// the sequence. The write stops there and sends nothing to undo the zones already coloured.
TEST(ApplyKeyboardColour, FirstFailedZoneStops) {
    LightingWorld w(
        keyboard(json::array({feature("0x8070", 0, {{"zones", 4u}, {"writable_zones", 2u}})})));
    auto result = run(apply_keyboard_colour(kRoute, {1, 2, 3}, w.access, fast_options().channel));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HidError::hidpp_feature(HidOperation::Lighting, 0x8070,
                                                      Hidpp20ErrorCode::InvalidArgument));
    EXPECT_EQ(w.zone_writes().size(), 3u);  // zones 0 and 1 kept, zone 2 refused, no zone 3
}

TEST(WritePerKeyColour, SeventeenKeyReportsAndAFrameEnd) {
    log::CaptureSink capture("debug");
    const Rgb colour{0xff, 0x00, 0x80};
    LightingWorld w(keyboard(json::array({perkey()})));
    auto result = run(set_keyboard_lighting(kRoute, colour, LightingMethod::Auto, w.access,
                                            fast_options().channel));
    ASSERT_TRUE(result) << result.error().debug();

    EXPECT_EQ(capture.find(kFallback, kTarget).size(), 1u);
    EXPECT_EQ(capture.find(kFallback)[0].level, log::Level::Debug);
    EXPECT_TRUE(capture.find(kFallback)[0].fields.empty());

    std::vector<std::string> expected;
    // The first keys run 0, 14, up to 16 * 14 = 224, which makes 17 reports. The last would end at
    // 237 and is cut to 232, leaving nine keys.
    for (unsigned first = 0; first <= 232; first += 14)
        expected.push_back(perkey_report(2, first, std::min(first + 13, 232u), colour));
    auto reports = w.reports_with_id("12");
    ASSERT_EQ(reports.size(), 17u);
    EXPECT_EQ(reports, expected);
    // The last report: keys 224 to 232, the count byte still 14, then zeros.
    EXPECT_EQ(reports.back().substr(0, 16), "12ff023a0001000e");
    // Keys start at digit 16 and take 8 digits each, so key 224 (e0) is at 16 and the ninth, key
    // 232 (e8), at 16 + 8 * 8 = 80. The remaining 40 digits are padding.
    EXPECT_EQ(reports.back().substr(16, 8), "e0ff0080");
    EXPECT_EQ(reports.back().substr(80, 8), "e8ff0080");
    EXPECT_EQ(reports.back().substr(88), std::string(40, '0'));
    // The frame end comes last, with the fixed software id 0xA as the key reports.
    EXPECT_EQ(w.writes("keyboard").back(), "11ff025a" + std::string(32, '0'));

    // Looks at the result from the device's side: the key reports join into one unbroken range,
    // shown by a single frame.
    const auto state = w.feature_state(1);
    EXPECT_EQ(state.at("frames"), 1);
    EXPECT_EQ(state.at("keys"), json::parse(R"([{"from":0,"to":232,"colour":"ff0080"}])"));

    auto done = capture.find("set keyboard colour via 0x8080", kTarget);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].get("device_index"), "255");
    EXPECT_EQ(done[0].get("feature_index"), "2");
    EXPECT_EQ(done[0].get("r"), "255");
    EXPECT_EQ(done[0].get("g"), "0");
    EXPECT_EQ(done[0].get("b"), "128");
}

// The device behind the receiver does have 0x8080, so the error does not come from a missing
// feature. The lookup succeeds first, and only then is the write given up, before any 64-byte
// report goes out.
TEST(WritePerKeyColour, ReceiverSlotIsNotFoundAfterTheLookup) {
    World w(json::array({receiver_interface(
        "bolt", "0xc548", "8C1D4B2A99E04F21",
        json::array({bolt_slot(1, "0xb378", "keyboard", true, "5e6f7081", "MX Keys S",
                               json::array({feature("0x0001", 2), perkey()}))}))}));
    auto result =
        run(set_keyboard_lighting(DeviceRoute::bolt(1, "8C1D4B2A99E04F21"), {1, 2, 3},
                                  LightingMethod::PerKey, w.access, fast_options().channel));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HidError::device_not_found());
    bool looked_up = false;
    for (auto& r : w.writes("bolt")) {
        EXPECT_FALSE(r.starts_with("12"));
        // The prefix is report id 10, slot 01, feature index 00 and function 0. The software id is
        // the next digit and is skipped, as these writes are not masked.
        if (r.starts_with("1001000") && r.substr(8, 4) == "8080") looked_up = true;
    }
    EXPECT_TRUE(looked_up);
}

TEST(SetKeyboardLighting, MethodsAndFallbackRules) {
    using E = HidError;
    // Auto moves on to 0x8080 only when 0x8070 is absent. A refused zone write, an unanswered zone
    // count or a busy lookup ends the call with that error, even though the keyboard also has
    // 0x8080. In the faults 32880 is 0x8070 in decimal, and feature 0 with function 0 is the
    // lookup itself. With neither feature present, the error names 0x8080, the last one tried.
    struct Case {
        const char* name;
        json features;
        LightingMethod method;
        const char* faults;
        std::optional<HidError> error;
        bool fallback;      // the fallback DEBUG and a 0x8080 lookup
        std::size_t zones;  // zone writes seen
        std::size_t key_reports;
    } cases[] = {
        {"auto with effects", json::array({leds(2), perkey()}), LightingMethod::Auto, nullptr,
         std::nullopt, false, 2, 0},
        {"effects without 0x8070", json::array({perkey()}), LightingMethod::Effects, nullptr,
         E::feature_unsupported(0x8070), false, 0, 0},
        {"perkey with both", json::array({leds(2), perkey()}), LightingMethod::PerKey, nullptr,
         std::nullopt, false, 0, 17},
        {"perkey without 0x8080", json::array({leds(2)}), LightingMethod::PerKey, nullptr,
         E::feature_unsupported(0x8080), false, 0, 0},
        {"auto with neither", json::array(), LightingMethod::Auto, nullptr,
         E::feature_unsupported(0x8080), true, 0, 0},
        {"auto, zone write refused", json::array({leds(2), perkey()}), LightingMethod::Auto,
         R"({"errors": [{"feature": 32880, "function": 3, "code": 8}]})",
         E::hidpp_feature(HidOperation::Lighting, 0x8070, Hidpp20ErrorCode::Busy), false, 1, 0},
        {"auto, zone count unanswered", json::array({leds(2), perkey()}), LightingMethod::Auto,
         R"({"errors": [{"feature": 32880, "function": 0, "code": 9}]})",
         E::hidpp_feature(HidOperation::Lighting, 0x8070, Hidpp20ErrorCode::Unsupported), false, 0,
         0},
        {"auto, lookup busy", json::array({leds(2), perkey()}), LightingMethod::Auto,
         R"({"errors": [{"feature": 0, "function": 0, "code": 8}]})",
         E::hidpp_feature(HidOperation::ResolveFeature, 0x8070, Hidpp20ErrorCode::Busy), false, 0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::CaptureSink capture("debug");
        LightingWorld w(keyboard(c.features));
        if (c.faults) w.set_faults("keyboard", 0xFF, c.faults);
        auto result = run(
            set_keyboard_lighting(kRoute, {9, 8, 7}, c.method, w.access, fast_options().channel));
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error) << result.error().debug();
        } else {
            EXPECT_TRUE(result) << result.error().debug();
        }
        EXPECT_EQ(capture.find(kFallback).size(), c.fallback ? 1u : 0u);
        // Checked for Auto alone, because PerKey looks up 0x8080 without any fallback.
        if (c.method == LightingMethod::Auto) {
            EXPECT_EQ(w.looked_up("8080"), c.fallback);
        }
        EXPECT_EQ(w.zone_writes().size(), c.zones);
        EXPECT_EQ(w.reports_with_id("12").size(), c.key_reports);
    }
}

TEST(WritePerKeyColour, WriteFailureStops) {
    LightingWorld w(keyboard(json::array({perkey()})));
    int key_reports = 0;
    w.access.on_write = [&](std::uint64_t, const platform::HidReport& report) {
        // The report id is tested first, so the counter moves only for key reports and the
        // unplugging happens at the third of 17.
        if (report[0] == 0x12 && ++key_reports == 3) {
            EXPECT_TRUE(w.world.unplug(sim::Target::by_key("keyboard")));
        }
    };
    auto result = run(write_perkey_colour(kRoute, {1, 2, 3}, w.access, fast_options().channel));
    // The callback holds references to locals of this test, so it is removed once the write is
    // over.
    w.access.on_write = nullptr;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HidError::hid("The device was disconnected"));
    // The counter would have gone on rising with any later key report, so 3 shows that the write
    // stopped.
    EXPECT_EQ(key_reports, 3);
}

TEST(WritePerKeyColour, NoInterfaceForTheRoute) {
    LightingWorld w(keyboard(json::array({perkey()})));
    // Same vendor but another product id than the keyboard's 0xC33C, so no listed interface fits.
    const auto other = DeviceRoute::direct(0x046D, 0xC099);
    EXPECT_EQ(run(write_perkey_colour(other, {1, 2, 3}, w.access, fast_options().channel)).error(),
              HidError::device_not_found());
}

TEST(LightingMethod, WireValuesAndNames) {
    const std::pair<LightingMethod, const char*> cases[] = {{LightingMethod::Auto, "Auto"},
                                                            {LightingMethod::Effects, "Effects"},
                                                            {LightingMethod::PerKey, "PerKey"}};
    // The numbers follow the order of the list: Auto is 0, Effects 1 and PerKey 2. Reordering the
    // enumerators would change the values and fail here.
    std::uint8_t value = 0;
    for (const auto& [method, name] : cases) {
        EXPECT_EQ(static_cast<std::uint8_t>(method), value++);
        EXPECT_EQ(debug_name(method), name);
    }
}

}  // namespace
}  // namespace velmora::hid
