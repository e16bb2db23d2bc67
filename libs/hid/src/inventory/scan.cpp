/*
 * Runs one inventory pass over the HID++ interfaces and turns it into a snapshot. scan_inventory
 * lists the candidates, reuses or opens a channel for each, probes the open nodes together, and
 * then settles the results one by one against the scanner's ledger. Each probe goes either through
 * a receiver or straight to the device, and races against a time budget and the removal of its
 * interface. Channels, ledger and probe cache live in the scanner and carry over between passes. A
 * removed interface is forgotten at once, while a failing one stays in the ledger.
 */
#include <asio/experimental/awaitable_operators.hpp>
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

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "velmora_hid::inventory";
constexpr std::string_view kProbeTarget = "velmora_hid::inventory::probe";

// A battery is enough by itself. Without one, capabilities must be present and have at least one
// of the three flags set, so a table with all three false is not recognised.
bool recognised(const FeatureProbe& probe) {
    if (probe.battery) return true;
    return probe.capabilities && (probe.capabilities->buttons || probe.capabilities->pointer ||
                                  probe.capabilities->lighting);
}

// Presents a directly attached device in the same shape as a receiver with one paired device,
// placed at kDirectSlot.
InventoryEntry direct_entry(const HidNodeDescription& node, const FeatureProbe& probe) {
    PairedDevice device{
        kDirectSlot, node.name,     std::nullopt,     probe.kind.value_or(DeviceType::Unknown),
        true,        probe.battery, probe.model_info, probe.capabilities};
    return InventoryEntry{node.name, {node.vendor_id, node.product_id, std::nullopt, {device}}};
}

// Handles a node that is itself the device. The result comes from cached_feature_probe, and
// progress receives a usable entry along the way in case the caller gives up first.
asio::awaitable<NodeProbeOutcome> probe_direct(HidNodeDescription node,
                                               std::shared_ptr<hidpp::HidppChannel> channel,
                                               std::shared_ptr<const ProbeCache> cache,
                                               std::uint64_t generation,
                                               std::shared_ptr<ProbeProgress> progress) {
    auto key = std::optional<ProbeKey>(ProbeKey::node(node.id));
    // A device recognised before the budget ran out is kept with what it answered so far.
    FeatureProbeSteps steps = [node, progress](const FeatureProbe& so_far) {
        if (recognised(so_far)) progress->begin(direct_entry(node, so_far));
    };
    auto probed = co_await cached_feature_probe(key, channel, cache->get(key), generation, true,
                                                kDirectSlot, std::move(steps));
    NodeProbeOutcome outcome;
    // Taken before the recognition test, so a node that yields no entry still hands its update to
    // the cache.
    outcome.cache_updates.push_back(std::move(probed.update));
    const FeatureProbe& probe = probed.probe;
    if (recognised(probe)) {
        VLOG_DEBUG(kProbeTarget, "BT-direct / wired device recognised",
                   log::field("name", node.name));
        outcome.entry = direct_entry(node, probe);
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

// What became of one node's probe.
struct NodeResult {
    std::optional<NodeProbeOutcome> outcome;  // none when the budget ran out
    // Tells the two empty outcomes apart: with removed false the node timed out and counts as
    // failed, with removed true it is forgotten.
    bool removed = false;
};

// Picks the probe by receiver kind. A node that is no receiver, or whose event subscription yields
// nothing, is probed as a direct device; every kind other than Bolt takes the Unifying path.
asio::awaitable<NodeProbeOutcome> probe_node(OpenNode node, std::shared_ptr<const ProbeCache> cache,
                                             std::uint64_t generation, ScanOptions options,
                                             std::shared_ptr<ProbeProgress> progress) {
    const auto kind = hidpp::receiver_kind(*node.channel);
    if (kind) {
        if (auto events = hidpp::subscribe_receiver_events(node.channel)) {
            if (*kind == hidpp::ReceiverKind::Bolt) {
                co_return co_await probe_bolt_receiver(node.description, node.channel,
                                                       std::move(*events), cache, generation,
                                                       options.bolt, progress);
            }
            co_return co_await probe_unifying_receiver(node.description, node.channel,
                                                       std::move(*events), cache, generation,
                                                       options.unifying, progress);
        }
    }
    co_return co_await probe_direct(node.description, node.channel, cache, generation, progress);
}

// Completes once the channel's interface is reported gone; a reader that ends otherwise leaves
// the probe to its failing requests and the ledger.
asio::awaitable<void> until_gone(std::shared_ptr<hidpp::HidppChannel> channel) {
    co_await channel->wait_closed();
    // A closed channel alone does not prove removal. Returning here for any other reason would win
    // the race in probe_until_removed and mark the node as removed.
    if (interface_gone(*channel)) co_return;
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);  // until cancelled
}

// The probe of one node within its budget; it ends as soon as the interface is reported gone.
asio::awaitable<NodeResult> probe_until_removed(OpenNode node,
                                                std::shared_ptr<const ProbeCache> cache,
                                                std::uint64_t generation, ScanOptions options,
                                                std::shared_ptr<ProbeProgress> progress) {
    // The channel and the budget are copied out first, because node and options are moved into the
    // probe below.
    auto channel = node.channel;
    auto budget = options.node_budget;
    auto probe = detail::with_deadline(probe_node(std::move(node), std::move(cache), generation,
                                                  std::move(options), std::move(progress)),
                                       budget);
    // The operator cancels the side that loses. Index 0 means the probe ended, with an empty
    // optional if the budget ran out; index 1 means until_gone finished first.
    auto ended = co_await (std::move(probe) || until_gone(std::move(channel)));
    if (ended.index() == 1) co_return NodeResult{std::nullopt, true};
    co_return NodeResult{std::get<0>(std::move(ended)), false};
}

// An interface whose removal the access layer reported, or that it no longer knows, is
// forgotten at once, as one that is no longer listed: its devices are gone from the snapshot.
bool gone_at_open(const TransportError& error) {
    // Only these two kinds count as removal. Any other open error is treated as a failure and
    // keeps the node's ledger history.
    const auto kind = error.hid_error().kind();
    return kind == platform::HidError::Kind::NotConnected ||
           kind == platform::HidError::Kind::Disconnected;
}

// Clears both the channel and the ledger record, so the next pass starts with no failure count or
// last good entry. The probe cache is left alone.
void forget_node(InventoryScanner& scanner, NodeKey key) {
    scanner.channels.erase(key);
    scanner.ledger.forget(key);
}

}  // namespace

