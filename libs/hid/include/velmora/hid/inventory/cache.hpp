#pragma once
// What the device probe learns about a device, and its memory across scan passes. The cache's
// only clock is the scan generation, so it holds no time and needs no lock: probes read it
// during a pass and the scan commits their updates once every probe has ended.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hidpp/feature_values.hpp"
#include "velmora/hid/records.hpp"

namespace velmora::hid {

// The probe result; every field may be absent. Absent capabilities mean the device could not
// be probed at all.
struct FeatureProbe {
    std::optional<DeviceModelInfo> model_info;
    std::optional<Capabilities> capabilities;
    std::optional<hidpp::BatteryState> battery;
    std::optional<DeviceType> kind;

    bool operator==(const FeatureProbe&) const = default;
};

// Identifies one device across scan passes.
struct ProbeKeyUnit {  // a Bolt slot, by the unit id the receiver reports
    std::array<std::uint8_t, 4> unit_id{};
    bool operator==(const ProbeKeyUnit&) const = default;
};
struct ProbeKeyUnifyingSlot {  // a Unifying slot, by receiver unique id and slot
    std::string receiver_uid;
    std::uint8_t slot = 0;
    bool operator==(const ProbeKeyUnifyingSlot&) const = default;
};
struct ProbeKeyNode {  // a directly attached device, by its HID node
    std::uint64_t id = 0;
    bool operator==(const ProbeKeyNode&) const = default;
};

struct ProbeKey {
    using Unit = ProbeKeyUnit;
    using UnifyingSlot = ProbeKeyUnifyingSlot;
    using Node = ProbeKeyNode;

    std::variant<Unit, UnifyingSlot, Node> value;

    static ProbeKey unit(std::array<std::uint8_t, 4> unit_id) { return {Unit{unit_id}}; }
    static ProbeKey unifying_slot(std::string uid, std::uint8_t slot) {
        return {UnifyingSlot{std::move(uid), slot}};
    }
    static ProbeKey node(std::uint64_t id) { return {Node{id}}; }

    bool operator==(const ProbeKey&) const = default;
};

struct ProbeKeyHash {
    std::size_t operator()(const ProbeKey& key) const noexcept;
};

// The value stored per key.
struct CachedProbe {
    FeatureProbe probe;
    std::uint64_t generation = 0;  // of the full probe that produced it
    bool has_battery = false;
    std::uint8_t battery_index = 0;  // UnifiedBattery's place in the feature table

    bool operator==(const CachedProbe&) const = default;
};

struct ProbeUpdateProbed {  // a fresh full probe at the current generation: store or replace
    ProbeKey key;
    CachedProbe entry;
    bool operator==(const ProbeUpdateProbed&) const = default;
};
struct ProbeUpdateRefreshed {  // the cached answer with a new battery reading: store or replace
    ProbeKey key;
    CachedProbe entry;
    bool operator==(const ProbeUpdateRefreshed&) const = default;
};
struct ProbeUpdateSeen {  // reported, nothing new known: keeps the entry alive
    ProbeKey key;
    bool operator==(const ProbeUpdateSeen&) const = default;
};
struct ProbeUpdateNothing {  // the device has no key
    bool operator==(const ProbeUpdateNothing&) const = default;
};

struct ProbeCacheUpdate {
    using Probed = ProbeUpdateProbed;
    using Refreshed = ProbeUpdateRefreshed;
    using Seen = ProbeUpdateSeen;
    using Nothing = ProbeUpdateNothing;

    std::variant<Probed, Refreshed, Seen, Nothing> value;

    static ProbeCacheUpdate probed(ProbeKey key, CachedProbe entry) {
        return {Probed{std::move(key), std::move(entry)}};
    }
    static ProbeCacheUpdate refreshed(ProbeKey key, CachedProbe entry) {
        return {Refreshed{std::move(key), std::move(entry)}};
    }
    static ProbeCacheUpdate seen(ProbeKey key) { return {Seen{std::move(key)}}; }
    // Seen with the key, Nothing without one.
    static ProbeCacheUpdate seen_or_nothing(const std::optional<ProbeKey>& key) {
        return key ? seen(*key) : ProbeCacheUpdate{Nothing{}};
    }

    bool operator==(const ProbeCacheUpdate&) const = default;
};

// A cached entry serves the pass that probed it and this many passes after it.
inline constexpr std::uint64_t kProbeFreshPasses = 14;
// An entry is evicted once its key goes unreported in more consecutive passes than this.
inline constexpr std::uint8_t kProbeMissLimit = 3;

class ProbeCache {
  public:
    const CachedProbe* get(const ProbeKey& key) const;
    std::optional<CachedProbe> get(const std::optional<ProbeKey>& key) const;

    // Once per pass, with every update of the pass in order (a later one wins).
    void commit(const std::vector<ProbeCacheUpdate>& updates);

    const std::unordered_map<ProbeKey, CachedProbe, ProbeKeyHash>& entries() const {
        return entries_;
    }
    const std::unordered_map<ProbeKey, std::uint8_t, ProbeKeyHash>& misses() const {
        return misses_;
    }

  private:
    std::unordered_map<ProbeKey, CachedProbe, ProbeKeyHash> entries_;
    std::unordered_map<ProbeKey, std::uint8_t, ProbeKeyHash> misses_;
};

// Whether an entry probed at `entry_generation` still serves the pass `generation`.
constexpr bool probe_entry_fresh(std::uint64_t generation, std::uint64_t entry_generation) {
    return generation - entry_generation <= kProbeFreshPasses;
}

}  // namespace velmora::hid
