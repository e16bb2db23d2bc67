/*
 * Lists the devices paired with a Bolt or Unifying receiver and probes their features
 * concurrently. Both paths read the receiver's UID and pairing count, then trigger arrival
 * announcements and collect them for a fixed window. Bolt goes on to read the pairing registers
 * slot by slot, with announcements refining the result, whereas Unifying lists just the devices
 * that were announced. Each slot probe has a budget and falls back to cached data when it runs
 * out. The cache is only read here: changes travel back as updates in the outcome, next to flags
 * saying how far the list can be relied on. An optional progress object receives interim results
 * along the way.
 */
#include "velmora/hid/inventory/probe.hpp"

#include <algorithm>
#include <map>
#include <variant>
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
// Written to the same register that yields the pairing count when read.
constexpr std::array<std::uint8_t, 3> kTriggerArrival{0x02, 0x00, 0x00};

// Keeps a device and its cache update together until the results are split into the outcome's two
// lists.
struct SlotResult {
    PairedDevice device;
    ProbeCacheUpdate update;
};

// A failed read does not stop the probe: the callers carry on with an empty count and report the
// outcome as not healthy.
asio::awaitable<std::optional<std::uint8_t>> read_pairing_count(hidpp::HidppChannel& channel) {
    auto value =
        co_await hidpp::get_register(channel, kReceiverIndex, kRegConnectionState, kNoParams);
    std::optional<std::uint8_t> count;
    if (value) count = pairing_count_from(*value);
    VLOG_DEBUG(kTarget, "receiver reports pairing count",
               detail::optional_field("pairing_count", count));
    // Only the count tells an empty receiver from one that refuses to answer: without it the
    // entry is a failure, and an empty device list must not pass for "no paired devices".
    if (!value) {
        VLOG_WARN(kTarget, "receiver pairing count unreadable — its devices cannot be confirmed",
                  log::field("error", value.error().debug()));
    }
    co_return count;
}

// Writes the arrival trigger and collects what the receiver announces until `window` after
// the write completed. The subscription is opened just before the trigger and closed at the
// end of the window, so earlier or later activity does not count. Nothing when the trigger
// failed.
asio::awaitable<std::optional<std::vector<hidpp::ReceiverNotification>>> trigger_and_drain(
    hidpp::HidppChannel& channel, const hidpp::ReceiverEvents& events,
    std::chrono::steady_clock::duration window) {
    // Opened ahead of the write because the receiver may start announcing before the write's own
    // reply has been handled.
    auto stream = events.subscribe();
    auto written =
        co_await hidpp::set_register(channel, kReceiverIndex, kRegConnectionState, kTriggerArrival);
    if (!written) {
        VLOG_DEBUG(kTarget, "trigger_device_arrival failed; receiver may report no devices",
                   log::field("error", written.error().debug()));
        // Nothing is different from an empty list, which means the trigger worked and nobody
        // answered. Bolt treats both alike; Unifying gives up on nothing.
        co_return std::nullopt;
    }
    // Every announcement of the window is queued on the stream; take them once it is over.
    co_await detail::sleep_for(window);
    // Closed before the loop, so that the set of announcements is fixed while it is being emptied.
    stream.close();
    std::vector<hidpp::ReceiverNotification> out;
    while (auto item = stream.try_receive()) out.push_back(std::move(*item));
    co_return out;
}

// The device's own answer wins, but an Unknown from it does not hide a kind the receiver reported.
DeviceType choose_kind(const FeatureProbe& probe, DeviceType reported) {
    if (probe.kind && *probe.kind != DeviceType::Unknown) return *probe.kind;
    return reported;
}

// What a probe has read so far, with the cached description for what it has not.
FeatureProbe known_so_far(const FeatureProbe& read, const std::optional<CachedProbe>& cached) {
    // Fields are replaced one by one: with a cached model and battery and only a new battery read
    // so far, the result has the cached model and the new battery.
    FeatureProbe out = cached ? cached->probe : FeatureProbe{};
    if (read.model_info) out.model_info = read.model_info;
    if (read.capabilities) out.capabilities = read.capabilities;
    if (read.battery) out.battery = read.battery;
    if (read.kind) out.kind = read.kind;
    return out;
}