// A null access selects the platform's shared access layer. A given one is held by pointer and
// must outlive the scanner.
InventoryScanner::InventoryScanner(ScanOptions options, platform::HidAccess* access)
    : options_(std::move(options)), access_(access ? access : &platform::hid_access()) {}

// Returns an error only when enumeration fails, before channels or ledger are touched; trouble
// with a single node shows up in the snapshot's flags instead. The scanner is held by reference
// and changed across suspension points without a lock, so it must stay alive and passes on it must
// not overlap.
asio::awaitable<std::expected<InventorySnapshot, TransportError>> scan_inventory(
    InventoryScanner& scanner) {
    using Result = std::expected<InventorySnapshot, TransportError>;
    ++scanner.generation;
    const std::uint64_t generation = scanner.generation;
    const ScanOptions& options = scanner.options();

    auto candidates = co_await enumerate_candidates(scanner.access());
    if (!candidates) co_return Result(std::unexpected(std::move(candidates.error())));
    VLOG_DEBUG(kTarget, "HID++ candidate interfaces", log::field("count", candidates->size()));

    std::unordered_set<NodeKey> seen;
    std::vector<std::pair<NodeKey, OpenNode>> to_probe;
    std::vector<NodeKey> open_failures;
    bool removals = false;  // an interface went away during the pass
    for (const auto& candidate : *candidates) {
        const NodeKey key = candidate.id;
        // Recorded before any attempt to open, so a listed node that fails to open is not purged
        // below as vanished.
        seen.insert(key);
        if (auto it = scanner.channels.find(key); it != scanner.channels.end()) {
            if (interface_gone(*it->second.channel)) {
                // Still listed, but reported gone: whatever answers there now starts afresh.
                VLOG_DEBUG(kTarget, "HID++ interface removed — forgetting it",
                           log::field("name", candidate.name));
                forget_node(scanner, key);
            } else if (!it->second.channel->closed()) {
                to_probe.emplace_back(key, it->second);
                continue;
            } else {
                VLOG_WARN(kTarget, "HID++ channel closed — reopening it",
                          log::field("name", candidate.name));
                // Drops only the channel. The ledger record stays, so a failure to reopen
                // continues the node's history.
                scanner.channels.erase(it);
            }
        }
        // Three results are possible: an error, an open node, or success with nothing inside. The
        // last is neither probed nor counted as a failure.
        auto opened = co_await open_channel(candidate, options.channel);
        if (!opened && gone_at_open(opened.error())) {
            VLOG_DEBUG(kTarget, "HID++ interface removed — forgetting it",
                       log::field("name", candidate.name));
            forget_node(scanner, key);
            removals = true;
        } else if (!opened) {
            VLOG_WARN(kTarget, "failed to open HID++ channel — retrying next tick",
                      log::field("error", opened.error().debug()));
            open_failures.push_back(key);
        } else if (*opened) {
            // The scanner gets a copy first, since the next line moves the node away.
            scanner.channels.insert_or_assign(key, **opened);
            to_probe.emplace_back(key, std::move(**opened));
        }
    }

    for (auto it = scanner.channels.begin(); it != scanner.channels.end();) {
        if (seen.contains(it->first))
            ++it;
        else
            it = scanner.channels.erase(it);
    }
    // Keys are gathered first because forgetting a node changes the maps being walked. A key found
    // in both maps is listed twice.
    std::vector<NodeKey> vanished;
    for (const auto& [key, _] : scanner.ledger.last_good)
        if (!seen.contains(key)) vanished.push_back(key);
    for (const auto& [key, _] : scanner.ledger.failures)
        if (!seen.contains(key)) vanished.push_back(key);
    for (NodeKey key : vanished) scanner.ledger.forget(key);

    // The probes read a snapshot of the cache: an abandoned probe may outlive this pass.
    auto cache = std::make_shared<const ProbeCache>(scanner.probe_cache);
    std::vector<asio::awaitable<NodeResult>> work;
    std::vector<std::shared_ptr<ProbeProgress>> progress;
    work.reserve(to_probe.size());
    progress.reserve(to_probe.size());
    for (const auto& [key, node] : to_probe) {
        // Shared with the probe, so the partial result remains readable here after the probe has
        // been given up.
        progress.push_back(std::make_shared<ProbeProgress>());
        work.push_back(probe_until_removed(node, cache, generation, options, progress.back()));
    }
    auto results = co_await detail::join_all(std::move(work));

    InventorySnapshot snapshot;
    std::vector<ProbeCacheUpdate> updates;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Results, to_probe and progress are matched by index, so all three must keep the same
        // order.
        const auto& [key, node] = to_probe[i];
        // The second test catches an interface that went away after its own probe had ended, while
        // the pass was still waiting for slower nodes.
        if (results[i].removed || interface_gone(*node.channel)) {
            // Gone, not failing: no grace, no replay, nothing of what its probe saw.
            VLOG_DEBUG(kTarget, "HID++ interface removed — forgetting it",
                       log::field("name", node.description.name));
            forget_node(scanner, key);
            removals = true;
            continue;
        }
        NodeProbeOutcome outcome;
        if (results[i].outcome) {
            outcome = std::move(*results[i].outcome);
        } else {
            VLOG_WARN(kTarget, "device probe timed out — treating as a failed probe",
                      log::field("budget", base::duration_text(options.node_budget)));
            // What the probe finished still counts; the node stays a failed, incomplete probe.
            outcome = progress[i]->outcome();
        }
        // One incomplete or unhealthy node clears the flag for the whole snapshot, and later nodes
        // cannot set it again.
        snapshot.all_complete = snapshot.all_complete && outcome.complete;
        snapshot.all_healthy = snapshot.all_healthy && outcome.healthy;
        for (auto& u : outcome.cache_updates) updates.push_back(std::move(u));
        auto verdict =
            update_node_ledger(scanner.ledger, key, outcome.healthy, std::move(outcome.entry));
        if (verdict.entry) snapshot.entries.push_back(std::move(*verdict.entry));
        // With the channel erased, the next pass finds none for this key and opens a new one. The
        // ledger record is kept.
        if (verdict.keeps_failing && scanner.channels.erase(key) > 0) {
            VLOG_WARN(kTarget,
                      "node probe keeps failing — dropping its channel to reopen next tick");
        }
    }

    // These nodes have no probe result, so they enter the ledger as unhealthy with no entry. The
    // verdict may still supply one for the snapshot.
    for (NodeKey key : open_failures) {
        auto verdict = update_node_ledger(scanner.ledger, key, false, std::nullopt);
        if (verdict.entry) snapshot.entries.push_back(std::move(*verdict.entry));
    }
    if (!open_failures.empty()) snapshot.all_complete = snapshot.all_healthy = false;
    // The pass did not see what it set out to see; a present node's health is not in question.
    if (removals) snapshot.all_complete = false;

    // Committed once, after all results are settled. Updates from nodes removed during the pass
    // were skipped above and never reach the cache.
    scanner.probe_cache.commit(updates);
    co_return Result(std::move(snapshot));
}

}  // namespace velmora::hid
