/*
 * Collects, under one mutex, what a node's probe has found so far, so that outcome can rebuild a
 * partial result while the probe may still be writing.
 */
#include "velmora/hid/inventory/progress.hpp"

namespace velmora::hid {

void ProbeProgress::begin(InventoryEntry entry) {
    std::lock_guard lock(mutex_);
    entry_ = std::move(entry);
}

void ProbeProgress::pending(PairedDevice device, ProbeCacheUpdate update) {
    std::lock_guard lock(mutex_);
    // Read before device is moved from. A later report for the same slot replaces the earlier one.
    const std::uint8_t slot = device.slot;
    slots_.insert_or_assign(slot, Slot{std::move(device), std::move(update)});
}

void ProbeProgress::finished(PairedDevice device, ProbeCacheUpdate update) {
    std::lock_guard lock(mutex_);
    const std::uint8_t slot = device.slot;
    slots_.insert_or_assign(slot, Slot{std::move(device), std::move(update)});
}

NodeProbeOutcome ProbeProgress::outcome() const {
    std::lock_guard lock(mutex_);
    NodeProbeOutcome out;
    // Without an entry from begin, recorded slots and their cache updates are left out.
    if (!entry_) return out;
    out.entry = entry_;
    for (const auto& [_, s] : slots_) {
        out.entry->receiver.devices.push_back(s.device);
        out.cache_updates.push_back(s.update);
    }
    return out;
}

}  // namespace velmora::hid
