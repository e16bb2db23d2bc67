#pragma once
// UTF-8 and text helpers for device- and network-supplied strings.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::base {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart, as a lossy decoder does.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);
// Control characters (C0, DEL, C1) as escapes ("\n", "\t", "\r", "\0", "\u{1b}"); everything
// else kept. Invalid UTF-8 becomes U+FFFD, so the result is always valid UTF-8 without raw
// control bytes.
std::string escape_control(std::string_view text);
// A debug form of a string: quoted, with quotes, backslashes and control characters escaped
// ("a\"b" for a"b); invalid UTF-8 becomes U+FFFD.
std::string debug_quoted(std::string_view text);
// A duration in its debug form: the largest unit of s, ms, µs and ns that it fills, with the
// fraction and without trailing zeros ("6s", "63.502s", "250ms"). Negative counts as zero.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace velmora::base
