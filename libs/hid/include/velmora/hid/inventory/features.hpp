#pragma once
// The device feature probe: what a HID++ 2.0 device is and can do, read from its feature
// table, and the cache wrapper that decides per pass whether to probe, reuse the cached
// answer (with a fresh battery reading), or report only what the cache knows.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "hidpp/channel.hpp"
#include "hidpp/feature_values.hpp"
#include "hidpp/protocol.hpp"
#include "velmora/hid/inventory/cache.hpp"
#include "velmora/hid/records.hpp"

namespace velmora::hid {

struct FeatureTableProbe {
    FeatureProbe probe;
    bool has_battery = false;
    std::uint8_t battery_index = 0;
};

struct CachedFeatureProbe {
    FeatureProbe probe;
    ProbeCacheUpdate update;
};

// `scroll_inversion` is left false: it needs a HiResWheel call.
Capabilities capabilities_from_feature_ids(std::span<const hidpp::FeatureId> ids);

DeviceModelInfo model_info_from(const hidpp::DeviceInfo& info,
                                std::optional<std::string> serial_number);

// Told what a probe has read so far, after each of its steps.
using FeatureProbeSteps = std::function<void(const FeatureProbe&)>;

// Never fails: each failed step is logged at DEBUG and leaves its field absent.
asio::awaitable<FeatureTableProbe> probe_feature_table(std::shared_ptr<hidpp::HidppChannel> channel,
                                                       hidpp::DeviceIndex device_index,
                                                       FeatureProbeSteps steps = {});

// UnifiedBattery function 1 at the given feature index; absent on any failure.
asio::awaitable<std::optional<hidpp::BatteryState>> read_battery(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex device_index,
    hidpp::FeatureIndex battery_index);

// Never fails. `cached` is what the cache holds for `key` (none without a key).
asio::awaitable<CachedFeatureProbe> cached_feature_probe(
    std::optional<ProbeKey> key, std::shared_ptr<hidpp::HidppChannel> channel,
    std::optional<CachedProbe> cached, std::uint64_t generation, bool online,
    hidpp::DeviceIndex device_index, FeatureProbeSteps steps = {});

}  // namespace velmora::hid
