/*
 * Turns the hidraw part of sysfs into a list of HID interfaces with ids that hold for as long as
 * the kernel device exists. list_hidraw_nodes describes each node from its uevent, and
 * build_interfaces then takes those entries, reads each node's device link and report descriptor,
 * and emits one interface per distinct top-level collection. Nothing is cached: each call reads
 * sysfs afresh, so a node may vanish between two reads, and a failed read normally means skipping
 * that node and not failing the whole list. The sysfs root is a parameter throughout, so another
 * directory tree can stand in for /sys.
 */
#include "hidraw_sysfs.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "velmora/base/log.hpp"

namespace velmora::platform::detail {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = "velmora::platform::hid";
// Size of the buffer for one report descriptor; bytes beyond it are not read.
constexpr std::size_t kMaxDescriptorBytes = 64 * 1024;

fs::path node_dir(const fs::path& sysfs_root, const std::string& node) {
    return sysfs_root / "class" / "hidraw" / node;
}

// A sysfs text attribute without its closing newline; nullopt when it cannot be read.
std::optional<std::string> read_attribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The whole text must be hexadecimal and fit 32 bits. "001A" gives 26, while an empty string,
// "0x1A" (parsing stops at the x) and nine significant digits all give nullopt.
std::optional<std::uint32_t> parse_hex(std::string_view digits) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// What a HID device's uevent says of it.
struct HidUevent {
    std::uint32_t bus = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string name;
    std::string uniq;
};

// HID_ID=0003:0000046D:0000C52B, HID_NAME and HID_UNIQ, all three as the kernel writes them.
std::optional<HidUevent> parse_hid_uevent(std::string_view text) {
    HidUevent out;
    bool id = false, name = false, uniq = false;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        // Without a newline eol is npos, so substr takes the rest as the last line and the next
        // statement empties the text, which ends the loop.
        const auto line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.starts_with("HID_ID=")) {
            const auto value = line.substr(7);
            const auto a = value.find(':');
            // A missing first colon is passed on as npos, so the single check below covers both
            // colons.
            const auto b = a == std::string_view::npos ? a : value.find(':', a + 1);
            if (b == std::string_view::npos) return std::nullopt;
            const auto bus = parse_hex(value.substr(0, a));
            const auto vendor = parse_hex(value.substr(a + 1, b - a - 1));
            const auto product = parse_hex(value.substr(b + 1));
            if (!bus || !vendor || !product) return std::nullopt;
            out.bus = *bus;
            // The kernel pads the ids to eight digits; the cast keeps the low 16 bits, so 0000046D
            // becomes 0x046D.
            out.vendor_id = static_cast<std::uint16_t>(*vendor);
            out.product_id = static_cast<std::uint16_t>(*product);
            id = true;
        } else if (line.starts_with("HID_NAME=")) {
            out.name = line.substr(9);
            name = true;
        } else if (line.starts_with("HID_UNIQ=")) {
            out.uniq = line.substr(9);
            uniq = true;
        }
    }
    // The name and serial may be empty, but their lines must be there. A uevent lacking one of the
    // three is treated as unreadable, and the node is left out of the list.
    if (!id || !name || !uniq) return std::nullopt;
    return out;
}

constexpr std::uint32_t kBusUsb = 0x03, kBusBluetooth = 0x05, kBusI2c = 0x18, kBusSpi = 0x1C;

// The USB device the HID device hangs under; nullopt for virtual ones (uhid) and other buses.
std::optional<fs::path> usb_device_above(const fs::path& hid_device, const fs::path& sysfs_root) {
    std::error_code ec;
    // hid_device comes in with its links resolved, so the stopping point must be resolved too, or
    // the comparison below would miss it when sysfs_root itself contains a link.
    const auto top = fs::weakly_canonical(sysfs_root / "devices", ec);
    // Climbs from the parent towards the devices directory. The second condition ends the walk at
    // the filesystem root, whose parent is itself, should the path lie outside that directory.
    for (auto dir = hid_device.parent_path(); dir != top && dir != dir.parent_path();
         dir = dir.parent_path()) {
        const auto uevent = read_attribute(dir / "uevent");
        // The added newlines make the search match a whole line even at the start or end of the
        // file. A USB interface directory, which has DEVTYPE=usb_interface, is passed over on the
        // way up.
        if (uevent && ("\n" + *uevent + "\n").find("\nDEVTYPE=usb_device\n") != std::string::npos)
            return dir;
    }
    return std::nullopt;
}
}  // namespace

