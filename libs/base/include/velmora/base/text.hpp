#pragma once
// UTF-8 and text helpers for device- and network-supplied strings.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::base {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);
// Control characters (C0, DEL, C1) as escapes ("\n", "\t", "\u{1b}"); everything else kept.
std::string escape_control(std::string_view text);
// A debug form of a string: quoted, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace velmora::base
