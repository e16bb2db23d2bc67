#pragma once
// One pass of the device inventory over the maker's HID++ interfaces. The scanner keeps what
// makes passes cheap and stable: one channel per interface across passes, the node ledger
// and the probe cache. Passes on one scanner never overlap (the pass borrows it exclusively).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <unordered_map>

#include "hidpp/channel.hpp"
#include "velmora/hid/inventory/cache.hpp"
#include "velmora/hid/inventory/probe.hpp"
#include "velmora/hid/inventory/records.hpp"
#include "velmora/hid/node_ledger.hpp"
#include "velmora/hid/transport.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::hid {

struct ScanOptions {
    // Budget of one node's probe, from the start of the concurrent phase.
    std::chrono::steady_clock::duration node_budget = std::chrono::seconds(6);
    BoltProbeOptions bolt;
    UnifyingProbeOptions unifying;
    hidpp::ChannelOptions channel;
};

class InventoryScanner {
  public:
    // Uses the process-wide HID access unless another one is given (it must outlive the
    // scanner).
    explicit InventoryScanner(ScanOptions options = {}, platform::HidAccess* access = nullptr);

    ProbeCache probe_cache;
    std::unordered_map<NodeKey, OpenNode> channels;  // kept across passes
    NodeLedger ledger;
    std::uint64_t generation = 0;  // incremented at the start of every pass

    const ScanOptions& options() const { return options_; }
    platform::HidAccess& access() const { return *access_; }

  private:
    ScanOptions options_;
    platform::HidAccess* access_;
};

// The memory scan_inventory keeps between scans.
using ScanState = InventoryScanner;

// Run on a single-threaded executor (or a strand): the node probes are concurrent
// coroutines of this one task.
asio::awaitable<std::expected<InventorySnapshot, TransportError>> scan_inventory(
    InventoryScanner& scanner);

}  // namespace velmora::hid
