/*
 * Converts setting values from their written form. parse_hex_colour reads six characters into
 * three bytes, and fold_legacy_bindings merges the two older binding tables into the current one,
 * whose entries take precedence.
 */
#include "velmora/core/settings.hpp"

namespace velmora::core {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// On failure the error holds the input text itself. "FF8000" gives 255, 128 and 0, and "+12345" is
// read as 0x012345, giving 1, 35 and 69.
std::expected<Colour, std::string> parse_hex_colour(std::string_view text) {
    const auto fail = [&] { return std::unexpected(std::string(text)); };
    if (text.size() != 6) return fail();
    // A leading "+" is a sign of the number, leaving five digits.
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int digit = hex_digit(c);
        if (digit < 0) return fail();
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return Colour{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                  static_cast<std::uint8_t>(value)};
}

DeviceConfig fold_legacy_bindings(RawDeviceConfig raw) {
    auto& bindings = raw.bindings;
    // Legacy gestures apply only when the current table has no GestureButton entry; the two are
    // not merged direction by direction.
    if (!raw.gesture_bindings.empty() && !bindings.contains(BindableButton::GestureButton))
        bindings.emplace(BindableButton::GestureButton,
                         Binding::gestures(std::move(raw.gesture_bindings)));
    for (auto& [button, action] : raw.button_bindings) {
        if (button == BindableButton::GestureButton) continue;
        // try_emplace leaves an existing entry alone, so a current binding for the same button
        // wins.
        bindings.try_emplace(button, Binding::single(std::move(action)));
    }
    return DeviceConfig{
        .gesture_owner = raw.gesture_owner,
        .identity = std::move(raw.identity),
        .bindings = std::move(raw.bindings),
        .per_app_bindings = std::move(raw.per_app_bindings),
        .dpi_presets = std::move(raw.dpi_presets),
        .dpi = raw.dpi,
        .lighting = raw.lighting,
        .smartshift = raw.smartshift,
        .invert_scroll = raw.invert_scroll,
        .scroll_resolution = raw.scroll_resolution,
    };
}

}  // namespace velmora::core
