/*
 * Keeps probe results between inventory rounds and drops those whose device stops being reported.
 * commit should run once per round, because each call counts as a miss for every entry not
 * reported in it.
 */
#include "velmora/hid/inventory/cache.hpp"

#include <unordered_set>

namespace velmora::hid {

namespace {
std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace

// Starts from the variant index, so equal payloads in different key kinds begin from different
// seeds.
std::size_t ProbeKeyHash::operator()(const ProbeKey& key) const noexcept {
    std::size_t h = key.value.index();
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ProbeKey::Unit>) {
                for (auto b : k.unit_id) h = mix(h, b);
            } else if constexpr (std::is_same_v<K, ProbeKey::UnifyingSlot>) {
                h = mix(h, std::hash<std::string>{}(k.receiver_uid));
                h = mix(h, k.slot);
            } else {
                h = mix(h, std::hash<std::uint64_t>{}(k.id));
            }
        },
        key.value);
    return h;
}

// Points into the map, so it must not be kept across a commit that may erase the entry.
const CachedProbe* ProbeCache::get(const ProbeKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<CachedProbe> ProbeCache::get(const std::optional<ProbeKey>& key) const {
    if (!key) return std::nullopt;
    if (const auto* entry = get(*key)) return *entry;
    return std::nullopt;
}

void ProbeCache::commit(const std::vector<ProbeCacheUpdate>& updates) {
    std::unordered_set<ProbeKey, ProbeKeyHash> reported;
    for (const auto& update : updates) {
        std::visit(
            [&](const auto& u) {
                using U = std::decay_t<decltype(u)>;
                if constexpr (std::is_same_v<U, ProbeCacheUpdate::Probed> ||
                              std::is_same_v<U, ProbeCacheUpdate::Refreshed>) {
                    reported.insert(u.key);
                    entries_.insert_or_assign(u.key, u.entry);
                } else if constexpr (std::is_same_v<U, ProbeCacheUpdate::Seen>) {
                    // Seen protects an entry from ageing without changing it.
                    reported.insert(u.key);
                }
            },
            update.value);
    }
    // Clearing the count means only consecutive misses lead to removal.
    for (const auto& key : reported) misses_.erase(key);

    for (auto it = entries_.begin(); it != entries_.end();) {
        if (reported.contains(it->first)) {
            ++it;
            continue;
        }
        auto& count = misses_[it->first];
        if (count < 255) ++count;
        // An entry survives kProbeMissLimit misses and goes on the next one. The miss record is
        // erased first because its key is read from the entry.
        if (count > kProbeMissLimit) {
            misses_.erase(it->first);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace velmora::hid
