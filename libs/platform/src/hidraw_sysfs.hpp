#pragma once
// The hidraw nodes, read from sysfs: their list, the kernel HID device counter behind each
// (our stable interface id) and each node's top-level collections (one interface each),
// which hidapi 0.13 does not tell us on Linux. Also the classification of I/O errors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/hid_descriptor.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::platform::detail {

// One hidraw node (one entry per usage where the lister reports usages).
struct RawHidEntry {
    std::string path;  // /dev/hidrawN
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string product;
    std::optional<std::string> manufacturer;
    std::optional<std::string> serial;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
};

// Every hidraw node under <sysfs>/class/hidraw, described as hidapi's enumeration does: the
// buses it lists (USB, Bluetooth, I2C, SPI), names from the USB device above the node or else
// the kernel's HID_NAME, the serial from HID_UNIQ, paths under `dev_root`. Usages are left 0:
// they come from the report descriptor. A node whose HID device goes away while it is read is
// left out (hidapi 0.13's hid_enumerate crashes on one).
std::vector<RawHidEntry> list_hidraw_nodes(const std::filesystem::path& sysfs_root,
                                           const std::filesystem::path& dev_root);

// The counter of a kernel HID device name: "0003:046D:C548.0007" -> 7.
std::optional<std::uint32_t> parse_hid_device_counter(std::string_view name);

// The first collection of a node has the counter as its id; later ones carry their index
// in the upper half, so ids of one node differ and stay stable.
std::uint64_t make_interface_id(std::uint32_t counter, std::uint32_t index);
std::uint32_t interface_counter(std::uint64_t id);

// "hidraw3" from "/dev/hidraw3"; nullopt for names that cannot be a node.
std::optional<std::string> hidraw_node_name(std::string_view path);

// What <sysfs>/class/hidraw/<node>/device says of the node's HID device, read at once.
struct NodeDevice {
    std::uint32_t counter = 0;
    bool behind_hid_device = false;  // as node_behind_hid_device tells
};
// nullopt when the link cannot be read or does not name a HID device.
std::optional<NodeDevice> read_node_device(const std::filesystem::path& sysfs_root,
                                           const std::string& node);
// <sysfs>/class/hidraw/<node>/device names the HID device; nullopt when unreadable.
std::optional<std::uint32_t> read_node_counter(const std::filesystem::path& sysfs_root,
                                               const std::string& node);
// The node's HID device sits under another HID device: a device that a receiver driver
// (hid-logitech-dj) gave a node of its own, reached through the receiver instead.
bool node_behind_hid_device(const std::filesystem::path& sysfs_root, const std::string& node);
// Distinct top-level collections of the node's report descriptor, in descriptor order;
// empty when it cannot be parsed, nullopt when it cannot be read: the kernel drops a HID
// device's descriptor first when the device goes away, so its nodes are on their way out.
std::optional<std::vector<base::TopLevelCollection>> read_node_collections(
    const std::filesystem::path& sysfs_root, const std::string& node);
// The hidraw node whose HID device has this counter.
std::optional<std::string> find_node_by_counter(const std::filesystem::path& sysfs_root,
                                                std::uint32_t counter);

// One interface per distinct top-level collection of every node; nodes without a
// readable kernel device name are left out (they would have no stable id), and so are
// nodes behind another HID device. Ordered by the kernel HID device counter (arrival order).
std::vector<HidDeviceInfo> build_interfaces(const std::vector<RawHidEntry>& entries,
                                            const std::filesystem::path& sysfs_root);

enum class IoVerdict {
    Retry,         // passing (interrupted, would block): try again
    Disconnected,  // the device is gone
    Fatal,         // anything else: the handle cannot be used any more
};
// `err` is errno after the failing call (0 when hidapi did not set it), `text` hidapi's
// error string.
IoVerdict classify_io_error(int err, std::string_view text);

}  // namespace velmora::platform::detail
