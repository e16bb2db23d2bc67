#pragma once
// One device write as its worker sees it: what the request handed over, and the run that
// builds the worker's runtime, carries the write out under its deadline and logs the outcome.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/agent_core/write_jobs.hpp"

namespace velmora::agent_core::detail {

inline constexpr std::string_view kHardwareTarget = "velmora_agent_core::hardware";

// What one write needs, owned by its worker. `snapshot` (present when the route is the
// current target) keeps the target's channel open while the order lives.
struct DpiWrite {
    std::uint32_t dpi = 0;
};
struct SmartShiftWrite {
    hid::SmartShiftSettings settings;
};
struct SmartShiftToggle {};
struct WheelModeWrite {
    std::optional<hid::WheelResolution> resolution;
    std::optional<bool> inverted;
};
struct LightingWrite {
    hid::Rgb colour;
};
using Payload =
    std::variant<DpiWrite, SmartShiftWrite, SmartShiftToggle, WheelModeWrite, LightingWrite>;

struct WorkOrder {
    hid::DeviceRoute route;
    std::optional<hid::CaptureTarget> snapshot;
    Payload payload;
    // Set by the worker when the write starts: its deadline counts from here, so time spent
    // waiting behind another write to the device costs it nothing.
    std::chrono::steady_clock::time_point started{};
    bool reused() const { return snapshot.has_value(); }
    std::uint8_t index() const { return route.device_index(); }
};

// The setting a write changes (the SmartShift write and toggle change one).
enum class Setting { Dpi, SmartShift, WheelMode, Lighting };
Setting setting_of(const Payload& payload);

// "DPI write", "SmartShift toggle", ...: the member's name in its warnings.
std::string_view member_name(const Payload& payload);

// The debug forms of the wheel-mode inputs: "None", "Some(High)", "Some(true)".
std::string optional_text(std::optional<hid::WheelResolution> value);
std::string optional_text(std::optional<bool> value);

// The clock deadlines are counted on.
std::chrono::steady_clock::time_point now(const WriteJobOptions& options);

// One write, start to end, on the worker's thread; exactly one outcome is logged. The order's
// `started` must be set.
void run_order(const WriteJobOptions& options, const WorkOrder& order);

}  // namespace velmora::agent_core::detail
