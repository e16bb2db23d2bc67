#pragma once
// Per-interface memory of consecutive probe failures and the last good entry, so that a
// device missing one probe does not vanish from the inventory and come back a pass later.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "velmora/hid/inventory/records.hpp"

namespace velmora::hid {

struct NodeLedger {
    std::unordered_map<NodeKey, InventoryEntry> last_good;
    std::unordered_map<NodeKey, std::uint8_t> failures;  // absent after a success

    // Drops everything known about a node (it vanished).
    void forget(NodeKey key) {
        last_good.erase(key);
        failures.erase(key);
    }
};

struct LedgerVerdict {
    std::optional<InventoryEntry> entry;  // what the snapshot shows for the node
    bool keeps_failing = false;           // failed at least twice in a row
};

// The last good entry is replayed while the failure count is below this.
inline constexpr std::uint8_t kLedgerReplayLimit = 4;
inline constexpr std::uint8_t kLedgerKeepsFailing = 2;

LedgerVerdict update_node_ledger(NodeLedger& ledger, NodeKey key, bool success,
                                 std::optional<InventoryEntry> live);

}  // namespace velmora::hid
