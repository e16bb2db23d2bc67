/*
 * Builds the device list of a Bolt or Unifying receiver. Both paths read the receiver's id and
 * pairing count, trigger arrival announcements, collect them for a time window, then probe the
 * devices found, each under its own time budget. Bolt walks every pairing slot and uses
 * announcements to refine what it reads, while Unifying knows only the devices that were
 * announced. The shared cache is only read here; changes travel back in
 * NodeProbeOutcome::cache_updates.
 */
#include "velmora/hid/inventory/probe.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "async_util.hpp"
#include "hidpp/registers.hpp"
#include "log_fields.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/text.hpp"
#include "velmora/hid/inventory/features.hpp"
#include "velmora/hid/inventory/registers.hpp"

namespace velmora::hid {

namespace {

constexpr std::string_view kTarget = "velmora_hid::inventory::probe";
constexpr std::array<std::uint8_t, 3> kNoParams{0, 0, 0};
// Goes to the same register that read_pairing_count reads; writing it is what asks the receiver to
// announce its devices.
constexpr std::array<std::uint8_t, 3> kTriggerArrival{0x02, 0x00, 0x00};

// One slot's finished device together with the cache change its probe produced, kept paired until
// the receiver function splits them into the outcome.
struct SlotResult {
    PairedDevice device;
    ProbeCacheUpdate update;
};

// An unreadable register gives an empty count, not zero. The callers depend on the difference,
// because without a count they cannot call the device list complete.
asio::awaitable<std::optional<std::uint8_t>> read_pairing_count(hidpp::HidppChannel& channel) {
    auto value =
        co_await hidpp::get_register(channel, kReceiverIndex, kRegConnectionState, kNoParams);
    std::optional<std::uint8_t> count;
    if (value) count = pairing_count_from(*value);
    VLOG_DEBUG(kTarget, "receiver reports pairing count",
               detail::optional_field("pairing_count", count));
    co_return count;
}

// Writes the arrival trigger and collects what the receiver announces until `window` after
// the write completed. The subscription is opened just before the trigger and closed at the
// end of the window, so earlier or later activity does not count. Nothing when the trigger
// failed.
asio::awaitable<std::optional<std::vector<hidpp::ReceiverNotification>>> trigger_and_drain(
    hidpp::HidppChannel& channel, const hidpp::ReceiverEvents& events,
    std::chrono::steady_clock::duration window) {
    auto stream = events.subscribe();
    auto written =
        co_await hidpp::set_register(channel, kReceiverIndex, kRegConnectionState, kTriggerArrival);
    if (!written) {
        VLOG_DEBUG(kTarget, "trigger_device_arrival failed; receiver may report no devices",
                   log::field("error", written.error().debug()));
        co_return std::nullopt;
    }
    // Every announcement of the window is queued on the stream; take them once it is over.
    co_await detail::sleep_for(window);
    stream.close();
    std::vector<hidpp::ReceiverNotification> out;
    while (auto item = stream.try_receive()) out.push_back(std::move(*item));
    co_return out;
}

// The device's own answer wins over the receiver's, unless it is missing or Unknown. A probe that
// says Unknown while the receiver reports a mouse therefore gives a mouse.
DeviceType choose_kind(const FeatureProbe& probe, DeviceType reported) {
    if (probe.kind && *probe.kind != DeviceType::Unknown) return *probe.kind;
    return reported;
}

PairedDevice device_from(std::uint8_t slot, std::optional<std::string> name,
                         std::optional<std::uint16_t> wpid, DeviceType kind, bool online,
                         const FeatureProbe& probe) {
    // Values are matched by position, so this order must follow the declaration order of
    // PairedDevice.
    return PairedDevice{slot,
                        std::move(name),
                        wpid,
                        kind,
                        online,
                        probe.battery,
                        probe.model_info,
                        probe.capabilities};
}

// --- Bolt ---

struct BoltArrival {
    // Taken from an arrival announcement; the pairing registers supply kind and online state as
    // well, but not this id.
    std::uint16_t wpid = 0;
    hidpp::DeviceKind kind = hidpp::DeviceKind::Unknown;
    bool online = false;
};

// What the receiver knows about one slot before the device itself is asked. It is passed on by
// value, so each probe coroutine owns its copy.
struct BoltSlot {
    std::uint8_t slot = 0;
    std::optional<std::string> name;
    // Empty when the device has no usable unit id. The probe then runs without a cache lookup and
    // stores nothing.
    std::optional<ProbeKey> key;
    std::optional<std::uint16_t> wpid;
    bool online = false;
    // The kind according to the receiver, used when the device's own answer is missing or Unknown.
    DeviceType reported = DeviceType::Unknown;
};

// Parameters are taken by value because the coroutine is created first and started later;
// references to the caller's loop variables or temporaries could dangle by then.
asio::awaitable<SlotResult> probe_bolt_slot(BoltSlot slot,
                                            std::shared_ptr<hidpp::HidppChannel> channel,
                                            std::optional<CachedProbe> cached,
                                            std::uint64_t generation,
                                            std::chrono::steady_clock::duration budget) {
    // The budget covers the whole probe, whichever route it takes. On expiry its partial results
    // are lost, and the cached description is used in their place.
    auto probed = co_await detail::with_deadline(
        cached_feature_probe(slot.key, channel, cached, generation, slot.online, slot.slot),
        budget);
    if (!probed) {
        VLOG_DEBUG(kTarget, "Bolt slot probe timed out; using cached data if available",
                   log::field("slot", slot.slot),
                   log::field("budget", base::duration_text(budget)));
        // Marking the key as seen keeps a slow but present device from ageing out of the cache.
        probed = CachedFeatureProbe{cached ? cached->probe : FeatureProbe{},
                                    ProbeCacheUpdate::seen_or_nothing(slot.key)};
    }
    const FeatureProbe& probe = probed->probe;
    const DeviceType kind = choose_kind(probe, slot.reported);
    // Logged only after a full probe, so a device answered from the cache does not repeat the
    // message every round. Both kinds must be known, because Unknown is no disagreement.
    if (std::holds_alternative<ProbeCacheUpdate::Probed>(probed->update.value) && probe.kind &&
        *probe.kind != DeviceType::Unknown && slot.reported != DeviceType::Unknown &&
        *probe.kind != slot.reported) {
        VLOG_DEBUG(kTarget, "device-kind sources disagree — trusting 0x0005",
                   log::field("slot", slot.slot),
                   log::field("register_kind", device_type_debug_name(slot.reported)),
                   log::field("probed", device_type_debug_name(*probe.kind)));
    }
    co_return SlotResult{device_from(slot.slot, slot.name, slot.wpid, kind, slot.online, probe),
                         std::move(probed->update)};
}

// --- Unifying ---

struct UnifyingArrival {
    std::uint8_t slot = 0;
    std::uint16_t wpid = 0;
    hidpp::UnifyingDeviceKind kind = hidpp::UnifyingDeviceKind::Unknown;
    bool online = false;
};

// The name is read before the deadline starts, so the budget applies to the feature probe alone. A
// failed name read leaves the name empty and does not stop the probe.
asio::awaitable<SlotResult> probe_unifying_slot(UnifyingArrival record, std::string uid_text,
                                                std::shared_ptr<hidpp::HidppChannel> channel,
                                                std::shared_ptr<const ProbeCache> cache,
                                                std::uint64_t generation,
                                                std::chrono::steady_clock::duration budget) {
    std::optional<std::string> name;
    auto raw = co_await hidpp::get_long_register(*channel, kReceiverIndex, kRegPairingInfo,
                                                 {unifying_device_name_param(record.slot), 0, 0});
    if (raw) name = decode_unifying_device_name(*raw);
    VLOG_DEBUG(kTarget, "unifying paired slot", log::field("slot", record.slot),
               log::field("online", record.online), log::hex4_field("wpid", record.wpid),
               log::field("kind", hidpp::unifying_device_kind_name(record.kind)),
               detail::optional_text_field("codename", name));

    // Built from the receiver and the slot number, unlike Bolt keys, which come from the device's
    // unit id.
    ProbeKey key = ProbeKey::unifying_slot(std::move(uid_text), record.slot);
    // Wrapping the key in an optional selects the overload that returns a copy. That copy stays
    // valid across the awaits below, where a pointer into the cache might not.
    std::optional<CachedProbe> cached = cache->get(std::optional<ProbeKey>(key));
    // Every announced device is probed, whatever its link flag says.
    auto probed = co_await detail::with_deadline(
        cached_feature_probe(key, channel, cached, generation, true, record.slot), budget);
    if (!probed) {
        VLOG_DEBUG(kTarget, "Unifying slot probe timed out; using cached data if available",
                   log::field("slot", record.slot),
                   log::field("budget", base::duration_text(budget)));
        // The key always exists on this path, so it is marked as seen directly.
        probed = CachedFeatureProbe{cached ? cached->probe : FeatureProbe{},
                                    ProbeCacheUpdate::seen(key)};
    }
    const FeatureProbe& probe = probed->probe;
    const DeviceType kind = choose_kind(probe, device_type_from_kind(record.kind));
    // Having capabilities, whether from this probe or from the cache, is what counts as online
    // here. The announced link flag is only logged.
    const bool online = probe.capabilities.has_value();
    co_return SlotResult{
        device_from(record.slot, std::move(name), record.wpid, kind, online, probe),
        std::move(probed->update)};
}

}  // namespace

std::string_view device_type_debug_name(DeviceType type) { return hidpp::device_type_name(type); }

// The pairing registers decide which slots appear, so paired devices that are offline are listed
// too. Announcements only override the online state and kind, and add the wpid.
asio::awaitable<NodeProbeOutcome> probe_bolt_receiver(HidNodeDescription node,
                                                      std::shared_ptr<hidpp::HidppChannel> channel,
                                                      hidpp::ReceiverEvents events,
                                                      std::shared_ptr<const ProbeCache> cache,
                                                      std::uint64_t generation,
                                                      BoltProbeOptions options) {
    std::optional<std::string> uid;
    // A missing receiver id is tolerated: the entry then carries none, and cache keys are
    // unaffected because Bolt uses unit ids.
    if (auto read = co_await hidpp::bolt_receiver_uid(*channel)) uid = std::move(*read);

    const auto count = co_await read_pairing_count(*channel);

    std::map<std::uint8_t, BoltArrival> arrivals;  // a later record for a slot replaces it
    std::size_t events_seen = 0;
    // A failed trigger is not fatal on this path. The slots below are still read, just without
    // announced data.
    if (auto drained = co_await trigger_and_drain(*channel, events, options.drain_window)) {
        for (const auto& n : *drained) {
            const auto* c = std::get_if<hidpp::DeviceConnection>(&n);
            // Other notifications can arrive during the window and are skipped, so the logged
            // count covers connection records alone.
            if (!c) continue;
            ++events_seen;
            arrivals[c->slot] = {c->wpid, c->kind, c->link == hidpp::LinkState::Connected};
        }
    }
    VLOG_DEBUG(kTarget, "drained device-arrival events", log::field("events", events_seen));

    std::vector<BoltSlot> slots;
    // Slots are numbered from 1, and kBoltMaxSlot itself is included. They are read one after
    // another, before any device is probed.
    for (std::uint8_t slot = 1; slot <= kBoltMaxSlot; ++slot) {
        auto info_raw = co_await hidpp::get_long_register(*channel, kReceiverIndex, kRegPairingInfo,
                                                          {bolt_pairing_info_param(slot), 0, 0});
        // An empty slot and a failed read look the same here. The comparison with the pairing
        // count further down is what reveals a paired slot that could not be read.
        if (!info_raw) {
            VLOG_DEBUG(kTarget, "slot empty or unreadable", log::field("slot", slot),
                       log::field("error", info_raw.error().debug()));
            continue;
        }
        const auto info = decode_bolt_pairing_info(*info_raw);
        std::optional<std::string> name;
        auto name_raw = co_await hidpp::get_long_register(
            *channel, kReceiverIndex, kRegPairingInfo, {bolt_device_name_param(slot), 0x01, 0x00});
        if (name_raw) name = decode_bolt_device_name(*name_raw);

        BoltSlot s;
        s.slot = slot;
        s.name = std::move(name);
        hidpp::DeviceKind kind = info.kind;
        s.online = info.online;
        const auto arrival = arrivals.find(slot);
        // The announcement overrides the stored pairing info. For example, a slot recorded as
        // online but announced as not connected is treated as offline and answered from the cache.
        if (arrival != arrivals.end()) {
            s.online = arrival->second.online;
            kind = arrival->second.kind;
            s.wpid = arrival->second.wpid;
        }
        // An id of four zero bytes identifies nothing, so it gives no key; otherwise all such
        // devices would share one cache entry.
        if (info.unit_id != std::array<std::uint8_t, 4>{}) s.key = ProbeKey::unit(info.unit_id);
        s.reported = device_type_from_kind(kind);
        VLOG_DEBUG(kTarget, "paired slot", log::field("slot", slot), log::field("online", s.online),
                   detail::optional_hex4_field("wpid", s.wpid),
                   log::field("bolt_kind", hidpp::device_kind_name(kind)),
                   log::field("has_event", arrival != arrivals.end()),
                   detail::optional_text_field("codename", s.name));
        slots.push_back(std::move(s));
    }

    // Asio awaitables start lazily, so filling this vector sends nothing; the probes begin in
    // join_all. Cache lookups do happen here, while each call's arguments are built.
    std::vector<asio::awaitable<SlotResult>> work;
    work.reserve(slots.size());
    for (const auto& s : slots) {
        work.push_back(
            probe_bolt_slot(s, channel, cache->get(s.key), generation, options.slot_budget));
    }
    auto results = co_await detail::join_all(std::move(work));

    const std::size_t found = results.size();
    // Every readable slot counts, online or not, so a difference points to a slot that was skipped
    // above. With 3 paired and 2 read, this warns and the outcome is incomplete.
    if (count && *count != found) {
        VLOG_WARN(kTarget, "paired-device count mismatch — some slots may be unreadable",
                  log::field("expected", *count), log::field("found", found));
    }

    NodeProbeOutcome outcome;
    InventoryEntry entry{std::string(kBoltReceiverName),
                         {node.vendor_id, node.product_id, uid, {}}};
    for (auto& r : results) {
        entry.receiver.devices.push_back(std::move(r.device));
        outcome.cache_updates.push_back(std::move(r.update));
    }
    outcome.entry = std::move(entry);
    // Both flags need a count that was read and that matches. An unreadable count makes both false
    // even if every slot was found.
    outcome.healthy = outcome.complete = count && *count == found;
    co_return outcome;
}

// Works from announcements alone, so the order matters: notifications are enabled first, then the
// trigger is written and the window drained. A paired device that does not announce itself is
// absent from the result.
asio::awaitable<NodeProbeOutcome> probe_unifying_receiver(
    HidNodeDescription node, std::shared_ptr<hidpp::HidppChannel> channel,
    hidpp::ReceiverEvents events, std::shared_ptr<const ProbeCache> cache, std::uint64_t generation,
    UnifyingProbeOptions options) {
    std::optional<std::string> uid;
    if (auto read = co_await hidpp::unifying_receiver_uid(*channel)) uid = std::move(*read);

    const auto count = co_await read_pairing_count(*channel);

    // The current flags are read first so that the new value is built from them. Failing to read
    // or write them is only logged, and the trigger is still attempted.
    auto flags =
        co_await hidpp::get_register(*channel, kReceiverIndex, kRegNotificationFlags, kNoParams);
    if (!flags) {
        VLOG_DEBUG(kTarget, "enable wireless notifications failed",
                   log::field("error", flags.error().debug()));
    } else {
        auto written = co_await hidpp::set_register(*channel, kReceiverIndex, kRegNotificationFlags,
                                                    with_wireless_notifications(*flags));
        if (!written) {
            VLOG_DEBUG(kTarget, "enable wireless notifications failed",
                       log::field("error", written.error().debug()));
        }
    }

    auto drained = co_await trigger_and_drain(*channel, events, options.drain_window);
    // Without announcements there is no other source of devices here, so the outcome has no entry
    // and is neither healthy nor complete. An empty but successful drain continues and gives an
    // entry with no devices.
    if (!drained) co_return NodeProbeOutcome{std::nullopt, false, false, {}};

    std::map<std::uint8_t, UnifyingArrival> records;  // merged by slot, ascending
    std::size_t events_seen = 0;
    for (const auto& n : *drained) {
        const auto* c = std::get_if<hidpp::UnifyingDeviceConnection>(&n);
        if (!c) continue;
        ++events_seen;
        records[c->slot] = {c->slot, c->wpid, c->kind, c->link == hidpp::LinkState::Connected};
    }
    VLOG_DEBUG(kTarget, "drained device-arrival events", log::field("events", events_seen));

    // Used for cache keys only; the entry below still reports the real id, or none.
    std::string uid_text;
    if (uid) {
        uid_text = *uid;
    } else {
        VLOG_WARN(kTarget, "Unifying receiver UID unavailable; cache isolation may be degraded");
        // Derived from the product id alone, so two receivers of the same product without readable
        // ids would share cache keys for equal slots.
        uid_text = unifying_uid_substitute(node.product_id);
    }

    std::vector<asio::awaitable<SlotResult>> work;
    work.reserve(records.size());
    // The record is copied into each coroutine and the cache pointer is shared. The lookup happens
    // inside the coroutine, unlike on the Bolt path.
    for (const auto& [slot, record] : records)
        work.push_back(
            probe_unifying_slot(record, uid_text, channel, cache, generation, options.slot_budget));
    auto results = co_await detail::join_all(std::move(work));

    const std::size_t found = results.size();
    // A difference is normal here, since silent devices are not listed, so it is logged at debug
    // level and not as a warning.
    if (count && *count != found) {
        VLOG_DEBUG(kTarget,
                   "online devices differ from pairing count; offline devices not yet surfaced for "
                   "Unifying",
                   log::field("expected", *count), log::field("found", found));
    }

    NodeProbeOutcome outcome;
    InventoryEntry entry{std::string(kUnifyingReceiverName),
                         {node.vendor_id, node.product_id, uid, {}}};
    for (auto& r : results) {
        entry.receiver.devices.push_back(std::move(r.device));
        outcome.cache_updates.push_back(std::move(r.update));
    }
    outcome.entry = std::move(entry);
    // A readable count is enough to be healthy, while complete also needs it to match. With 3
    // paired and 2 announced, the outcome is healthy but not complete; on Bolt the same numbers
    // would make both false.
    outcome.healthy = count.has_value();
    outcome.complete = count && *count == found;
    co_return outcome;
}

}  // namespace velmora::hid
