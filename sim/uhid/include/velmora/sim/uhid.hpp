#pragma once
// The simulator's interfaces as real kernel HID devices, made through /dev/uhid: the kernel
// builds hidraw nodes (and, for a Unifying receiver with hid-logitech-dj loaded, nodes of
// its paired devices) on them, so the real HID access layer runs against the device models.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/sim/world.hpp"

namespace velmora::sim::uhid {

using Bytes = std::vector<std::uint8_t>;

// What a kernel HID device of one world interface looks like.
struct DeviceShape {
    Bytes descriptor;
    std::uint16_t bus = 0;  // BUS_USB or BUS_BLUETOOTH
    bool dj = false;        // the receiver speaks the Unifying receiver's DJ reports
};

// Receivers get the keyboard and mouse collections of a real receiver, then the HID++ short
// and long collections (and on a Unifying receiver the DJ collection); a HID++ device its
// HID++ collections (page 0xFF43 ones over Bluetooth); anything else the one collection its
// usages name.
DeviceShape shape_of(const InterfaceInfo& info, bool receiver, bool unifying);

// One paired slot as the DJ layer announces it.
struct DjSlot {
    std::uint8_t number = 0;
    std::uint16_t wpid = 0;
    bool online = false;
    bool keyboard = false;  // a keyboard's reports, else a mouse's
};

// The Unifying receiver's DJ side: the answer (input reports) to one output report of
// report id 0x20 or 0x21; nullopt when the report is no DJ command.
std::optional<std::vector<Bytes>> dj_answer(std::span<const std::uint8_t> report,
                                            const std::vector<DjSlot>& slots);
// The DJ connection-status report the receiver sends when a slot's link changes.
Bytes dj_connection_status(std::uint8_t slot, bool online);

class Frontend {
  public:
    // Presents every plugged interface of `world` through `uhid` and follows its plugs and
    // unplugs until destroyed. Fails when the uhid device cannot be opened.
    static std::expected<std::unique_ptr<Frontend>, std::string> start(
        World& world, std::filesystem::path uhid = "/dev/uhid");
    ~Frontend();
    Frontend(const Frontend&) = delete;
    Frontend& operator=(const Frontend&) = delete;

    struct Impl;

  private:
    explicit Frontend(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::sim::uhid