// Interim and final results are both built here, so they have the same shape. The initialiser is
// positional and must follow the member order of PairedDevice.
PairedDevice device_from(std::uint8_t slot, std::optional<std::string> name,
                         std::optional<std::uint16_t> wpid, DeviceType kind, bool online,
                         const FeatureProbe& probe) {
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
    // Holds what the receiver announced for a slot; the slot number itself is the key of the map
    // it is stored in.
    std::uint16_t wpid = 0;
    hidpp::DeviceKind kind = hidpp::DeviceKind::Unknown;
    bool online = false;
};

// What the receiver says of one slot, gathered before any feature probe starts. It is copied into
// the probe, which therefore does not depend on the caller's list.
struct BoltSlot {
    std::uint8_t slot = 0;
    std::optional<std::string> name;
    // Empty when the pairing info has no unit id; the slot then has nothing to be told apart by in
    // the cache.
    std::optional<ProbeKey> key;
    // Known only from an arrival announcement; the pairing info read here does not supply it.
    std::optional<std::uint16_t> wpid;
    bool online = false;
    DeviceType reported = DeviceType::Unknown;
};

// Always produces a result: a timeout turns into the cached description, or an empty one, so one
// slow device does not cost the receiver its entry.
asio::awaitable<SlotResult> probe_bolt_slot(BoltSlot slot,
                                            std::shared_ptr<hidpp::HidppChannel> channel,
                                            std::optional<CachedProbe> cached,
                                            std::uint64_t generation,
                                            std::chrono::steady_clock::duration budget,
                                            std::shared_ptr<ProbeProgress> progress) {
    // Should the node's budget run out first, the slot keeps what was read of it.
    FeatureProbeSteps steps;
    if (progress) {
        // Captures copies and a shared pointer, because with_deadline abandons a timed-out probe
        // without waiting for it and this function may have returned by then.
        steps = [slot, cached, progress](const FeatureProbe& so_far) {
            const auto known = known_so_far(so_far, cached);
            progress->pending(device_from(slot.slot, slot.name, slot.wpid,
                                          choose_kind(known, slot.reported), slot.online, known),
                              ProbeCacheUpdate::seen_or_nothing(slot.key));
        };
    }
    auto probed = co_await detail::with_deadline(
        cached_feature_probe(slot.key, channel, cached, generation, slot.online, slot.slot,
                             std::move(steps)),
        budget);
    if (!probed) {
        VLOG_DEBUG(kTarget, "Bolt slot probe timed out; using cached data if available",
                   log::field("slot", slot.slot),
                   log::field("budget", base::duration_text(budget)));
        // Marks the device as seen at most, so that a timeout is not stored as a fresh reading.
        probed = CachedFeatureProbe{cached ? cached->probe : FeatureProbe{},
                                    ProbeCacheUpdate::seen_or_nothing(slot.key)};
    }
    // Refers into probed, which stays alive to the end; only its update is moved out below.
    const FeatureProbe& probe = probed->probe;
    const DeviceType kind = choose_kind(probe, slot.reported);
    // Logged only after a fresh probe, so that an answer from the cache does not repeat the
    // message on later scans. Both kinds must be known, since Unknown is no disagreement.
    if (std::holds_alternative<ProbeCacheUpdate::Probed>(probed->update.value) && probe.kind &&
        *probe.kind != DeviceType::Unknown && slot.reported != DeviceType::Unknown &&
        *probe.kind != slot.reported) {
        VLOG_DEBUG(kTarget, "device-kind sources disagree — trusting 0x0005",
                   log::field("slot", slot.slot),
                   log::field("register_kind", device_type_debug_name(slot.reported)),
                   log::field("probed", device_type_debug_name(*probe.kind)));
    }
    SlotResult result{device_from(slot.slot, slot.name, slot.wpid, kind, slot.online, probe),
                      std::move(probed->update)};
    // Hands over the final result in place of the interim ones as soon as this slot is done,
    // without waiting for its neighbours.
    if (progress) progress->finished(result.device, result.update);
    co_return result;
}

