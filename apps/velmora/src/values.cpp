/*
 * Checks the numeric argument texts and names the accepted values of the enumerated arguments.
 * Both numeric checks go through one decimal parser, instantiated for different integer types, and
 * add their own range rule on top. Rejections come back as the reason text, never as exceptions of
 * their own.
 */
#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "velmora/cli/cli.hpp"

namespace velmora::cli {
namespace {

constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kZero = "number would be zero for non-zero type";

// Decimal digits, read left to right: the first bad digit or the first overflow decides the
// reason, whichever comes first.
template <class T>
std::expected<T, std::string> accumulate_digits(std::string_view digits, bool negative) {
    T value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidDigit));
        const T digit = static_cast<T>(c - '0');
        if (negative) {
            // Mirrors the check below for negative values, which are built downwards so that the
            // minimum of T is reachable without first forming its positive counterpart, which T
            // cannot hold.
            if (value < (std::numeric_limits<T>::min() + digit) / 10)
                return std::unexpected(std::string(kTooSmall));
            value = static_cast<T>(value * 10 - digit);
        } else {
            // Tested before multiplying, so the value never leaves T. For uint8_t, "255" passes
            // its last digit since 25 is not above (255 - 5) / 10 = 25, while "256" fails since 25
            // is above 24.
            if (value > (std::numeric_limits<T>::max() - digit) / 10)
                return std::unexpected(std::string(kTooLarge));
            value = static_cast<T>(value * 10 + digit);
        }
    }
    return value;
}

// An optional "+" (and "-" when signed), then one or more decimal digits.
template <class T>
std::expected<T, std::string> parse_decimal(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string(kEmpty));
    if (text.size() == 1 && (text[0] == '+' || text[0] == '-'))
        return std::unexpected(std::string(kInvalidDigit));
    bool negative = false;
    if (text[0] == '+') {
        text.remove_prefix(1);
    } else if (text[0] == '-' && std::numeric_limits<T>::is_signed) {
        negative = true;
        text.remove_prefix(1);
    }
    return accumulate_digits<T>(text, negative);
}

}  // namespace

std::expected<std::uint8_t, std::string> parse_sensitivity(std::string_view text) {
    auto value = parse_decimal<std::uint8_t>(text);
    // "0", "+0" and "000" end here; "256" has already failed as too large.
    if (value && *value == 0) return std::unexpected(std::string(kZero));
    return value;
}

std::expected<std::uint16_t, std::string> parse_dpi_target(std::string_view text) {
    // Parsed wider than the result so that "70000" and "-5" are rejected with the allowed range in
    // the message. Only numbers beyond 64 bits get the parser's own overflow reason.
    const auto wide = parse_decimal<std::int64_t>(text);
    if (!wide) return std::unexpected(wide.error());
    if (*wide < 0 || *wide > 65535)
        return std::unexpected(fmt::format("{} is not in 0..=65535", *wide));
    return static_cast<std::uint16_t>(*wide);
}

PossibleValue lighting_method_possible_value(LightingMethod method) {
    switch (method) {
        case LightingMethod::Auto:
            return {"auto", "Prefer 0x8070 ColorLedEffects, fall back to 0x8080 per-key (default)"};
        case LightingMethod::Effects:
            return {"effects", "Force 0x8070 ColorLedEffects (the fixed-effect onboard override)"};
        case LightingMethod::PerKey:
            return {"perkey", "Force 0x8080 PerKeyLighting (the per-key stream)"};
    }
    // Reached only by a value outside the cases above; a new enumerator without a case would get
    // an empty name and help.
    return {};
}

PossibleValue wheel_resolution_possible_value(WheelResolution resolution) {
    switch (resolution) {
        case WheelResolution::Low:
            return {"low", "One report per physical ratchet step"};
        case WheelResolution::High:
            return {"high", "Fine-grained reports between ratchet steps"};
    }
    return {};
}

}  // namespace velmora::cli
