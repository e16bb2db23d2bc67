#pragma once
// Reprogrammable controls (ReprogControls5, 0x1B04) as control capture uses them: the
// device's control table and the per-control diversion.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "hidpp/features.hpp"

namespace velmora::hid {

inline constexpr hidpp::FeatureId kReprogControlsFeature = 0x1B04;

// Flags of a control table entry: the first capability byte low, the second high.
inline constexpr std::uint16_t kControlDivertable = 0x0020;
inline constexpr std::uint16_t kControlRawXy = 0x0100;

inline constexpr std::uint16_t kGestureButtonControl = 0x00C3;
// Controls that act as DPI buttons, in the order they are looked for.
inline constexpr std::uint16_t kDpiButtonControls[] = {0x00C4, 0x00ED, 0x00FD};

// One entry of a device's control table.
struct ControlInfo {
    std::uint16_t control_id = 0;
    std::uint16_t task_id = 0;
    std::uint16_t flags = 0;

    bool has(std::uint16_t flag) const { return (flags & flag) == flag; }
    bool operator==(const ControlInfo&) const = default;
};

// The table in device order: getCount, then getCidInfo for each index.
asio::awaitable<std::expected<std::vector<ControlInfo>, hidpp::Hidpp20Error>> read_control_table(
    const hidpp::ReprogControls5& controls);

// The first entry with this control id whose flags hold `required`.
std::optional<ControlInfo> find_control(std::span<const ControlInfo> table,
                                        std::uint16_t control_id, std::uint16_t required);

// setCidReporting for one control: divert and raw X/Y are set, every other setting (persist,
// force raw X/Y, analytics, raw wheel, remap) is left as it is. The reply is not inspected.
asio::awaitable<std::expected<void, hidpp::Hidpp20Error>> set_control_reporting(
    const hidpp::ReprogControls5& controls, std::uint16_t control_id, bool divert, bool raw_xy);

}  // namespace velmora::hid
