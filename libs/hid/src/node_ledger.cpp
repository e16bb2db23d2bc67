/*
 * Smooths over short probe failures by replaying a node's last good entry until its consecutive
 * failures reach kLedgerReplayLimit. Any success resets the count.
 */
#include "velmora/hid/node_ledger.hpp"

#include "velmora/base/log.hpp"

namespace velmora::hid {

namespace {
constexpr std::string_view kTarget = "velmora_hid::node_ledger";
}

LedgerVerdict update_node_ledger(NodeLedger& ledger, NodeKey key, bool success,
                                 std::optional<InventoryEntry> live) {
    if (success) {
        ledger.failures.erase(key);
        if (live) {
            ledger.last_good.insert_or_assign(key, *live);
            return {std::move(live), false};
        }
        // A healthy probe that found nothing is believed, so a later failure cannot bring the old
        // entry back.
        ledger.last_good.erase(key);
        return {std::nullopt, false};
    }

    auto& count = ledger.failures[key];
    // Stops at 255, since wrapping to 0 would start the replay period again.
    if (count < 255) ++count;
    const std::uint8_t n = count;
    const bool keeps_failing = n >= kLedgerKeepsFailing;

    if (n < kLedgerReplayLimit) {
        if (auto it = ledger.last_good.find(key); it != ledger.last_good.end()) {
            VLOG_DEBUG(kTarget, "node probe failed — replaying its last good inventory",
                       log::field("failures", n));
            return {it->second, keeps_failing};
        }
    }
    // The erase succeeds only once, so the warning is not repeated on each further failure.
    if (ledger.last_good.erase(key) > 0) {
        VLOG_WARN(kTarget,
                  "node probe failures exhausted the replay grace — surfacing the live result",
                  log::field("failures", n));
    }
    return {std::move(live), keeps_failing};
}

}  // namespace velmora::hid