// --- Unifying ---

struct UnifyingArrival {
    // Carries its own slot number because the record is passed to the probe coroutines by itself.
    std::uint8_t slot = 0;
    std::uint16_t wpid = 0;
    hidpp::UnifyingDeviceKind kind = hidpp::UnifyingDeviceKind::Unknown;
    // Used for logging only; whether the device is listed as online follows from its capabilities.
    bool online = false;
};

using UnifyingPart = std::variant<std::optional<std::string>, std::optional<CachedFeatureProbe>>;

// Owns a reference to the channel, since a timed-out read is abandoned and may outlive its caller.
asio::awaitable<std::optional<std::string>> read_unifying_name(
    std::shared_ptr<hidpp::HidppChannel> channel, std::uint8_t slot) {
    // Every device's name read is in flight at once: each takes only its own page's reply.
    auto raw = co_await hidpp::get_long_register_page(*channel, kReceiverIndex, kRegPairingInfo,
                                                      {unifying_device_name_param(slot), 0, 0});
    if (!raw) co_return std::nullopt;
    co_return decode_unifying_device_name(*raw);
}

asio::awaitable<UnifyingPart> unifying_name_part(UnifyingArrival record,
                                                 std::shared_ptr<hidpp::HidppChannel> channel,
                                                 std::chrono::steady_clock::duration budget) {
    auto read = co_await detail::with_deadline(read_unifying_name(channel, record.slot), budget);
    // Two levels of optional: the outer one is empty after a timeout, the inner one after a failed
    // read. Both mean no name.
    std::optional<std::string> name = read ? std::move(*read) : std::nullopt;
    VLOG_DEBUG(kTarget, "unifying paired slot", log::field("slot", record.slot),
               log::field("online", record.online), log::hex4_field("wpid", record.wpid),
               log::field("kind", hidpp::unifying_device_kind_name(record.kind)),
               detail::optional_text_field("codename", name));
    co_return UnifyingPart{std::move(name)};
}

// Leaves the optional empty on a timeout; probe_unifying_slot fills in the cached description, as
// it holds the cache entry too.
asio::awaitable<UnifyingPart> unifying_probe_part(ProbeKey key, std::uint8_t slot,
                                                  std::shared_ptr<hidpp::HidppChannel> channel,
                                                  std::optional<CachedProbe> cached,
                                                  std::uint64_t generation,
                                                  std::chrono::steady_clock::duration budget,
                                                  FeatureProbeSteps steps) {
    // Every announced device is probed, whatever its link flag says.
    auto probed = co_await detail::with_deadline(
        cached_feature_probe(key, channel, cached, generation, true, slot, std::move(steps)),
        budget);
    co_return UnifyingPart{std::move(probed)};
}

// A Unifying device is online when its capabilities are known.
PairedDevice unifying_device(const UnifyingArrival& record, std::optional<std::string> name,
                             const FeatureProbe& probe) {
    // Capabilities from the cache count as well: a timed-out device with cached ones is listed as
    // online, one without any as offline.
    return device_from(record.slot, std::move(name), record.wpid,
                       choose_kind(probe, device_type_from_kind(record.kind)),
                       probe.capabilities.has_value(), probe);
}

