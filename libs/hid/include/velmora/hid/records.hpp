#pragma once
// Device-level records shared by the inventory, the settings store and the agent's RPC.
// Fields are declared in their serialization order; equality is field by field.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::hid {

enum class DeviceType : std::uint8_t {
    Mouse,
    Keyboard,
    Numpad,
    Presenter,
    Remote,
    Trackball,
    Touchpad,
    Tablet,
    Gamepad,
    Joystick,
    Headset,
    Unknown,
};

// The kinds of connection a device reports.
struct DeviceTransports {
    bool usb = false;
    bool equad = false;
    bool btle = false;
    bool bluetooth = false;

    bool operator==(const DeviceTransports&) const = default;
};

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
