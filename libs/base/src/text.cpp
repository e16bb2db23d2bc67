/*
 * Checks and escapes UTF-8 text and prints durations compactly. One strict decoder serves both
 * is_valid_utf8(), which stops at the first bad sequence, and transform(), which walks the whole
 * text, replaces bad parts and leaves each good code point to a callback. utf8_lossy(),
 * escape_control() and debug_quoted() are built on transform() with different callbacks.
 * duration_text() stands apart and picks the largest unit that gives a whole part of at least one.
 */
#include "velmora/base/text.hpp"

#include <fmt/format.h>

namespace velmora::base {
namespace {

// One step of a strict UTF-8 decoder. On success `length` bytes form the code point; on
// failure `length` is the maximal subpart that could have begun a valid sequence (at least
// one byte), so that lossy decoding replaces exactly that much with one U+FFFD.
struct Decoded {
    bool ok;
    std::size_t length;
    char32_t code_point;
};

// At least one byte must be available, since the lead is read without a check; both loops that
// call this stop at the end of the text.
Decoded decode_one(const unsigned char* p, std::size_t available) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return {true, 1, lead};

    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // valid range of the second byte
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {false, 1, 0};  // continuation byte, C0, C1 or F5..FF
    }

    for (std::size_t i = 1; i <= need; ++i) {
        // Input that ends early: for a final E2 82 the length is 2, so both bytes become one
        // U+FFFD.
        if (i >= available) return {false, i, 0};
        const unsigned char b = p[i];
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        // The offending byte is not counted, so decoding resumes at it: E2 41 gives one U+FFFD and
        // then the letter A.
        if (b < min || b > max) return {false, i, 0};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {true, need + 1, cp};
}

// Covers DEL and U+0080 to U+009F as well. The test needs decoded code points, because the bytes
// 80 to 9F also occur inside ordinary characters.
bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_control_escape(std::string& out, char32_t cp) {
    switch (cp) {
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(cp));
    }
}

// Walks `text` as lossy UTF-8, calling `on_cp` for each decoded code point and appending
// U+FFFD for each invalid subpart.
template <class F>
std::string transform(std::string_view text, F on_cp) {
    std::string out;
    // Only a first guess: an escape or a three-byte U+FFFD can make the result longer than the
    // input.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode_one(p + i, text.size() - i);
        if (d.ok)
            on_cp(out, d.code_point, text.substr(i, d.length));
        else
            out += kReplacement;
        // The length is at least 1 even on failure, so the loop moves on every time.
        i += d.length;
    }
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decode_one(p + i, bytes.size() - i);
        if (!d.ok) return false;
        i += d.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    return transform(bytes, [](std::string& out, char32_t, std::string_view raw) { out += raw; });
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A backslash is left alone, so a line feed and a literal backslash followed by n look the same
// afterwards; debug_quoted() keeps them apart.
std::string escape_control(std::string_view text) {
    return transform(text, [](std::string& out, char32_t cp, std::string_view raw) {
        if (is_control(cp))
            append_control_escape(out, cp);
        else
            out += raw;
    });
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    out += transform(text, [](std::string& o, char32_t cp, std::string_view raw) {
        if (cp == '"')
            o += "\\\"";
        else if (cp == '\\')
            o += "\\\\";
        else if (is_control(cp))
            append_control_escape(o, cp);
        else
            o += raw;
    });
    out += '"';
    return out;
}

namespace {
// Padding to the full number of digits restores leading zeros before trailing ones are cut:
// 1,050,000 ns has the fraction 50000, which becomes 050000 and then 05, giving 1.05ms. A zero
// fraction leaves out the point too.
std::string trimmed(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += unit;
    return out;
}
}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
    // Negative durations are shown as 0ns.
    const auto ns = d.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(d.count());
    // Nothing is rounded, so a value never spills into the next unit: 999,999 ns stays 999.999µs.
    if (ns >= 1'000'000'000) return trimmed(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return trimmed(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return trimmed(ns / 1'000, ns % 1'000, 3, "µs");
    return trimmed(ns, 0, 0, "ns");
}

}  // namespace velmora::base
