/*
 * Checks text helpers that make arbitrary bytes fit to print: a UTF-8 validity test, a lossy
 * decoder, two escaping forms, and a formatter for durations. Each test is a table of inputs with
 * exact expected outputs, and the tables record the finer rules, such as how many replacement
 * characters a broken sequence yields.
 */
#include "velmora/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::base {
namespace {

// The UTF-8 encoding of U+FFFD, the replacement character.
constexpr const char* kFffd = "\xEF\xBF\xBD";

std::string rep(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kFffd;
    return s;
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
};

TEST(Text, Utf8ValidityAndLossyDecoding) {
    // One replacement covers the longest run that could still begin a valid sequence. E2 82 cut
    // short gives one, but E0 80 80 gives three, because 80 cannot follow E0. F1 80 80, E1 80 and
    // C0 are three such runs, hence three replacements.
    const std::vector<Utf8Case> cases = {
        {"empty", "", true, ""},
        {"ascii", "abc", true, "abc"},
        {"two, three, four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"NUL is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"lone continuation", "a\x80z", false, "a" + rep(1) + "z"},
        {"overlong two-byte NUL", "\xC0\x80", false, rep(2)},
        {"overlong three-byte", "\xE0\x80\x80", false, rep(3)},
        {"overlong four-byte", "\xF0\x80\x80\x80", false, rep(4)},
        {"surrogate", "\xED\xA0\x80", false, rep(3)},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, rep(4)},
        {"F5 lead", "\xF5\x80", false, rep(2)},
        {"FF byte", "\xFF", false, rep(1)},
        {"truncated three-byte at end", "x\xE2\x82", false, "x" + rep(1)},
        {"truncated four-byte then ascii", "\xF0\x9F\x98z", false, rep(1) + "z"},
        {"maximal subparts", "\xF1\x80\x80\xE1\x80\xC0", false, rep(3)},
        {"broken then valid", "\xE2\x82\xC3\xA9", false, rep(1) + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
        // The same bytes go through the span overload, which must agree with the string one.
        const std::vector<std::uint8_t> raw(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(utf8_lossy(std::span<const std::uint8_t>(raw)), c.lossy);
    }
}

struct EscapeCase {
    std::string text;
    std::string escaped;
    std::string quoted;
};

TEST(Text, ControlEscapesAndDebugForm) {
    // Both forms escape control characters, including those encoded as C2 80 to C2 9F, while C2 A0
    // passes unchanged. Only the quoted form also escapes quotes and backslashes. Strings with an
    // embedded NUL need an explicit length, or they would end at it.
    const std::vector<EscapeCase> cases = {
        {"MX Master 3S", "MX Master 3S", "\"MX Master 3S\""},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd", "\"a\\nb\\tc\\rd\""},
        {std::string("x\0y", 3), "x\\0y", "\"x\\0y\""},
        {"\x1b[31mred", "\\u{1b}[31mred", "\"\\u{1b}[31mred\""},
        {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"C1 \xC2\x80\xC2\x9B\xC2\x9F", "C1 \\u{80}\\u{9b}\\u{9f}", "\"C1 \\u{80}\\u{9b}\\u{9f}\""},
        {"\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\""},
        {"say \"hi\" \\o/", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        // A raw 0x9B would be an 8-bit CSI on some terminals.
        {"bad\x9B[2J", std::string("bad") + kFffd + "[2J", std::string("\"bad") + kFffd + "[2J\""},
        {"", "", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escape_control(c.text), c.escaped);
        EXPECT_EQ(debug_quoted(c.text), c.quoted);
    }
}

}  // namespace
}  // namespace velmora::base

namespace velmora::base {
namespace {

TEST(DurationText, LargestFilledUnitWithItsFraction) {
    using namespace std::chrono_literals;
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // The unit is the largest one that the duration fills, with seconds at the top: 62s stays in
    // seconds, and 1500us fills one millisecond and becomes 1.5ms. Trailing zeros of the fraction
    // are dropped, and a negative duration reads as 0ns.
    for (const Case& c : {Case{6s, "6s"}, Case{63502ms, "63.502s"}, Case{62s + 1ns, "62.000000001s"},
                          Case{250ms, "250ms"}, Case{1500us, "1.5ms"}, Case{7ns, "7ns"},
                          Case{0ns, "0ns"}, Case{-5s, "0ns"}})
        EXPECT_EQ(duration_text(c.d), c.text);
}

}  // namespace
}  // namespace velmora::base
