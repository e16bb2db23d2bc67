/*
 * Checks how the smartshift and lighting entries of a device's settings are read: accepted shapes,
 * defaults, repaired values and errors. Small TOML fragments go through helpers that return either
 * the parsed device or the reader error, and the tests compare the result field by field.
 * Out-of-range input is treated in two ways: some values that fit the field's type are corrected,
 * while those that do not fit it are refused. Repairs of the SmartShift threshold are also
 * followed through captured log events.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "velmora/base/log.hpp"

namespace velmora::core {
namespace {

using testing::device_error;
using testing::device_ok;
using Kind = ReaderError::Kind;

// Used as the search key for captured events, so it must match the logged message.
constexpr std::string_view kHealed =
    "healed persisted SmartShift auto-disengage threshold below supported floor";
constexpr std::string_view kSettingsTarget = "velmora_core::config::settings";

TEST(SmartShiftReader, HealsThresholdsBelowTheFloor) {
    struct Case {
        const char* value;
        SmartShift expected;
        bool warns;
    };
    // Thresholds below 8 become 16, not 8: 7 is stored as 16 with a warning, while 8 is kept
    // silently. Torque is not repaired, so 0 stays 0. The record may also be an array in the order
    // mode, threshold, torque. Unknown keys and surplus array items are ignored, and a mode may be
    // written as a table keyed by its name.
    const Case cases[] = {
        {"{ mode = \"ratchet\", auto_disengage = 5, tunable_torque = 50 }",
         {SmartShiftConfigMode::Ratchet, 16, 50},
         true},
        {"{ mode = \"free\", auto_disengage = 0, tunable_torque = 0 }",
         {SmartShiftConfigMode::Free, 16, 0},
         true},
        {"{ mode = \"free\", auto_disengage = 7, tunable_torque = 255 }",
         {SmartShiftConfigMode::Free, 16, 255},
         true},
        {"{ mode = \"free\", auto_disengage = 8, tunable_torque = 1 }",
         {SmartShiftConfigMode::Free, 8, 1},
         false},
        {"{ mode = \"ratchet\", auto_disengage = 255, tunable_torque = 1, speed = \"x\" }",
         {SmartShiftConfigMode::Ratchet, 255, 1},
         false},
        {"{ mode = { free = {} }, auto_disengage = 20, tunable_torque = 1 }",
         {SmartShiftConfigMode::Free, 20, 1},
         false},
        {"[\"free\", 3, 40]", {SmartShiftConfigMode::Free, 16, 40}, true},
        {"[\"ratchet\", 30, 40, \"ignored\"]", {SmartShiftConfigMode::Ratchet, 30, 40}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A new sink for each case keeps warnings from earlier cases out of the count.
        log::CaptureSink capture;
        const DeviceConfig device = device_ok("smartshift = " + std::string(c.value) + "\n");
        EXPECT_EQ(device.smartshift, c.expected);
        const auto warnings = capture.find(kHealed, kSettingsTarget);
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(warnings[0].level, log::Level::Warn);
            EXPECT_EQ(warnings[0].get("min"), "8");
            EXPECT_EQ(warnings[0].get("default"), "16");
        }
    }
    log::CaptureSink capture;
    device_ok("smartshift = { mode = \"ratchet\", auto_disengage = 5, tunable_torque = 50 }\n");
    const auto warnings = capture.find(kHealed, kSettingsTarget);
    ASSERT_EQ(warnings.size(), 1u);
    // Comparing the whole vector also fixes the order of the fields, and "value" must hold the
    // number as written, before the repair.
    EXPECT_EQ(warnings[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                      {"value", "5"}, {"min", "8"}, {"default", "16"}}));
}

TEST(SmartShiftReader, WarnsOncePerHealedTableOnEveryLoad) {
    const std::string text =
        "schema_version = 3\n[devices.a.smartshift]\nmode = \"free\"\nauto_disengage = 1\n"
        "tunable_torque = 1\n[devices.b.smartshift]\nmode = \"free\"\nauto_disengage = 2\n"
        "tunable_torque = 1\n";
    log::CaptureSink capture;
    testing::load_ok(text);
    EXPECT_EQ(capture.find(kHealed).size(), 2u);
    testing::load_ok(text);
    // The first load's two events are still in the sink, so two more make four. A warning shown
    // only once per process would leave the count at 2.
    EXPECT_EQ(capture.find(kHealed).size(), 4u);
}

TEST(SmartShiftReader, Failures) {
    struct Case {
        const char* value;
        Kind kind;
        const char* detail;
    };
    // Mode names must match exactly, including case and spaces. Integers outside 0 to 255 give
    // InvalidValue, but 1.0 gives InvalidType because a float is not accepted even when whole. A
    // date is read like a table without the wanted keys, so it reports "mode" as missing, just as
    // {} does.
    const Case cases[] = {
        {"{ mode = \"free\", auto_disengage = 20 }", Kind::MissingField, "tunable_torque"},
        {"{}", Kind::MissingField, "mode"},
        {"1979-05-27", Kind::MissingField, "mode"},
        {"{ mode = \"Free\", auto_disengage = 20, tunable_torque = 1 }", Kind::UnknownVariant,
         "Free"},
        {"{ mode = \"RATCHET\", auto_disengage = 20, tunable_torque = 1 }", Kind::UnknownVariant,
         "RATCHET"},
        {"{ mode = \" free\", auto_disengage = 20, tunable_torque = 1 }", Kind::UnknownVariant,
         " free"},
        {"{ mode = 1, auto_disengage = 20, tunable_torque = 1 }", Kind::NotStringOrTable, ""},
        {"{ mode = \"free\", auto_disengage = 20, tunable_torque = 256 }", Kind::InvalidValue, ""},
        {"{ mode = \"free\", auto_disengage = 20, tunable_torque = -1 }", Kind::InvalidValue, ""},
        {"{ mode = \"free\", auto_disengage = 300, tunable_torque = 1 }", Kind::InvalidValue, ""},
        {"{ mode = \"free\", auto_disengage = 1.0, tunable_torque = 1 }", Kind::InvalidType, ""},
        {"\"free\"", Kind::InvalidType, ""},
        {"[\"free\", 30]", Kind::InvalidLength, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const ReaderError error = device_error("smartshift = " + std::string(c.value) + "\n");
        EXPECT_EQ(error.kind, c.kind);
        // An empty detail in the table means that it is not compared, not that it must be empty.
        if (*c.detail) {
            EXPECT_EQ(error.detail, c.detail);
        }
    }
    const ReaderError short_array = device_error("smartshift = [\"free\", 30]\n");
    // The number carries the length that was found, here 2, while the expected text names the 3
    // fields required.
    EXPECT_EQ(short_array.number, 2);
    EXPECT_EQ(short_array.expected, "the SmartShift record with 3 fields");
    EXPECT_EQ(device_error("smartshift = \"free\"\n").expected, "the SmartShift record");
}

TEST(LightingReader, DefaultsColoursAndBrightness) {
    const Lighting defaults{true, kWhite, 100};
    // Every lighting field has a default, so an empty table, an empty array and a date all give
    // the full default record.
    EXPECT_EQ(device_ok("lighting = {}\n").lighting, defaults);
    EXPECT_EQ(device_ok("lighting = []\n").lighting, defaults);
    EXPECT_EQ(device_ok("lighting = 2020-01-01\n").lighting, defaults);
    EXPECT_EQ(device_ok("lighting = { enabled = false }\n").lighting,
              (Lighting{false, kWhite, 100}));
    EXPECT_EQ(device_ok("lighting = [false, \"#010203\", 7, \"x\"]\n").lighting,
              (Lighting{false, {1, 2, 3}, 7}));
    // Without the key there is no record at all, which differs from an empty one filled with
    // defaults.
    EXPECT_FALSE(device_ok("").lighting.has_value());

    struct ColourCase {
        const char* text;
        Colour colour;
    };
    // One leading "#" is optional, and exactly six characters must follow; anything unreadable
    // becomes white without an error. Each pair of characters is parsed as a number that may start
    // with a plus sign, so "+12345" splits into "+1", "23" and "45" and gives 01, 23, 45. "++1234"
    // fails because "++" has no digit.
    const ColourCase colours[] = {
        {"#00ff7F", {0x00, 0xFF, 0x7F}},
        {"00FF7F", {0x00, 0xFF, 0x7F}},
        {"", kWhite},
        {"#", kWhite},
        {"##00ff7f", kWhite},
        {" 00ff7f", kWhite},
        {"00ff7", kWhite},
        {"00ff7f0", kWhite},
        {"+12345", {0x01, 0x23, 0x45}},
        {"#+12345", {0x01, 0x23, 0x45}},
        {"-12345", kWhite},
        {"#GG0000", kWhite},
        {"++1234", kWhite},
    };
    for (const auto& c : colours) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(
            device_ok("lighting = { color = \"" + std::string(c.text) + "\" }\n").lighting->color,
            c.colour);
    }

    // Brightness is capped at 100, so 101 and 255 are both stored as 100, while 0 and 42 pass
    // through unchanged.
    for (auto [written, stored] : {std::pair{100, 100}, {255, 100}, {101, 100}, {0, 0}, {42, 42}}) {
        EXPECT_EQ(device_ok("lighting = { brightness = " + std::to_string(written) + " }\n")
                      .lighting->brightness,
                  stored);
    }
}

TEST(LightingReader, Failures) {
    struct Case {
        const char* value;
        Kind kind;
        const char* expected;
    };
    // The cap on brightness applies only to values that fit in eight bits: 255 is lowered to 100,
    // but 300 is an error. A colour of the wrong type is refused too, unlike a string that cannot
    // be read as a colour.
    const Case cases[] = {
        {"{ brightness = 300 }", Kind::InvalidValue, "an unsigned 8-bit integer"},
        {"{ brightness = -1 }", Kind::InvalidValue, "an unsigned 8-bit integer"},
        {"{ color = 16711680 }", Kind::InvalidType, "a string"},
        {"{ enabled = \"yes\" }", Kind::InvalidType, "a boolean"},
        {"true", Kind::InvalidType, "the Lighting record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const ReaderError error = device_error("lighting = " + std::string(c.value) + "\n");
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.expected, c.expected);
    }
}

// Unlike the settings reader, which falls back to white, this function reports failure and returns
// the rejected text as its error. "#00ff7" is six characters long, so it is the "#" and not the
// length that makes it fail.
TEST(ParseHexColour, FailureKeepsTheText) {
    EXPECT_EQ(parse_hex_colour("00ff7F"), (Colour{0x00, 0xFF, 0x7F}));
    EXPECT_EQ(parse_hex_colour("GG0000").error(), "GG0000");
    // The request decoder strips the "#" itself; a second one is not a digit.
    EXPECT_FALSE(parse_hex_colour("#00ff7").has_value());
}

}  // namespace
}  // namespace velmora::core
