#pragma once
// The pure parts of the write diagnostics (dpi, smartshift, wheel, lighting): how values are
// shown, how a read-back is judged, and how the colour text is read.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "velmora/base/error.hpp"
#include "velmora/hid/hires_wheel.hpp"
#include "velmora/hid/write/lighting.hpp"
#include "velmora/hid/write/smartshift.hpp"

namespace velmora::cli {

// Each line goes out as soon as its step is done.
inline void emit(std::ostream& out, std::string_view text) {
    out << text << std::flush;
}

// A short list in full ("400, 800, 1600"); thirteen values or more as their span, smallest
// step and count ("200..8000 (step ≈ 50, 157 values)").
std::string format_dpi_list(std::span<const std::uint16_t> values);

// The DPI read back after writing `target` over `start`: the note to print when the device
// snapped to another listed value (nothing when it took the target), or the failure.
base::Result<std::optional<std::string>> judge_dpi_read_back(std::uint16_t target,
                                                             std::uint16_t start,
                                                             std::uint16_t read_back,
                                                             std::span<const std::uint16_t> values);

// The SmartShift state after writing the threshold `requested`: it must hold that threshold
// and the mode seen before.
base::Result<void> check_smartshift_sensitivity(std::uint8_t requested, hid::SmartShiftMode before,
                                                const hid::SmartShiftSettings& after);

// Whether a failed write may still have changed the device: no answer, or an answer that did
// not confirm it. A device's error reply refuses the write, and the failures of resolving the
// route or the feature come before it.
bool may_have_changed(const hid::HidError& error);

// The error of a diagnostic whose restore of the starting value `start` ("DPI 1000") failed
// for `reason`: `error` extended by that failure and by the value the device was left at.
base::Error restore_failed(base::Error error, std::string_view start, std::string_view reason,
                           std::string_view left_at);

// "  {label}: resolution=high inversion=normal reporting=native\n"
std::string wheel_mode_line(std::string_view label, const hid::ScrollWheelMode& mode);

// A colour text that is not six hexadecimal digits once its leading '#' are gone.
struct RgbParseError {
    std::string input;  // the text after the removed '#' characters
    std::string display() const;
    bool operator==(const RgbParseError&) const = default;
};

// "ff8000", "#FF8000", "##ff8000"
std::expected<hid::Rgb, RgbParseError> parse_rgb(std::string_view text);

}  // namespace velmora::cli
