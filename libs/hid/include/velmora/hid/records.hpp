#pragma once
// Device-level records shared by the inventory, the settings store and the agent's RPC.
// Fields are declared in their serialization order; equality is field by field.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "hidpp/feature_values.hpp"

namespace velmora::hid {

// The device kind and the connection kinds are the protocol library's own values.
using DeviceType = hidpp::DeviceType;
using DeviceTransports = hidpp::DeviceTransports;

struct DeviceModelInfo {
    std::uint8_t entity_count = 0;
    std::optional<std::string> serial_number;
    std::array<std::uint8_t, 4> unit_id{};
    DeviceTransports transports;
    std::array<std::uint16_t, 3> model_ids{};
    std::uint8_t extended_model_id = 0;

    bool operator==(const DeviceModelInfo&) const = default;
};

// What a device can be configured for.
struct Capabilities {
    bool buttons = false;
    bool pointer = false;
    bool lighting = false;
    bool scroll_inversion = false;
    bool hires_wheel = false;

    bool operator==(const Capabilities&) const = default;
};

}  // namespace velmora::hid
