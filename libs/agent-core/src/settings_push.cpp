/*
 * Turns inventory snapshots into a sorted device list and sends stored settings to devices that
 * have just become reachable. apply_inventory_snapshot drives it: build the new list, compare it
 * with the old one, request the writes, then replace the list. The old list must survive until
 * arrivals are chosen, since it is the only record of who was online. Shared state is refreshed
 * only when the list differs in a way that matters to it.
 */
#include "velmora/agent_core/settings_push.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "velmora/agent_core/write_requests.hpp"

namespace velmora::agent_core {

namespace {

// The first part is unpadded and the second has at least four hex digits: an extended id of 2 with
// model id 0xab gives "200ab".
std::string model_key_of(const hid::DeviceModelInfo& info) {
    return fmt::format("{:x}{:04x}", info.extended_model_id, info.model_ids[0]);
}

// Comparing by position works because both lists are sorted the same way. A change in online state
// alone does not count as a difference.
bool same_list(const std::vector<LiveDevice>& a, const std::vector<LiveDevice>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].key != b[i].key || a[i].route != b[i].route ||
            a[i].capabilities != b[i].capabilities)
            return false;
    }
    return true;
}

hid::SmartShiftSettings smartshift_settings(const core::SmartShift& s) {
    return {s.mode == core::SmartShiftConfigMode::Free ? hid::SmartShiftMode::Free
                                                       : hid::SmartShiftMode::Ratchet,
            s.auto_disengage, s.tunable_torque};
}

void push_settings(const Orchestrator& o, const LiveDevice& device) {
    if (!device.route) return;
    const auto& route = *device.route;
    // Comes before the settings lookup because a device without an entry may still need its scroll
    // inversion set to off.
    auto [resolution, inverted] = wheel_mode_fields(device, o.config.devices);
    std::optional<hid::DeviceRoute> wheel_route;
    // With neither field to write, the route stays empty and the request only logs that it is
    // skipped.
    if (resolution || inverted) wheel_route = route;
    request_wheel_mode_write(o.target_route, std::move(wheel_route), resolution, inverted);

    auto it = o.config.devices.find(device.key);
    if (it == o.config.devices.end()) return;
    const auto& entry = it->second;
    // Disabled lighting sends nothing, so the device keeps whatever colour it has.
    if (entry.lighting && entry.lighting->enabled)
        request_lighting_write(route, scaled_lighting_colour(*entry.lighting));
    if (entry.dpi) request_dpi_write(o.target_route, route, *entry.dpi);
    if (entry.smartshift)
        request_smartshift_write(o.target_route, route, smartshift_settings(*entry.smartshift));
}

}  // namespace

bool compare_match_keys(const LiveDevice& a, const LiveDevice& b) {
    if (match_key_less(a.match, b.match)) return true;
    if (match_key_less(b.match, a.match)) return false;
    // The model key only breaks ties between equal match keys.
    return a.model_key < b.model_key;
}

std::vector<LiveDevice> build_live_devices(std::span<const hid::InventoryEntry> entries) {
    std::vector<LiveDevice> out;
    for (const auto& entry : entries) {
        for (const auto& paired : entry.receiver.devices) {
            // Without model info there is no serial or unit id to build an identity from, so the
            // device is left out.
            if (!paired.model_info) continue;
            const auto& info = *paired.model_info;
            LiveDevice device;
            // May be absent; the device is then listed under an "unknown" key but is never pushed
            // to.
            device.route = hid::route_for_slot(entry, paired.slot);
            device.match =
                device_match_key(device.route, paired.slot, info.serial_number, info.unit_id);
            device.key = match_key_text(device.match);
            device.model_key = model_key_of(info);
            device.serial = info.serial_number;
            device.unit_id = info.unit_id;
            device.online = paired.online;
            device.capabilities = paired.capabilities;
            device.slot = paired.slot;
            out.push_back(std::move(device));
        }
    }
    // A fixed order makes list positions comparable between snapshots, and full ties keep their
    // enumeration order.
    std::stable_sort(out.begin(), out.end(), compare_match_keys);
    return out;
}

