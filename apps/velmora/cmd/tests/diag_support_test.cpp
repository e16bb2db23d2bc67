// The value forms and read-back judgements of the write diagnostics.

#include "cmd/diag_support.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace velmora::cli {
namespace {

// Both ends are included when the steps land on `to`: 200, 50, 8000 gives (8000 - 200) / 50 + 1 =
// 157 values. The counter is wider than the elements, so adding the step close to 65535 cannot
// wrap and loop forever; a step of 0 would never end.
std::vector<std::uint16_t> span_of(std::uint16_t from, std::uint16_t step, std::uint16_t to) {
    std::vector<std::uint16_t> out;
    for (unsigned v = from; v <= to; v += step) out.push_back(static_cast<std::uint16_t>(v));
    return out;
}

// Twelve values are still written out and thirteen switch to the span form, so the cases sit on
// both sides of that limit. The span shows the first value, the last value, the smallest rise
// between neighbours and the count.
TEST(FormatDpiList, ShortListsInFullLongOnesAsTheirSpan) {
    std::vector<std::uint16_t> twelve = span_of(100, 100, 1200);
    std::vector<std::uint16_t> uneven = span_of(100, 100, 1200);
    uneven.push_back(1225);  // the smallest step wins
    // `uneven` rises by 100 eleven times and then by 1225 - 1200 = 25, hence its step of 25.
    const std::pair<std::vector<std::uint16_t>, std::string> cases[] = {
        {{}, ""},
        {{800}, "800"},
        {{400, 800, 1200, 1600}, "400, 800, 1200, 1600"},
        {twelve, "100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200"},
        {span_of(100, 100, 1300), "100..1300 (step \u2248 100, 13 values)"},
        {uneven, "100..1225 (step \u2248 25, 13 values)"},
        {span_of(200, 50, 8000), "200..8000 (step \u2248 50, 157 values)"},
        // No rising neighbours at all: the step reads 1.
        {std::vector<std::uint16_t>(13, 800), "800..800 (step \u2248 1, 13 values)"},
    };
    for (const auto& [values, text] : cases) EXPECT_EQ(format_dpi_list(values), text);
}

// With 1200 requested and 800 in force before the write, 1250 is a note or an error depending only
// on the list. 800 is an error although it is listed, because the value from before the write
// means that nothing changed.
TEST(JudgeDpiReadBack, TakenSnappedUnchangedOrOffTheList) {
    const std::vector<std::uint16_t> listed{800, 1200, 1250};
    const std::vector<std::uint16_t> unlisted{800, 1200};
    struct Case {
        std::uint16_t read_back;
        const std::vector<std::uint16_t>* values;
        // Three outcomes: an empty optional when the value was taken exactly, a text to print when
        // the device snapped to another listed value, and an error when the write failed.
        base::Result<std::optional<std::string>> judged;
    };
    const Case cases[] = {
        {1200, &listed, std::optional<std::string>{}},
        {1250, &listed, std::optional<std::string>{"  note: device snapped 1200 \u2192 1250\n"}},
        {800, &listed,
         std::unexpected(
             base::Error("DPI write failed: requested 1200, device still reports 800"))},
        {1250, &unlisted,
         std::unexpected(base::Error("DPI write failed: requested 1200, device reports 1250 which "
                                     "is not in its supported list"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read_back);
        const auto judged = judge_dpi_read_back(1200, 800, c.read_back, *c.values);
        // Must be an ASSERT: the branches below read the value or the error of both results, which
        // is valid only if both hold the same alternative.
        ASSERT_EQ(judged.has_value(), c.judged.has_value());
        if (judged) {
            EXPECT_EQ(*judged, *c.judged);
        } else {
            EXPECT_EQ(judged.error().message(), c.judged.error().message());
            EXPECT_TRUE(judged.error().causes().empty());
        }
    }
}

// The last case differs in both threshold (16 for 30) and mode (Free for Ratchet) and must report
// the threshold, which fixes the order of the two checks.
TEST(CheckSmartShiftSensitivity, ThresholdFirstThenMode) {
    using hid::SmartShiftMode;
    struct Case {
        hid::SmartShiftSettings after;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {{SmartShiftMode::Ratchet, 30, 50}, nullptr},
        {{SmartShiftMode::Ratchet, 32, 50},
         "SmartShift sensitivity write not applied: requested 30, device reports 32"},
        {{SmartShiftMode::Free, 30, 50},
         "SmartShift mode changed unexpectedly: was Ratchet, now Free"},
        {{SmartShiftMode::Free, 16, 0},
         "SmartShift sensitivity write not applied: requested 30, device reports 16"},
    };
    for (const auto& c : cases) {
        // 30 is the requested threshold and Ratchet the mode before the write, which has to
        // survive it.
        const auto checked = check_smartshift_sensitivity(30, SmartShiftMode::Ratchet, c.after);
        if (!c.error) {
            EXPECT_TRUE(checked);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), c.error);
    }
}

// Between them the two cases use two different values for each field, so a swapped or constant
// word shows up. The line brings its own indentation and newline.
TEST(WheelModeLine, WordsForEveryField) {
    using hid::WheelResolution;
    using hid::WheelTarget;
    const std::pair<hid::ScrollWheelMode, const char*> cases[] = {
        {{WheelResolution::Low, false, WheelTarget::Native},
         "  current: resolution=low inversion=normal reporting=native\n"},
        {{WheelResolution::High, true, WheelTarget::Diverted},
         "  current: resolution=high inversion=inverted reporting=diverted\n"},
    };
    for (const auto& [mode, line] : cases) EXPECT_EQ(wheel_mode_line("current", mode), line);
}

TEST(ParseRgb, SixHexDigitsAfterAnyLeadingHashes) {
    // Any number of leading hashes is dropped and letter case is ignored, so all five texts give
    // the same colour.
    for (const char* text : {"ff8000", "#ff8000", "##FF8000", "FF8000", "#Ff8000"})
        EXPECT_EQ(parse_rgb(text), (hid::Rgb{0xff, 0x80, 0x00})) << text;
    EXPECT_EQ(parse_rgb("000000"), (hid::Rgb{0, 0, 0}));
    EXPECT_EQ(parse_rgb("a1B2c3"), (hid::Rgb{0xa1, 0xb2, 0xc3}));

    // The second text is what the error must hold: the input after its leading hashes are gone, so
    // "###" leaves nothing. "+12345" and "0xff80" have the right length but must not pass as a
    // signed or prefixed number, and a hash further in is not removed.
    const std::pair<const char*, const char*> bad[] = {
        {"#fff", "fff"},
        {"+12345", "+12345"},
        {"ff80001", "ff80001"},
        {"", ""},
        {"###", ""},
        {"ff 800", "ff 800"},
        {"0xff80", "0xff80"},
        {"ff#800", "ff#800"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9"},  // six bytes, not six digits
    };
    for (const auto& [text, rest] : bad) {
        SCOPED_TRACE(text);
        const auto parsed = parse_rgb(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), RgbParseError{rest});
    }
    // The message shows the remaining text without quotes and tells the user to leave out the
    // hash.
    EXPECT_EQ(RgbParseError{"fff"}.display(),
              "invalid RGB color fff: expected 6 hex digits (\"RRGGBB\", no '#')");
    // Control characters of the rejected text are not printed raw.
    EXPECT_EQ(RgbParseError{"\x1b[2J"}.display().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace velmora::cli