// The device's name read and its feature probe, side by side under one budget.
asio::awaitable<SlotResult> probe_unifying_slot(UnifyingArrival record, std::string uid_text,
                                                std::shared_ptr<hidpp::HidppChannel> channel,
                                                std::shared_ptr<const ProbeCache> cache,
                                                std::uint64_t generation,
                                                std::chrono::steady_clock::duration budget,
                                                std::shared_ptr<ProbeProgress> progress) {
    // The key joins the receiver's UID and the slot, because slot numbers repeat from one receiver
    // to the next.
    ProbeKey key = ProbeKey::unifying_slot(std::move(uid_text), record.slot);
    std::optional<CachedProbe> cached = cache->get(std::optional<ProbeKey>(key));
    // Should the node's budget run out first, the device keeps what was read of it.
    FeatureProbeSteps steps;
    if (progress) {
        // Interim results have no name, as the name is read by the other part and is known here
        // only after both have ended.
        steps = [record, key, cached, progress](const FeatureProbe& so_far) {
            progress->pending(unifying_device(record, std::nullopt, known_so_far(so_far, cached)),
                              ProbeCacheUpdate::seen(key));
        };
    }
    // join_all needs a single value type, hence the variant. The order is fixed: name first, probe
    // second; swapping them would make the std::get calls below throw.
    std::vector<asio::awaitable<UnifyingPart>> parts;
    parts.push_back(unifying_name_part(record, channel, budget));
    parts.push_back(unifying_probe_part(key, record.slot, channel, cached, generation, budget,
                                        std::move(steps)));
    // Each part has the full budget and both run at once, so the wait is about one budget, not
    // two.
    auto done = co_await detail::join_all(std::move(parts));
    std::optional<std::string> name = std::get<0>(std::move(done[0]));
    auto probed = std::get<1>(std::move(done[1]));
    if (!probed) {
        VLOG_DEBUG(kTarget, "Unifying slot probe timed out; using cached data if available",
                   log::field("slot", record.slot),
                   log::field("budget", base::duration_text(budget)));
        // The name is kept even when the probe timed out, since the two parts succeed or fail
        // separately.
        probed = CachedFeatureProbe{cached ? cached->probe : FeatureProbe{},
                                    ProbeCacheUpdate::seen(key)};
    }
    SlotResult result{unifying_device(record, std::move(name), probed->probe),
                      std::move(probed->update)};
    if (progress) progress->finished(result.device, result.update);
    co_return result;
}

}  // namespace

std::string_view device_type_debug_name(DeviceType type) {
    return hidpp::device_type_name(type);
}

