#pragma once
// The records of the device inventory: what a pass returns, what each receiver or directly
// attached device contributes, and what the probe of one interface yields. Plain values,
// copied freely, equal field by field.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hidpp/feature_values.hpp"
#include "velmora/hid/inventory/cache.hpp"
#include "velmora/hid/records.hpp"

namespace velmora::hid {

// The registry entry id of a HID interface; names the interface across passes.
using NodeKey = std::uint64_t;

// The device index of a directly attached device (and the slot it is listed under).
inline constexpr std::uint8_t kDirectSlot = 0xFF;

struct PairedDevice {
    std::uint8_t slot = 0;  // also the HID++ device index; 0xFF for a direct device
    std::optional<std::string> name;
    std::optional<std::uint16_t> wpid;
    DeviceType kind = DeviceType::Unknown;
    bool online = false;
    std::optional<hidpp::BatteryState> battery;
    std::optional<DeviceModelInfo> model_info;
    std::optional<Capabilities> capabilities;

    bool operator==(const PairedDevice&) const = default;
};

struct ReceiverInfo {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> receiver_uid;
    std::vector<PairedDevice> devices;

    bool operator==(const ReceiverInfo&) const = default;
};

// One receiver or directly attached device.
struct InventoryEntry {
    std::string name;
    ReceiverInfo receiver;

    bool operator==(const InventoryEntry&) const = default;
};

struct InventorySnapshot {
    std::vector<InventoryEntry> entries;
    bool all_complete = true;
    bool all_healthy = true;

    bool operator==(const InventorySnapshot&) const = default;
};

struct NodeProbeOutcome {
    std::optional<InventoryEntry> entry;
    bool healthy = false;   // a false value counts as a failure in the node ledger
    bool complete = false;  // the probe saw everything it expected to see
    std::vector<ProbeCacheUpdate> cache_updates;
};

}  // namespace velmora::hid
