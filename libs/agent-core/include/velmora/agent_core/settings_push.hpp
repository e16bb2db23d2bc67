#pragma once
// Applying an inventory snapshot: the live devices with their routes and keys, which of them
// just arrived, and the push of their configured wheel mode, lighting, DPI and SmartShift.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "velmora/agent_core/binding_resolution.hpp"
#include "velmora/agent_core/orchestrator.hpp"
#include "velmora/hid/hires_wheel.hpp"
#include "velmora/hid/inventory/records.hpp"
#include "velmora/hid/write/lighting.hpp"

namespace velmora::agent_core {

// The snapshot's devices (slots with model information), sorted by match key, then model key.
std::vector<LiveDevice> build_live_devices(std::span<const hid::InventoryEntry> entries);

// True when a sorts before b.
bool compare_match_keys(const LiveDevice& a, const LiveDevice& b);

// Positions in `fresh` of the online, routed devices that arrived: all of them with `force` or
// an empty `previous`; else those unseen before or offline before.
std::vector<std::size_t> select_arrived_devices(std::span<const LiveDevice> fresh,
                                                std::span<const LiveDevice> previous, bool force);

// (resolution, inverted) for the wheel-mode write, each absent unless the device reports the
// capability; an inversion-capable device without settings gets false.
std::pair<std::optional<hid::WheelResolution>, std::optional<bool>> wheel_mode_fields(
    const LiveDevice& device, const DeviceSettings& devices);

// The lighting colour scaled by brightness percent.
hid::Rgb scaled_lighting_colour(const core::Lighting& lighting);

// Applies one snapshot: stores its entries (the inventory becomes Enumerated), rebuilds the
// live devices, pushes settings to the arrivals (and to devices the previous snapshot saw for
// the first time) without waiting for any write, and refreshes the shared state when the
// device list changed.
void apply_inventory_snapshot(Orchestrator& orchestrator,
                              std::span<const hid::InventoryEntry> entries);

}  // namespace velmora::agent_core