// Register reads go one after another, then the feature probes run side by side. The pairing
// registers decide which slots are listed; announcements add the wpid and override link state and
// kind.
asio::awaitable<NodeProbeOutcome> probe_bolt_receiver(
    HidNodeDescription node, std::shared_ptr<hidpp::HidppChannel> channel,
    hidpp::ReceiverEvents events, std::shared_ptr<const ProbeCache> cache, std::uint64_t generation,
    BoltProbeOptions options, std::shared_ptr<ProbeProgress> progress) {
    std::optional<std::string> uid;
    // A UID that cannot be read stays empty and the probe continues without it.
    if (auto read = co_await hidpp::bolt_receiver_uid(*channel)) uid = std::move(*read);
    if (progress)
        progress->begin(
            {std::string(kBoltReceiverName), {node.vendor_id, node.product_id, uid, {}}});

    // Read ahead of the slots and compared with their number at the end, as the only evidence that
    // none was missed.
    const auto count = co_await read_pairing_count(*channel);

    std::map<std::uint8_t, BoltArrival> arrivals;  // a later record for a slot replaces it
    std::size_t events_seen = 0;
    // A failed trigger is tolerated: the slots can still be read from the registers, only without
    // a wpid and with the link state stored there.
    if (auto drained = co_await trigger_and_drain(*channel, events, options.drain_window)) {
        for (const auto& n : *drained) {
            const auto* c = std::get_if<hidpp::DeviceConnection>(&n);
            if (!c) continue;
            // Counts announcements, not slots: two for the same slot add 2 here but leave one
            // entry in the map.
            ++events_seen;
            arrivals[c->slot] = {c->wpid, c->kind, c->link == hidpp::LinkState::Connected};
        }
    }
    VLOG_DEBUG(kTarget, "drained device-arrival events", log::field("events", events_seen));

    std::vector<BoltSlot> slots;
    std::optional<std::string> slot_error;  // the first, named when the count says it mattered
    // Slots are numbered from 1 and may have gaps, so a failed read moves on to the next number
    // instead of ending the loop.
    for (std::uint8_t slot = 1; slot <= kBoltMaxSlot; ++slot) {
        auto info_raw = co_await hidpp::get_long_register(*channel, kReceiverIndex, kRegPairingInfo,
                                                          {bolt_pairing_info_param(slot), 0, 0});
        // An empty slot and an unreadable one look the same at this point; only the pairing count
        // can tell later whether a device is missing.
        if (!info_raw) {
            VLOG_DEBUG(kTarget, "slot empty or unreadable", log::field("slot", slot),
                       log::field("error", info_raw.error().debug()));
            if (!slot_error) slot_error = info_raw.error().debug();
            continue;
        }
        const auto info = decode_bolt_pairing_info(*info_raw);
        std::optional<std::string> name;
        auto name_raw = co_await hidpp::get_long_register(
            *channel, kReceiverIndex, kRegPairingInfo, {bolt_device_name_param(slot), 0x01, 0x00});
        // A missing name does not drop the slot.
        if (name_raw) name = decode_bolt_device_name(*name_raw);

        BoltSlot s;
        s.slot = slot;
        s.name = std::move(name);
        hidpp::DeviceKind kind = info.kind;
        s.online = info.online;
        const auto arrival = arrivals.find(slot);
        // The announcement is newer than the pairing info, so its link state and kind take
        // precedence.
        if (arrival != arrivals.end()) {
            s.online = arrival->second.online;
            kind = arrival->second.kind;
            s.wpid = arrival->second.wpid;
        }
        // Devices without a unit id get no key, as they would otherwise all share one cache entry.
        if (info.unit_id != std::array<std::uint8_t, 4>{}) s.key = ProbeKey::unit(info.unit_id);
        s.reported = device_type_from_kind(kind);
        VLOG_DEBUG(kTarget, "paired slot", log::field("slot", slot), log::field("online", s.online),
                   detail::optional_hex4_field("wpid", s.wpid),
                   log::field("bolt_kind", hidpp::device_kind_name(kind)),
                   log::field("has_event", arrival != arrivals.end()),
                   detail::optional_text_field("codename", s.name));
        if (progress) {
            // Until its probe ends, a slot is what the receiver and the cache say of it.
            const auto cached = cache->get(s.key);
            const auto known = cached ? cached->probe : FeatureProbe{};
            // Reported for each slot before the first probe starts, so the slots found so far are
            // known even if the run is cut short.
            progress->pending(
                device_from(slot, s.name, s.wpid, choose_kind(known, s.reported), s.online, known),
                ProbeCacheUpdate::seen_or_nothing(s.key));
        }
        slots.push_back(std::move(s));
    }

    std::vector<asio::awaitable<SlotResult>> work;
    work.reserve(slots.size());
    // The coroutines do not start here: an awaitable runs only once it is awaited or spawned,
    // which join_all does for all of them together.
    for (const auto& s : slots) {
        work.push_back(probe_bolt_slot(s, channel, cache->get(s.key), generation,
                                       options.slot_budget, progress));
    }
    // Results come back in slot order whichever probe ends first, and the wait is about one slot
    // budget rather than the sum.
    auto results = co_await detail::join_all(std::move(work));

    // Counts readable slots, including those whose feature probe timed out.
    const std::size_t found = results.size();
    // With a count of 3 and two readable slots the warning names the first slot error. That error
    // may also stem from a slot that is merely empty.
    if (count && *count != found) {
        VLOG_WARN(kTarget, "paired-device count mismatch — some slots may be unreadable",
                  log::field("expected", *count), log::field("found", found),
                  log::field("error", slot_error.value_or("none")));
    }

    NodeProbeOutcome outcome;
    InventoryEntry entry{std::string(kBoltReceiverName),
                         {node.vendor_id, node.product_id, uid, {}}};
    for (auto& r : results) {
        entry.receiver.devices.push_back(std::move(r.device));
        outcome.cache_updates.push_back(std::move(r.update));
    }
    outcome.entry = std::move(entry);
    // Both flags need a readable count equal to the number found: 2 of 2 sets them, 1 of 2 or no
    // count clears them. The entry is returned either way.
    outcome.healthy = outcome.complete = count && *count == found;
    co_return outcome;
}

