/*
 * Finds out what a device can do from its HID++ feature table and decides when a cached answer can
 * stand in for asking. cached_feature_probe picks between the cache, a battery-only refresh and a
 * full probe_feature_table run. It does not change the cache itself: each result carries a
 * ProbeCacheUpdate for the caller to commit.
 */
#include "velmora/hid/inventory/features.hpp"

#include <algorithm>
#include <vector>

#include "hidpp/device.hpp"
#include "hidpp/features.hpp"
#include "velmora/base/log.hpp"

namespace velmora::hid {

namespace {

constexpr std::string_view kTarget = "velmora_hid::inventory::features";
constexpr hidpp::FeatureId kUnifiedBattery = 0x1004;

bool holds_any(std::span<const hidpp::FeatureId> ids,
               std::initializer_list<hidpp::FeatureId> wanted) {
    return std::ranges::any_of(
        ids, [&](hidpp::FeatureId id) { return std::ranges::find(wanted, id) != wanted.end(); });
}

// The cached answer (or nothing) without sending a request.
CachedFeatureProbe from_cache(const std::optional<ProbeKey>& key,
                              const std::optional<CachedProbe>& cached) {
    // Without a cached entry the probe is empty, which callers recognise by its missing
    // capabilities.
    return {cached ? cached->probe : FeatureProbe{}, ProbeCacheUpdate::seen_or_nothing(key)};
}

}  // namespace

// One matching id is enough for each capability. Inversion cannot be told from the ids, so it
// stays false here and probe_feature_table fills it in from the wheel's own capability reply.
Capabilities capabilities_from_feature_ids(std::span<const hidpp::FeatureId> ids) {
    Capabilities caps;
    caps.buttons = holds_any(ids, {0x1B00, 0x1B01, 0x1B02, 0x1B03, 0x1B04});
    caps.pointer = holds_any(ids, {0x2201, 0x2202});
    caps.lighting = holds_any(ids, {0x8080, 0x8070});
    caps.scroll_inversion = false;
    caps.hires_wheel = holds_any(ids, {0x2121});
    return caps;
}

DeviceModelInfo model_info_from(const hidpp::DeviceInfo& info,
                                std::optional<std::string> serial_number) {
    DeviceModelInfo out;
    out.entity_count = info.entity_count;
    out.serial_number = std::move(serial_number);
    out.unit_id = info.unit_id;
    out.transports = info.transports;
    out.model_ids = info.model_ids;
    out.extended_model_id = info.extended_model_id;
    return out;
}

// Does not report errors to the caller. Missing capabilities mean the feature table could not be
// had, and cached_feature_probe relies on that. Later reads that fail leave just their own field
// empty.
asio::awaitable<FeatureTableProbe> probe_feature_table(std::shared_ptr<hidpp::HidppChannel> channel,
                                                       hidpp::DeviceIndex device_index,
                                                       FeatureProbeSteps steps) {
    // Hands the partial probe to the optional callback after the capabilities, battery and model
    // info stages, so a caller can use early results. The device kind is read last and has no step
    // of its own.
    auto step = [&](const FeatureTableProbe& so_far) {
        if (steps) steps(so_far.probe);
    };
    FeatureTableProbe out;
    auto device = co_await hidpp::Device::open(channel, device_index);
    if (!device) {
        VLOG_DEBUG(kTarget, "Device::new failed", log::field("slot", device_index),
                   log::field("error", device.error().debug()));
        co_return out;
    }
    auto table = co_await hidpp::enumerate_features(*device);
    if (!table) {
        VLOG_DEBUG(kTarget, "enumerate_features failed", log::field("slot", device_index),
                   log::field("error", table.error().debug()));
        co_return out;
    }

    // Enumeration can succeed without yielding a table. Capabilities then stay empty, but the
    // model info and kind reads below are still tried.
    if (table->has_value()) {
        std::vector<hidpp::FeatureId> ids;
        ids.reserve((*table)->size());
        for (const auto& entry : **table) ids.push_back(entry.id);
        if (auto it = std::ranges::find(ids, kUnifiedBattery); it != ids.end()) {
            // Feature index 0 belongs to the HID++ root feature, which the list leaves out, so
            // positions are shifted by one: an id at position 5 has index 6.
            const std::size_t index = static_cast<std::size_t>(it - ids.begin()) + 1;
            // The index must fit in one byte; 256 would wrap to 0 and address the root feature.
            if (index < 256) {
                out.has_battery = true;
                out.battery_index = static_cast<std::uint8_t>(index);
            }
        }
        Capabilities caps = capabilities_from_feature_ids(ids);
        if (auto wheel = device->find_feature<hidpp::HiResWheel>()) {
            auto capability = co_await wheel->get_wheel_capability();
            // A failed capability read counts as no inversion support and does not fail the probe.
            caps.scroll_inversion = capability && capability->has_invert;
        }
        out.probe.capabilities = caps;
        step(out);
    }

    if (out.has_battery) {
        out.probe.battery = co_await read_battery(channel, device_index, out.battery_index);
        step(out);
    }

    if (auto info_handle = device->find_feature<hidpp::DeviceInformation>()) {
        auto info = co_await info_handle->get_device_info();
        if (!info) {
            VLOG_DEBUG(kTarget, "DeviceInformation read failed", log::field("slot", device_index),
                       log::field("error", info.error().debug()));
        } else {
            std::optional<std::string> serial;
            // The serial is requested only when the device says it has one. If that read fails,
            // the model info is still kept, without a serial.
            if (info->serial_supported) {
                auto read = co_await info_handle->get_serial_number();
                if (read) {
                    serial = std::move(*read);
                } else {
                    VLOG_DEBUG(kTarget, "DeviceInformation serial read failed",
                               log::field("slot", device_index),
                               log::field("error", read.error().debug()));
                }
            }
            out.probe.model_info = model_info_from(*info, std::move(serial));
            step(out);
        }
    }

    if (auto type_handle = device->find_feature<hidpp::DeviceTypeAndName>()) {
        auto type = co_await type_handle->get_device_type();
        if (!type) {
            VLOG_DEBUG(kTarget, "DeviceType read failed", log::field("slot", device_index),
                       log::field("error", type.error().debug()));
        } else {
            out.probe.kind = *type;
        }
    }
    co_return out;
}

// Any failure becomes an empty result, so callers cannot tell a timeout from a refusal. The index
// must be the one the device gave the unified battery feature, as found by probe_feature_table.
asio::awaitable<std::optional<hidpp::BatteryState>> read_battery(
    std::shared_ptr<hidpp::HidppChannel> channel, hidpp::DeviceIndex device_index,
    hidpp::FeatureIndex battery_index) {
    auto battery = hidpp::subscribe_battery_events(std::move(channel), device_index, battery_index);
    auto status = co_await battery->get_status();
    if (!status) co_return std::nullopt;
    co_return *status;
}

// An offline device gets no request at all. A fresh entry costs at most a battery read, and only a
// missing or stale entry leads to the full feature walk.
asio::awaitable<CachedFeatureProbe> cached_feature_probe(
    std::optional<ProbeKey> key, std::shared_ptr<hidpp::HidppChannel> channel,
    std::optional<CachedProbe> cached, std::uint64_t generation, bool online,
    hidpp::DeviceIndex device_index, FeatureProbeSteps steps) {
    if (!online) co_return from_cache(key, cached);

    if (cached && probe_entry_fresh(generation, cached->generation)) {
        if (!cached->has_battery) co_return from_cache(key, cached);
        auto battery = co_await read_battery(channel, device_index, cached->battery_index);
        // A failed battery read returns the cached probe, old battery state included, and does not
        // store a refreshed entry.
        if (!battery) co_return from_cache(key, cached);
        // The copy keeps the generation of the last full probe, so battery refreshes do not extend
        // its freshness and a full probe still comes due.
        CachedProbe refreshed = *cached;
        refreshed.probe.battery = *battery;
        CachedFeatureProbe out{refreshed.probe, ProbeCacheUpdate{ProbeCacheUpdate::Nothing{}}};
        if (key) out.update = ProbeCacheUpdate::refreshed(*key, std::move(refreshed));
        co_return out;
    }

    auto fresh = co_await probe_feature_table(channel, device_index, std::move(steps));
    // Missing capabilities mark the whole probe as failed, so any other fields it gathered are
    // dropped and nothing new is stored. The next online call will therefore try a full probe
    // again.
    if (!fresh.probe.capabilities) {
        // A failed probe keeps the last known description, however old.
        if (cached)
            co_return CachedFeatureProbe{cached->probe, ProbeCacheUpdate::seen_or_nothing(key)};
        co_return CachedFeatureProbe{FeatureProbe{}, ProbeCacheUpdate::seen_or_nothing(key)};
    }
    CachedFeatureProbe out{fresh.probe, ProbeCacheUpdate{ProbeCacheUpdate::Nothing{}}};
    if (key) {
        // Stamped with the current generation, from which later calls judge freshness. The battery
        // index is stored too, so a refresh can skip the table walk.
        out.update = ProbeCacheUpdate::probed(
            *key, CachedProbe{fresh.probe, generation, fresh.has_battery, fresh.battery_index});
    }
    co_return out;
}

}  // namespace velmora::hid
