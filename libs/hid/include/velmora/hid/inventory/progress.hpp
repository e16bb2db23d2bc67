#pragma once
// What a node's probe has finished so far. The scan hands one to every probe; when the node's
// budget runs out first, it keeps this instead of nothing: a slow device still shows what it
// answered, and the outcome counts as a failed, incomplete probe.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "velmora/hid/inventory/cache.hpp"
#include "velmora/hid/inventory/records.hpp"

namespace velmora::hid {

class ProbeProgress {
  public:
    // The node's entry as far as it is known: a receiver's identity without its devices yet,
    // or a direct device. Replaces what an earlier call gave.
    void begin(InventoryEntry entry);
    // A slot that is known but not probed to the end, with what is known of it so far (its
    // link state as the receiver reports it). It replaces an earlier record of the slot.
    void pending(PairedDevice device, ProbeCacheUpdate update);
    // A slot whose probe finished.
    void finished(PairedDevice device, ProbeCacheUpdate update);

    // The entry with every recorded slot in slot order; never healthy or complete. No entry
    // before begin().
    NodeProbeOutcome outcome() const;

  private:
    struct Slot {
        PairedDevice device;
        ProbeCacheUpdate update;
    };
    mutable std::mutex mutex_;  // an abandoned probe may still report while the scan reads
    std::optional<InventoryEntry> entry_;
    std::map<std::uint8_t, Slot> slots_;
};

}  // namespace velmora::hid