// Lists only devices that answer the arrival trigger, so a paired device that stays silent is
// absent from the entry. That is why healthy and complete are separate answers here.
asio::awaitable<NodeProbeOutcome> probe_unifying_receiver(
    HidNodeDescription node, std::shared_ptr<hidpp::HidppChannel> channel,
    hidpp::ReceiverEvents events, std::shared_ptr<const ProbeCache> cache, std::uint64_t generation,
    UnifyingProbeOptions options, std::shared_ptr<ProbeProgress> progress) {
    std::optional<std::string> uid;
    if (auto read = co_await hidpp::unifying_receiver_uid(*channel)) uid = std::move(*read);
    if (progress) {
        progress->begin(
            {std::string(kUnifyingReceiverName), {node.vendor_id, node.product_id, uid, {}}});
    }

    const auto count = co_await read_pairing_count(*channel);

    // The current flags are read first and written back with the wireless one added, so that other
    // settings survive. This comes before the trigger because the device list depends on the
    // announcements.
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
    // Announcements are the only source of devices on this path, so without a trigger there is no
    // entry at all, rather than one that looks empty.
    if (!drained) co_return NodeProbeOutcome{std::nullopt, false, false, {}};

    std::map<std::uint8_t, UnifyingArrival> records;  // merged by slot, ascending
    std::size_t events_seen = 0;
    for (const auto& n : *drained) {
        const auto* c = std::get_if<hidpp::UnifyingDeviceConnection>(&n);
        if (!c) continue;
        ++events_seen;
        // A later announcement for a slot replaces the earlier one, so a device announced twice is
        // probed once.
        records[c->slot] = {c->slot, c->wpid, c->kind, c->link == hidpp::LinkState::Connected};
    }
    VLOG_DEBUG(kTarget, "drained device-arrival events", log::field("events", events_seen));

    std::string uid_text;
    if (uid) {
        uid_text = *uid;
    } else {
        VLOG_WARN(kTarget, "Unifying receiver UID unavailable; cache isolation may be degraded");
        // Built from the product id alone, so two receivers of the same model with unreadable UIDs
        // use the same cache keys. The entry itself keeps its UID empty.
        uid_text = unifying_uid_substitute(node.product_id);
    }

    std::vector<asio::awaitable<SlotResult>> work;
    work.reserve(records.size());
    for (const auto& [slot, record] : records) {
        if (progress) {
            ProbeKey key = ProbeKey::unifying_slot(uid_text, slot);
            const auto cached = cache->get(std::optional<ProbeKey>(key));
            // Reported before the probes start; a device with no cached capabilities shows as
            // offline until its own are read.
            progress->pending(
                unifying_device(record, std::nullopt, cached ? cached->probe : FeatureProbe{}),
                ProbeCacheUpdate::seen(std::move(key)));
        }
        // Each coroutine gets its own copy of the record and UID text, and a share of the channel
        // and cache.
        work.push_back(probe_unifying_slot(record, uid_text, channel, cache, generation,
                                           options.slot_budget, progress));
    }
    auto results = co_await detail::join_all(std::move(work));

    const std::size_t found = results.size();
    // Only a debug message, unlike on Bolt, because fewer announced than paired devices is normal
    // when some are switched off.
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
    // A readable count is enough for healthy, while complete also needs the numbers to match: 2
    // announced of 3 paired is healthy but not complete, and without a count both are false.
    outcome.healthy = count.has_value();
    outcome.complete = count && *count == found;
    co_return outcome;
}

}  // namespace velmora::hid
