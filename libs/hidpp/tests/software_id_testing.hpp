#pragma once
// Software ids in tests. Every HID++ 2.0 request takes a fresh id from a rotation over 2..15,
// so tests never expect a fixed one: written reports are compared as text with the id shown
// as 'x' when it is one of the rotation's, and scripted devices answer with the id read back
// from the request. Header-only and standard C++ only, for every test binary and fuzz target.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hidpp::testing {

// Where the software id of a HID++ 2.0 report sits, as a report byte whose low nibble holds
// it: byte 3, or byte 4 in a HID++ 2.0 error report (0xFF). None for what carries no id:
// other report ids (PerKeyLighting's 0x12 keeps its fixed 0xA), HID++ 1.0 register traffic
// (sub-ids 0x80..0x83 and the 0x8F error report) and too short a report.
inline std::optional<std::size_t> software_id_byte(std::span<const std::uint8_t> report) {
    if (report.size() < 5 || (report[0] != 0x10 && report[0] != 0x11)) return std::nullopt;
    const std::uint8_t b2 = report[2];
    if ((b2 >= 0x80 && b2 <= 0x83) || b2 == 0x8F) return std::nullopt;
    return b2 == 0xFF ? 4 : 3;
}

inline std::optional<std::uint8_t> software_id_of(std::span<const std::uint8_t> report) {
    const auto at = software_id_byte(report);
    if (!at) return std::nullopt;
    return static_cast<std::uint8_t>(report[*at] & 0x0F);
}

inline bool is_request_software_id(std::uint8_t id) {
    return id >= 2 && id <= 15;
}

inline std::vector<std::uint8_t> bytes_of_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// A written request as lower-case hex without spaces, its software id shown as 'x'. An id of
// 0 or 1 (a notification's, the Linux kernel driver's) stays as it is, so that a comparison
// with an expected 'x' fails and shows it.
inline std::string request_text(std::span<const std::uint8_t> report) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : report) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    const auto at = software_id_byte(report);
    if (at && is_request_software_id(report[*at] & 0x0F)) out[2 * *at + 1] = 'x';
    return out;
}
// The same from a report given as hex (a simulator trace).
inline std::string request_text(std::string_view hex) {
    return request_text(bytes_of_hex(hex));
}

template <class Report>
std::vector<std::string> request_texts(const std::vector<Report>& reports) {
    std::vector<std::string> out;
    out.reserve(reports.size());
    for (const auto& r : reports) out.push_back(request_text(r));
    return out;
}

// An expected report written for comparison with request_text: spaces dropped, lower case,
// zero-padded to its report's length (7 bytes for 0x10, 20 for 0x11).
// "11 02 02 3x 00 C3 23" -> "11 02 02 3x 00 c3 23" and 13 zero bytes, without spaces.
inline std::string report_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::size_t length = out.starts_with("10") ? 14 : out.starts_with("11") ? 40 : 0;
    if (out.size() < length) out.resize(length, '0');
    return out;
}

// A scripted answer to `request`: the hex text with every 'x' replaced by the request's
// software id.
inline std::vector<std::uint8_t> answer_to(std::span<const std::uint8_t> request,
                                           std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto id = software_id_of(request);
    std::string filled(text);
    for (char& c : filled) {
        if (c == 'x' || c == 'X') c = kDigits[id.value_or(0)];
    }
    return bytes_of_hex(filled);
}

}  // namespace hidpp::testing
