/*
 * Runs one inventory pass over the HID++ nodes: enumerate, reuse or open channels, drop state for
 * nodes that are gone, probe the open nodes together under a deadline, then fold the results into
 * a snapshot. The scanner carries open channels, the failure ledger and the probe cache from pass
 * to pass. Probes don't write to the scanner; they return outcomes, and the cache is committed
 * once at the end.
 */
#include <unordered_set>
#include <vector>

#include "async_util.hpp"
#include "hidpp/receiver.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/text.hpp"
#include "velmora/hid/inventory.hpp"
#include "velmora/hid/inventory/features.hpp"

namespace velmora::hid {

namespace {

constexpr std::string_view kTarget = "velmora_hid::inventory";
constexpr std::string_view kProbeTarget = "velmora_hid::inventory::probe";

// A battery is enough by itself; otherwise the capabilities must be present and name buttons,
// pointer or lighting. Model info alone does not count, so a node that only identifies itself is
// not listed as a device.
bool recognised(const FeatureProbe& probe) {
    if (probe.battery) return true;
    return probe.capabilities && (probe.capabilities->buttons || probe.capabilities->pointer ||
                                  probe.capabilities->lighting);
}

asio::awaitable<NodeProbeOutcome> probe_direct(HidNodeDescription node,
                                               std::shared_ptr<hidpp::HidppChannel> channel,
                                               std::shared_ptr<const ProbeCache> cache,
                                               std::uint64_t generation) {
    auto key = std::optional<ProbeKey>(ProbeKey::node(node.id));
    // The cache is const here, so whatever this probe learns travels back as an update in the
    // outcome, whether or not the node is recognised.
    auto probed =
        co_await cached_feature_probe(key, channel, cache->get(key), generation, true, kDirectSlot);
    NodeProbeOutcome outcome;
    outcome.cache_updates.push_back(std::move(probed.update));
    const FeatureProbe& probe = probed.probe;
    if (recognised(probe)) {
        VLOG_DEBUG(kProbeTarget, "BT-direct / wired device recognised",
                   log::field("name", node.name));
        PairedDevice device{
            kDirectSlot, node.name,     std::nullopt,     probe.kind.value_or(DeviceType::Unknown),
            true,        probe.battery, probe.model_info, probe.capabilities};
        outcome.entry =
            InventoryEntry{node.name, {node.vendor_id, node.product_id, std::nullopt, {device}}};
        outcome.healthy = outcome.complete = true;
    } else {
        VLOG_DEBUG(kProbeTarget,
                   "slot 0xff exposes no battery or config feature — likely a receiver secondary "
                   "interface; skipping",
                   log::hex4_field("vid", node.vendor_id), log::hex4_field("pid", node.product_id),
                   log::field("has_model", probe.model_info.has_value()));
        // A table that answered is a clean skip; one that did not is a failure.
        outcome.healthy = outcome.complete = probe.capabilities.has_value();
    }
    co_return outcome;
}

// Everything is taken by value so that the coroutine frame owns it: the probe may still be running
// after the caller has given up on it.
asio::awaitable<NodeProbeOutcome> probe_node(OpenNode node, std::shared_ptr<const ProbeCache> cache,
                                             std::uint64_t generation, ScanOptions options) {
    const auto kind = hidpp::receiver_kind(*node.channel);
    if (kind) {
        // If the subscription fails, control drops out of both ifs and the node is probed as a
        // direct device.
        if (auto events = hidpp::subscribe_receiver_events(node.channel)) {
            if (*kind == hidpp::ReceiverKind::Bolt) {
                co_return co_await probe_bolt_receiver(node.description, node.channel,
                                                       std::move(*events), cache, generation,
                                                       options.bolt);
            }
            co_return co_await probe_unifying_receiver(node.description, node.channel,
                                                       std::move(*events), cache, generation,
                                                       options.unifying);
        }
    }
    co_return co_await probe_direct(node.description, node.channel, cache, generation);
}

}  // namespace

// A null access selects the platform's default one.
InventoryScanner::InventoryScanner(ScanOptions options, platform::HidAccess* access)
    : options_(std::move(options)), access_(access ? access : &platform::hid_access()) {}

// The scanner is held by reference and changed between suspension points, so it must outlive the
// scan, and two scans of the same scanner must not overlap.
asio::awaitable<std::expected<InventorySnapshot, TransportError>> scan_inventory(
    InventoryScanner& scanner) {
    using Result = std::expected<InventorySnapshot, TransportError>;
    // Advanced once per pass, before any probe starts, so all probes of the pass carry the same
    // number.
    ++scanner.generation;
    const std::uint64_t generation = scanner.generation;
    const ScanOptions& options = scanner.options();

    auto candidates = co_await enumerate_candidates(scanner.access());
    // Leaves before channels, ledger or cache are touched: a failed enumeration must not look like
    // every node vanishing.
    if (!candidates) co_return Result(std::unexpected(std::move(candidates.error())));
    VLOG_DEBUG(kTarget, "HID++ candidate interfaces", log::field("count", candidates->size()));

    std::unordered_set<NodeKey> seen;
    std::vector<std::pair<NodeKey, OpenNode>> to_probe;
    std::vector<NodeKey> open_failures;
    for (const auto& candidate : *candidates) {
        const NodeKey key = candidate.id;
        // Recorded before the open is tried, so a node that is present but fails to open keeps its
        // ledger history.
        seen.insert(key);
        // A channel kept from an earlier pass is used again instead of opening the node a second
        // time.
        if (auto it = scanner.channels.find(key); it != scanner.channels.end()) {
            to_probe.emplace_back(key, it->second);
            continue;
        }
        auto opened = co_await open_channel(candidate, options.channel);
        if (!opened) {
            VLOG_WARN(kTarget, "failed to open HID++ channel — retrying next tick",
                      log::field("error", opened.error().debug()));
            // Kept apart from to_probe: there is no channel to probe, but the failure still has to
            // reach the ledger below.
            open_failures.push_back(key);
        } else if (*opened) {
            // The map takes its copy before the node is moved into to_probe; the other order would
            // store a moved-from node. A candidate that opens without error but yields no channel
            // goes into neither list.
            scanner.channels.insert_or_assign(key, **opened);
            to_probe.emplace_back(key, std::move(**opened));
        }
    }

    // erase() returns the next iterator, which is why the loop header has no increment.
    for (auto it = scanner.channels.begin(); it != scanner.channels.end();) {
        if (seen.contains(it->first))
            ++it;
        else
            it = scanner.channels.erase(it);
    }
    // Keys are collected first and forgotten afterwards, so neither ledger map changes while it is
    // being walked. Both maps are searched because a node that never succeeded appears only in
    // failures.
    std::vector<NodeKey> vanished;
    for (const auto& [key, _] : scanner.ledger.last_good)
        if (!seen.contains(key)) vanished.push_back(key);
    for (const auto& [key, _] : scanner.ledger.failures)
        if (!seen.contains(key)) vanished.push_back(key);
    for (NodeKey key : vanished) scanner.ledger.forget(key);

    // The probes read a snapshot of the cache: an abandoned probe may outlive this pass.
    auto cache = std::make_shared<const ProbeCache>(scanner.probe_cache);
    std::vector<asio::awaitable<std::optional<NodeProbeOutcome>>> work;
    work.reserve(to_probe.size());
    for (const auto& [key, node] : to_probe) {
        // The deadline applies to each node separately, so one silent device costs its own result
        // and not those of the others.
        work.push_back(detail::with_deadline(probe_node(node, cache, generation, options),
                                             options.node_budget));
    }
    auto outcomes = co_await detail::join_all(std::move(work));

    InventorySnapshot snapshot;
    std::vector<ProbeCacheUpdate> updates;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // Outcomes are matched to nodes by index, so join_all has to keep the order of work, and
        // to_probe must not be changed in between.
        const NodeKey key = to_probe[i].first;
        // Stays at its defaults when the deadline passed, so a timeout takes the same route
        // through the ledger as any other result.
        NodeProbeOutcome outcome;
        if (outcomes[i]) {
            outcome = std::move(*outcomes[i]);
        } else {
            VLOG_WARN(kTarget, "device probe timed out — treating as a failed probe",
                      log::field("budget", base::duration_text(options.node_budget)));
        }
        // One incomplete or unhealthy node clears the flag for the whole snapshot.
        snapshot.all_complete = snapshot.all_complete && outcome.complete;
        snapshot.all_healthy = snapshot.all_healthy && outcome.healthy;
        for (auto& u : outcome.cache_updates) updates.push_back(std::move(u));
        // The ledger decides what is shown: after a failure it may hand back the node's last good
        // entry in place of the live one.
        auto verdict =
            update_node_ledger(scanner.ledger, key, outcome.healthy, std::move(outcome.entry));
        if (verdict.entry) snapshot.entries.push_back(std::move(*verdict.entry));
        // Erasing the channel makes the next pass open the node afresh. The count check limits the
        // warning to nodes whose channel was still held.
        if (verdict.keeps_failing && scanner.channels.erase(key) > 0) {
            VLOG_WARN(kTarget,
                      "node probe keeps failing — dropping its channel to reopen next tick");
        }
    }

    // Failed opens count like failed probes, so a known device can still be replayed from its last
    // good entry. keeps_failing is not needed here, as no channel was stored for these nodes.
    for (NodeKey key : open_failures) {
        auto verdict = update_node_ledger(scanner.ledger, key, false, std::nullopt);
        if (verdict.entry) snapshot.entries.push_back(std::move(*verdict.entry));
    }
    if (!open_failures.empty()) snapshot.all_complete = snapshot.all_healthy = false;

    // Done after the loop, so updates from all nodes, including unhealthy ones, land in one
    // commit.
    scanner.probe_cache.commit(updates);
    co_return Result(std::move(snapshot));
}

}  // namespace velmora::hid