std::vector<RawHidEntry> list_hidraw_nodes(const fs::path& sysfs_root, const fs::path& dev_root) {
    std::vector<RawHidEntry> out;
    std::error_code ec;
    fs::directory_iterator it(sysfs_root / "class" / "hidraw", ec), end;
    // An error while advancing ends the loop, and the entries gathered so far are still returned.
    // A missing class directory gives an empty list the same way.
    for (; !ec && it != end; it.increment(ec)) {
        const auto node = it->path().filename().string();
        std::error_code link_ec;
        // Resolving the link yields the real place in the device tree, which usb_device_above
        // needs: its parents there are the hardware the node hangs on.
        const auto hid_device = fs::canonical(node_dir(sysfs_root, node) / "device", link_ec);
        if (link_ec) continue;
        const auto uevent = read_attribute(hid_device / "uevent");
        const auto hid = uevent ? parse_hid_uevent(*uevent) : std::nullopt;
        if (!hid) {
            VLOG_DEBUG(kLog, "HID node without a readable uevent", log::field("node", node));
            continue;
        }
        RawHidEntry entry;
        entry.path = (dev_root / node).string();
        entry.vendor_id = hid->vendor_id;
        entry.product_id = hid->product_id;
        // An empty serial stays nullopt, so callers can tell "none" from a value.
        if (!hid->uniq.empty()) entry.serial = hid->uniq;
        if (hid->bus == kBusUsb) {
            if (const auto usb = usb_device_above(hid_device, sysfs_root)) {
                entry.manufacturer = read_attribute(*usb / "manufacturer");
                entry.product = read_attribute(*usb / "product").value_or("");
            } else {
                entry.product = hid->name;  // a virtual device (uhid) has no USB strings
            }
        } else if (hid->bus == kBusBluetooth || hid->bus == kBusI2c || hid->bus == kBusSpi) {
            entry.product = hid->name;
        } else {
            continue;
        }
        if (entry.manufacturer && entry.manufacturer->empty()) entry.manufacturer.reset();
        out.push_back(std::move(entry));
    }
    return out;
}

// Splits at the last dot and asks for exactly two colons before it, which tells HID device names
// from other sysfs names: "0003:046D:C548.001A" gives 26, but the USB interface "1-2:1.2" has one
// colon and gives nullopt. read_node_device relies on this for the parent directory.
std::optional<std::uint32_t> parse_hid_device_counter(std::string_view name) {
    // bus:vendor:product.counter, each part hexadecimal.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto head = name.substr(0, dot);
    if (std::count(head.begin(), head.end(), ':') != 2) return std::nullopt;
    const auto digits = name.substr(dot + 1);
    if (digits.size() > 8) return std::nullopt;
    return parse_hex(digits);
}

// Counter 7 with index 0 gives 7, and with index 2 gives 0x200000007. Since the counter fills the
// whole lower half, interface_counter gets it back by plain truncation.
std::uint64_t make_interface_id(std::uint32_t counter, std::uint32_t index) {
    return (static_cast<std::uint64_t>(index) << 32) | counter;
}

std::uint32_t interface_counter(std::uint64_t id) {
    return static_cast<std::uint32_t>(id);
}

std::optional<std::string> hidraw_node_name(std::string_view path) {
    const auto slash = path.rfind('/');
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // The name becomes one component of a sysfs path. "." and ".." would point at a different
    // directory, and an embedded NUL would cut the path short when it reaches the system.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
        return std::nullopt;
    return name;
}

// Both answers come from one resolved path: the last component gives the counter, and its parent
// tells whether another HID device lies above. For .../0003:046D:C52B.0003/0003:046D:4051.0004 the
// counter is 4 and behind_hid_device is true.
std::optional<NodeDevice> read_node_device(const fs::path& sysfs_root, const std::string& node) {
    std::error_code ec;
    const auto target = fs::canonical(node_dir(sysfs_root, node) / "device", ec);
    if (ec) return std::nullopt;
    const auto counter = parse_hid_device_counter(target.filename().string());
    if (!counter) return std::nullopt;
    return NodeDevice{
        *counter, parse_hid_device_counter(target.parent_path().filename().string()).has_value()};
}

std::optional<std::uint32_t> read_node_counter(const fs::path& sysfs_root,
                                               const std::string& node) {
    const auto device = read_node_device(sysfs_root, node);
    if (!device) return std::nullopt;
    return device->counter;
}

// Also false when the link cannot be read, so false alone does not show that the node exists.
// build_interfaces therefore uses read_node_device, which keeps the two cases apart.
bool node_behind_hid_device(const fs::path& sysfs_root, const std::string& node) {
    const auto device = read_node_device(sysfs_root, node);
    return device && device->behind_hid_device;
}