// Returns indices into `fresh`. If A was online and B offline before, and A, B and C are now all
// online with routes, the result names B and C; with `force` it names all three.
std::vector<std::size_t> select_arrived_devices(std::span<const LiveDevice> fresh,
                                                std::span<const LiveDevice> previous, bool force) {
    std::vector<std::size_t> arrivals;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const auto& device = fresh[i];
        if (!device.online || !device.route) continue;
        if (force || previous.empty()) {
            arrivals.push_back(i);
            continue;
        }
        auto before = std::find_if(previous.begin(), previous.end(),
                                   [&](const LiveDevice& p) { return p.match == device.match; });
        if (before == previous.end() || !before->online) arrivals.push_back(i);
    }
    return arrivals;
}

// An empty field means "leave it alone". Resolution is set only when the device supports it and
// the user chose one.
std::pair<std::optional<hid::WheelResolution>, std::optional<bool>> wheel_mode_fields(
    const LiveDevice& device, const DeviceSettings& devices) {
    if (!device.capabilities) return {};
    auto it = devices.find(device.key);
    const core::DeviceConfig* entry = it == devices.end() ? nullptr : &it->second;
    std::optional<hid::WheelResolution> resolution;
    if (device.capabilities->hires_wheel && entry && entry->scroll_resolution) {
        resolution = *entry->scroll_resolution == core::ScrollResolution::High
                         ? hid::WheelResolution::High
                         : hid::WheelResolution::Low;
    }
    std::optional<bool> inverted;
    // A device that supports inversion always gets a value, false when it has no entry, which
    // clears an inversion set earlier.
    if (device.capabilities->scroll_inversion) inverted = entry ? entry->invert_scroll : false;
    return {resolution, inverted};
}

hid::Rgb scaled_lighting_colour(const core::Lighting& lighting) {
    auto scale = [&](std::uint8_t c) -> std::uint8_t {
        // Multiplying first keeps the precision that an early integer division would lose: 255 at
        // brightness 50 becomes 12750 / 100 = 127, rounded down.
        unsigned scaled = unsigned{c} * lighting.brightness / 100;
        return scaled > 255 ? c : static_cast<std::uint8_t>(scaled);
    };
    return {scale(lighting.color.red), scale(lighting.color.green), scale(lighting.color.blue)};
}

void apply_inventory_snapshot(Orchestrator& o, std::span<const hid::InventoryEntry> entries) {
    // A snapshot after Unavailable means the HID layer is back: apply it like any other.
    o.inventory.status = InventoryStatus::Enumerated;
    o.inventory.entries.assign(entries.begin(), entries.end());

    auto fresh = build_live_devices(entries);
    // Reading the flag also clears it, so one request forces one snapshot's pushes.
    bool force = std::exchange(o.force_push, false);
    auto previous_first_seen = std::exchange(o.first_seen, {});

    auto arrivals = select_arrived_devices(fresh, o.live_devices, force);
    std::set<std::string> first_seen;
    for (auto i : arrivals) {
        // Offline devices in the old list count as known, so one that merely comes back online
        // gets no second push.
        bool known = std::any_of(o.live_devices.begin(), o.live_devices.end(),
                                 [&](const LiveDevice& p) { return p.match == fresh[i].match; });
        if (!known) first_seen.insert(fresh[i].key);
    }
    // A device seen for the first time is pushed once more at the next snapshot: a device
    // that has just paired or woken often misses its first writes.
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const auto& device = fresh[i];
        // The last test avoids a double push when the device is already among this snapshot's
        // arrivals.
        if (device.online && device.route && previous_first_seen.contains(device.key) &&
            std::find(arrivals.begin(), arrivals.end(), i) == arrivals.end())
            arrivals.push_back(i);
    }
    std::sort(arrivals.begin(), arrivals.end());
    o.first_seen = std::move(first_seen);

    for (auto i : arrivals) push_settings(o, fresh[i]);

    bool unchanged = same_list(fresh, o.live_devices);
    // Stored even when unchanged, because same_list ignores online state and the next arrival
    // check depends on it.
    o.live_devices = std::move(fresh);
    if (unchanged) return;
    select_active_device(o);
    refresh_shared_state(o);
}

}  // namespace velmora::agent_core
