/*
 * Builds byte vectors from hex text, from two joined vectors or from plain characters.
 */
#pragma once
// Byte strings for golden tests: "FB 20 03" and the like.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ipc::test {

// Digits pair up whatever stands between them; other characters are skipped, and a last unpaired
// digit is dropped.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            // For "20", high is 2 and v is 0, which gives 2 * 16 + 0 = 32.
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a,
                                     const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::vector<std::uint8_t> text(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace velmora::ipc::test