std::optional<std::vector<base::TopLevelCollection>> read_node_collections(
    const fs::path& sysfs_root, const std::string& node) {
    std::ifstream in(node_dir(sysfs_root, node) / "device" / "report_descriptor", std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes(kMaxDescriptorBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A short read sets eof and fail, which is normal here as the buffer is larger than the file;
    // only bad() or zero bytes count as unreadable.
    if (in.bad() || in.gcount() == 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    auto parsed = base::parse_report_descriptor(bytes);
    if (!parsed) {
        VLOG_DEBUG(kLog, "unparsable report descriptor", log::field("node", node),
                   log::field("error", parsed.error().display()));
        // Empty and not nullopt: the node is still there, and build_interfaces then falls back to
        // the listed usages.
        return std::vector<base::TopLevelCollection>{};
    }
    std::vector<base::TopLevelCollection> distinct;
    // The first of equal collections stays in place, so A, B, A becomes A, B with indexes 0 and 1.
    // These positions go into the interface ids, so changing the order or the filtering changes
    // the ids.
    for (const auto& c : parsed->collections)
        if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) distinct.push_back(c);
    return distinct;
}

std::optional<std::string> find_node_by_counter(const fs::path& sysfs_root, std::uint32_t counter) {
    std::error_code ec;
    fs::directory_iterator it(sysfs_root / "class" / "hidraw", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto node = it->path().filename().string();
        // A node without a readable counter gives nullopt, which equals no counter, so it is
        // simply passed over.
        if (read_node_counter(sysfs_root, node) == counter) return node;
    }
    return std::nullopt;
}

std::vector<HidDeviceInfo> build_interfaces(const std::vector<RawHidEntry>& entries,
                                            const fs::path& sysfs_root) {
    std::vector<HidDeviceInfo> out;
    std::vector<std::string> seen_paths;
    for (const auto& entry : entries) {
        // A lister may repeat a path once per usage. The first entry supplies names and ids for
        // the node; the later ones matter only for their usages in the fallback below.
        if (std::find(seen_paths.begin(), seen_paths.end(), entry.path) != seen_paths.end())
            continue;
        seen_paths.push_back(entry.path);

        const auto node = hidraw_node_name(entry.path);
        // One reading of the node's device link: read twice, a node that goes away in between
        // would pass for one of its own, under the id of a device behind a receiver.
        const auto device = node ? read_node_device(sysfs_root, *node) : std::nullopt;
        if (!device) {
            VLOG_DEBUG(kLog, "HID node without a kernel device name",
                       log::field("path", entry.path));
            continue;
        }
        if (device->behind_hid_device) {
            VLOG_DEBUG(kLog, "HID node of a device behind a receiver; reached through the receiver",
                       log::field("path", entry.path));
            continue;
        }
        auto read = read_node_collections(sysfs_root, *node);
        if (!read) {
            // Usages the lister read a moment ago count collections their own way and would
            // announce one under an index it never had.
            VLOG_DEBUG(kLog, "HID node going away: its report descriptor is gone",
                       log::field("path", entry.path));
            continue;
        }
        auto collections = std::move(*read);
        if (collections.empty()) {
            // A descriptor we cannot make sense of: take the usages listed for the node.
            for (const auto& e : entries) {
                // All entries are searched, since those sharing this path need not be adjacent.
                // Entries from list_hidraw_nodes carry usage 0 and page 0, so such a node still
                // gets one interface, with both left at 0.
                const base::TopLevelCollection c{e.usage_page, e.usage};
                if (e.path == entry.path &&
                    std::find(collections.begin(), collections.end(), c) == collections.end())
                    collections.push_back(c);
            }
        }
        for (std::uint32_t index = 0; index < collections.size(); ++index) {
            HidDeviceInfo info;
            info.name = entry.product;
            info.manufacturer = entry.manufacturer;
            info.serial = entry.serial;
            info.id = make_interface_id(device->counter, index);
            info.vendor_id = entry.vendor_id;
            info.product_id = entry.product_id;
            info.usage_page = collections[index].usage_page;
            info.usage = collections[index].usage;
            out.push_back(std::move(info));
        }
    }
    // Nodes are listed in no order of meaning; the kernel numbers HID devices as they
    // arrive, which gives a stable order across runs.
    std::stable_sort(out.begin(), out.end(), [](const HidDeviceInfo& a, const HidDeviceInfo& b) {
        // Only the counter is compared, so the interfaces of one node count as equal and the
        // stable sort keeps them in collection order.
        return interface_counter(a.id) < interface_counter(b.id);
    });
    return out;
}

// The errno decides first; the text is consulted only for values the switch does not list,
// including 0. So 0 with a text containing "disconnected" means Disconnected, and EPIPE without it
// means Fatal.
IoVerdict classify_io_error(int err, std::string_view text) {
    switch (err) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Where the two constants are equal, as on Linux, a second label with the same value would
        // not compile.
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
            return IoVerdict::Retry;
        case ENODEV:
        case ENXIO:
        case EIO:
        case ESHUTDOWN:
        case ENOENT:
            return IoVerdict::Disconnected;
        default:
            break;
    }
    // hidapi reports a hang-up seen by poll() with a text of its own and no errno.
    if (text.find("disconnected") != std::string_view::npos) return IoVerdict::Disconnected;
    return IoVerdict::Fatal;
}

}  // namespace velmora::platform::detail
