/*
 * Lets tests see which device writes the code under test asks for, and feeds it inventories built
 * by hand. A request to the recording class becomes one text line, appended under a mutex, and
 * take() hands over the lines so far and empties the list. On the input side a plain slot
 * description turns into a paired device, which is then placed in a receiver entry or a direct
 * entry. These two differ in whether a receiver uid is set. No hardware is touched.
 */
#pragma once
// Fixtures of the agent-core tests: a recording write layer, inventory entries and device
// settings in a few lines.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/agent_core/write_requests.hpp"
#include "velmora/core/settings.hpp"
#include "velmora/hid/inventory/records.hpp"

namespace velmora::agent_core::testing {

// Every request as one line: "dpi slot 2 on receiver ABC 1600", "wheel - None Some(false)".
class RecordingWrites final : public DeviceWrites {
  public:
    // The target handle is ignored here and in the other overrides that get one, so a line tells
    // which route was asked for, not which channel would serve it.
    void dpi(const TargetRouteHandle&, std::optional<hid::DeviceRoute> route,
             std::uint32_t dpi) override {
        add("dpi " + where(route) + " " + std::to_string(dpi));
    }
    void smartshift(const TargetRouteHandle&, std::optional<hid::DeviceRoute> route,
                    hid::SmartShiftSettings s) override {
        add("smartshift " + where(route) + " " + std::string(hid::debug_name(s.mode)) + " " +
            std::to_string(s.auto_disengage) + " " + std::to_string(s.tunable_torque));
    }
    void smartshift_toggle(const TargetRouteHandle&,
                           std::optional<hid::DeviceRoute> route) override {
        add("toggle " + where(route));
    }
    void wheel_mode(const TargetRouteHandle&, std::optional<hid::DeviceRoute> route,
                    std::optional<hid::WheelResolution> resolution,
                    std::optional<bool> inverted) override {
        // An unset field is written as None, which keeps "leave as it is" apart from false: High
        // without an inversion and without a route gives "wheel - High None".
        std::string r = resolution ? std::string(hid::debug_name(*resolution)) : "None";
        std::string i = inverted ? (*inverted ? "true" : "false") : "None";
        add("wheel " + where(route) + " " + r + " " + i);
    }
    void lighting(hid::DeviceRoute route, hid::Rgb c) override {
        add("lighting " + route.display() + " " + std::to_string(c.r) + "," + std::to_string(c.g) +
            "," + std::to_string(c.b));
    }

    // Swapping in an empty list means that a second call returns only what was requested since the
    // first.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

  private:
    static std::string where(const std::optional<hid::DeviceRoute>& route) {
        return route ? route->display() : "-";
    }
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The values are positional, so this depends on the field order of hid::Capabilities: the first
// two are on, the third is off, and the arguments fill the last two.
inline hid::Capabilities caps(bool inversion, bool hires) {
    return {true, true, false, inversion, hires};
}

// With model_info false the serial, unit id and model id below are not used at all, because
// paired() then leaves the device's model info unset.
struct SlotFixture {
    std::uint8_t slot = 1;
    bool online = true;
    std::optional<std::string> serial = std::nullopt;
    std::array<std::uint8_t, 4> unit_id{1, 2, 3, 4};
    std::optional<hid::Capabilities> capabilities = std::nullopt;
    bool model_info = true;
    std::uint16_t model_id = 0x4082;
};

inline hid::PairedDevice paired(const SlotFixture& s) {
    hid::PairedDevice d;
    d.slot = s.slot;
    d.online = s.online;
    d.capabilities = s.capabilities;
    if (s.model_info) {
        hid::DeviceModelInfo info;
        info.serial_number = s.serial;
        info.unit_id = s.unit_id;
        // Only the first of the three model ids is filled; the others stay 0.
        info.model_ids = {s.model_id, 0, 0};
        d.model_info = info;
    }
    return d;
}

// Devices are listed in the order of the given slots; the slot numbers are neither sorted nor
// checked for duplicates.
inline hid::InventoryEntry receiver_entry(std::string uid, std::vector<SlotFixture> slots,
                                          std::uint16_t pid = 0xC548) {
    hid::InventoryEntry e;
    e.name = "USB Receiver";
    e.receiver.vendor_id = 0x046D;
    e.receiver.product_id = pid;
    e.receiver.receiver_uid = std::move(uid);
    for (auto& s : slots) e.receiver.devices.push_back(paired(s));
    return e;
}

// The receiver uid stays unset, and that absence is what sets this entry apart from one made by
// receiver_entry().
inline hid::InventoryEntry direct_entry(std::uint16_t pid, SlotFixture slot) {
    hid::InventoryEntry e;
    e.name = "Mouse";
    e.receiver.vendor_id = 0x046D;
    e.receiver.product_id = pid;
    e.receiver.devices.push_back(paired(slot));
    return e;
}

}  // namespace velmora::agent_core::testing
