// The hidapi implementation on a fake sysfs tree and a fake hidapi backend.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "hidraw_sysfs.hpp"
#include "input_fanout.hpp"
#include "raw_hid.hpp"
#include "test_support.hpp"
#include "velmora/platform/hid_backends.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using detail::IoVerdict;
using detail::RawHidEntry;
using detail::RawIoResult;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Usage page 0xFF00 with collections of usages 1, 2, 1 (a duplicate) and 4.
const Bytes kReceiverDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06,
    0x09, 0x01, 0x81, 0x00, 0xC0, 0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85,
    0x11, 0x95, 0x13, 0x09, 0x02, 0x81, 0x00, 0xC0, 0x06, 0x00, 0xFF, 0x09, 0x01,
    0xA1, 0x01, 0xC0, 0x06, 0x00, 0xFF, 0x09, 0x04, 0xA1, 0x01, 0xC0,
};
// One collection: usage page 0xFF00, usage 2.
const Bytes kLongHidppDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85,
                                    0x11, 0x95, 0x13, 0x09, 0x02, 0x81, 0x00, 0xC0};

// Both roots sit side by side under one temporary directory, so a test passes sysfs() and dev()
// where the code under test would otherwise use the machine's own /sys and /dev. Everything here
// is ordinary directories, links and files, which is why a test can also delete or replace single
// pieces by hand.
class FakeSysfs {
  public:
    fs::path sysfs() const { return dir_.path() / "sys"; }
    fs::path dev() const { return dir_.path() / "dev"; }

    FakeSysfs() {
        fs::create_directories(sysfs() / "class" / "hidraw");
        fs::create_directories(dev());
    }

    // <sys>/class/hidraw/<node>/device -> <sys>/devices/<parent>/<hid_name>, as the kernel
    // lays it out.
    void add_node(const std::string& node, const std::string& hid_name,
                  std::optional<Bytes> descriptor, const fs::path& parent = "usb1") {
        // The parent is relative to devices/ and may itself end in a HID device's name, which is
        // how a test nests one HID device under another. With the default parent, the name
        // 0003:046D:C548.0007 gives sys/devices/usb1/0003:046D:C548.0007.
        const auto device = sysfs() / "devices" / parent / hid_name;
        fs::create_directories(device);
        // Without a descriptor the device directory exists but has no report_descriptor file. That
        // is a different case from a descriptor whose bytes cannot be parsed, and build_interfaces
        // is expected to treat the two differently.
        if (descriptor) {
            std::ofstream out(device / "report_descriptor", std::ios::binary);
            out.write(reinterpret_cast<const char*>(descriptor->data()),
                      static_cast<std::streamsize>(descriptor->size()));
        }
        fs::create_directories(sysfs() / "class" / "hidraw" / node);
        // The link comes after the device directory and its descriptor, so whoever can follow it
        // finds them already in place. Creating it throws if it exists, so a node must be removed
        // before it is added a second time.
        fs::create_directory_symlink(device, sysfs() / "class" / "hidraw" / node / "device");
        // An ordinary file stands in for the device node. FakeBackend does not open it, but one
        // test deletes it to make the node vanish while its sysfs entry stays.
        std::ofstream(dev() / node).put('\0');
    }
    void add_node_without_device_link(const std::string& node) {
        fs::create_directories(sysfs() / "class" / "hidraw" / node);
    }
    // Takes away the class entry and the file under dev, but not the directory under devices/,
    // because remove_all deletes the device link without following it. A test that wants the HID
    // device gone as well has to remove that directory itself.
    void remove_node(const std::string& node) {
        fs::remove_all(sysfs() / "class" / "hidraw" / node);
        fs::remove(dev() / node);
    }

  private:
    TempDir dir_;
};

// Builds what hidapi would report for one node and usage. The vendor and product ids are the same
// for every entry, even where the kernel name in the tree carries others, so tests tell nodes
// apart by the counter in that name. The serial stays unset.
RawHidEntry entry(std::string path, std::uint16_t page, std::uint16_t usage,
                  std::string product = "USB Receiver") {
    RawHidEntry e;
    e.path = std::move(path);
    e.vendor_id = 0x046D;
    e.product_id = 0xC548;
    e.product = std::move(product);
    e.manufacturer = "Logitech";
    e.usage_page = page;
    e.usage = usage;
    return e;
}

// The counter is the hexadecimal number after the dot, so 00AB reads as 171. It has to fit 32
// bits: FFFFFFFF is the largest accepted, and 100000000 is refused rather than cut down to 0. An
// empty or partly hexadecimal number, or a name lacking one of the three parts before the dot,
// gives no counter at all.
TEST(Hidraw, KernelDeviceNameCounter) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> counter;
    };
    const Case cases[] = {
        {"0003:046D:C548.0007", 7},
        {"0005:046D:B023.00AB", 0xAB},
        {"0003:046D:C548.FFFFFFFF", 0xFFFFFFFFu},
        {"0003:046D:C548.100000000", std::nullopt},
        {"0003:046D:C548.", std::nullopt},
        {"0003:046D:C548.00x7", std::nullopt},
        {"0003:046D:C548", std::nullopt},
        {"046D:C548.0007", std::nullopt},
        {"hidraw0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::parse_hid_device_counter(c.name), c.counter) << c.name;
}

// The verdict depends on the error number and the text together: with error number 0, the text
// alone separates a disconnect from a fatal error. Fatal does not always end the connection, since
// a write that fails with EPIPE is reported to its caller and the next write still goes through.
TEST(Hidraw, ErrorClassification) {
    struct Case {
        int err;
        const char* text;
        IoVerdict verdict;
    };
    const Case cases[] = {
        {ENODEV, "No such device", IoVerdict::Disconnected},
        {EIO, "Input/output error", IoVerdict::Disconnected},
        {ESHUTDOWN, "", IoVerdict::Disconnected},
        {ENXIO, "", IoVerdict::Disconnected},
        {ENOENT, "", IoVerdict::Disconnected},
        // hidapi's own text for a hang-up seen by poll(), with no errno behind it.
        {0, "hid_read_timeout: unexpected poll error (device disconnected)",
         IoVerdict::Disconnected},
        {EINTR, "Interrupted system call", IoVerdict::Retry},
        {EAGAIN, "", IoVerdict::Retry},
        {EINPROGRESS, "", IoVerdict::Retry},
        {EPIPE, "Broken pipe", IoVerdict::Fatal},
        {EINVAL, "Invalid argument", IoVerdict::Fatal},
        {0, "", IoVerdict::Fatal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::classify_io_error(c.err, c.text), c.verdict) << c.err << " " << c.text;
}

TEST(Hidraw, OneInterfacePerDistinctTopLevelCollectionInTheOrderTheKernelMadeThem) {
    FakeSysfs tree;
    tree.add_node("hidraw0", "0003:046D:C548.0007", kReceiverDescriptor);
    tree.add_node("hidraw1", "0003:046D:C52B.001A", Bytes{0x01});   // unparsable descriptor
    tree.add_node("hidraw2", "0005:046D:B023.0002", std::nullopt);  // no descriptor: going away
    tree.add_node_without_device_link("hidraw3");

    // For hidraw0 these entries name usages 1 and 2 only, yet usage 4 is expected below, because a
    // readable descriptor takes precedence over what hidapi reports. For hidraw1 the descriptor
    // does not parse, so its entries are used instead and the repeated usage 1 is dropped.
    const std::vector<RawHidEntry> entries = {
        entry("/dev/hidraw0", 0xFF00, 0x0001),
        entry("/dev/hidraw0", 0xFF00, 0x0002),  // hidapi repeating a node: merged
        entry("/dev/hidraw1", 0xFF00, 0x0001),
        entry("/dev/hidraw1", 0xFF00, 0x0002),
        entry("/dev/hidraw1", 0xFF00, 0x0001),
        entry("/dev/hidraw2", 0x0001, 0x0002, "MX Master 3"),
        entry("/dev/hidraw3", 0xFF00, 0x0002),  // no kernel device name: no stable id
    };
    const auto list = detail::build_interfaces(entries, tree.sysfs());

    // An id holds the kernel's counter in its low 32 bits and the index of the collection above
    // them. The index counts distinct collections: the receiver's usages 1, 2, 1, 4 become 1, 2,
    // 4, so usage 4 has index 2 and its id is 0x200000007.
    struct Expected {
        std::uint64_t id;
        std::uint16_t page, usage;
        const char* name;
    };
    // In the order the kernel made the HID devices, whatever order hidapi lists them in.
    const Expected expected[] = {
        {0x7, 0xFF00, 0x0001, "USB Receiver"},
        {(1ull << 32) | 0x7, 0xFF00, 0x0002, "USB Receiver"},
        {(2ull << 32) | 0x7, 0xFF00, 0x0004, "USB Receiver"},
        // With a descriptor we cannot parse, the usages hidapi reported.
        {0x1A, 0xFF00, 0x0001, "USB Receiver"},
        {(1ull << 32) | 0x1A, 0xFF00, 0x0002, "USB Receiver"},
    };
    // This has to be an ASSERT, because the loop uses the list's size to index the expected array
    // and would run past its end if the list were longer.
    ASSERT_EQ(list.size(), std::size(expected));
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].id, expected[i].id) << i;
        EXPECT_EQ(list[i].usage_page, expected[i].page) << i;
        EXPECT_EQ(list[i].usage, expected[i].usage) << i;
        EXPECT_EQ(list[i].name, expected[i].name) << i;
        EXPECT_EQ(list[i].vendor_id, 0x046D);
        EXPECT_EQ(list[i].manufacturer, "Logitech");
        EXPECT_EQ(list[i].serial, std::nullopt);
    }
    // The lookup in the other direction, from the counter in an id back to the node that has it
    // now. A counter that no node carries gives nothing, as 0x99 does here.
    EXPECT_EQ(detail::find_node_by_counter(tree.sysfs(), 0x1A), "hidraw1");
    EXPECT_EQ(detail::find_node_by_counter(tree.sysfs(), 0x99), std::nullopt);
}

TEST(Hidraw, NodesBehindAnotherHidDeviceAreLeftOutBluetoothOnesStay) {
    FakeSysfs tree;
    // The last component is the receiver's own HID device name. Nodes added with this path as
    // their parent therefore have a HID device above them, and that is what marks them as children
    // to leave out.
    const fs::path receiver = "pci0000:00/usb1/1-1/1-1:1.2/0003:046D:C52B.0003";
    tree.add_node("hidraw0", "0003:046D:C52B.0003", kReceiverDescriptor,
                  "pci0000:00/usb1/1-1/1-1:1.2");
    // Children the receiver driver made for its paired devices.
    tree.add_node("hidraw1", "0003:046D:4069.0004", std::nullopt, receiver);
    tree.add_node("hidraw2", "0003:046D:406A.0005", std::nullopt, receiver);
    // A Bluetooth mouse that the kernel's HID++ driver owns hangs under its connection.
    tree.add_node("hidraw3", "0005:046D:B023.0006", kLongHidppDescriptor, "virtual/hci0/hci0:256");
    // A virtual receiver made through uhid, as in the real-kernel test.
    tree.add_node("hidraw4", "0003:046D:C548.0007", kLongHidppDescriptor, "virtual/misc/uhid");

    const std::vector<RawHidEntry> entries = {entry("/dev/hidraw0", 0xFF00, 0x0001),
                                              entry("/dev/hidraw1", 0xFF00, 0x0002, "MX Master"),
                                              entry("/dev/hidraw2", 0xFF00, 0x0002, "MX Anywhere"),
                                              entry("/dev/hidraw3", 0xFF43, 0x0202, "MX Master 3"),
                                              entry("/dev/hidraw4", 0xFF00, 0x0002)};
    // Only the counters are compared, since they tell which node an interface came from. The
    // receiver appears three times, once for each distinct collection, the Bluetooth mouse and the
    // virtual receiver once each, and the children's counters 4 and 5 not at all.
    std::vector<std::uint32_t> counters;
    for (const auto& i : detail::build_interfaces(entries, tree.sysfs()))
        counters.push_back(detail::interface_counter(i.id));
    EXPECT_EQ(counters, (std::vector<std::uint32_t>{0x3, 0x3, 0x3, 0x6, 0x7}));

    EXPECT_TRUE(detail::node_behind_hid_device(tree.sysfs(), "hidraw1"));
    EXPECT_FALSE(detail::node_behind_hid_device(tree.sysfs(), "hidraw3"));
    EXPECT_FALSE(detail::node_behind_hid_device(tree.sysfs(), "hidraw9"));  // no such node
}

// A paired device's node under a receiver that is going away must never pass for a node of its
// own: listed once and gone the next moment, it would be a phantom arrival. Whatever moment the
// listing catches it at, it is left out.
TEST(Hidraw, ANodeBehindAReceiverIsNeverListedWhileItComesAndGoes) {
    FakeSysfs tree;
    const fs::path receiver = "pci0000:00/usb1/1-1/1-1:1.2/0003:046D:C52B.0003";
    tree.add_node("hidraw0", "0003:046D:C52B.0003", kReceiverDescriptor,
                  "pci0000:00/usb1/1-1/1-1:1.2");
    const std::vector<RawHidEntry> entries = {entry("/dev/hidraw0", 0xFF00, 0x0001),
                                              entry("/dev/hidraw1", 0xFF00, 0x0002, "MX")};
    std::atomic<bool> stop{false};
    // Each turn takes the child through its partial states: a class entry without its link, a
    // complete node, no class entry while the device directory is still there, and nothing. The
    // listing below runs at the same time and can meet any of them.
    std::thread comes_and_goes([&] {
        while (!stop.load()) {
            tree.add_node("hidraw1", "0003:046D:4069.0004", std::nullopt, receiver);
            tree.remove_node("hidraw1");
            // With an error code this removal reports failure instead of throwing. An exception
            // leaving the thread's function would end the whole test program.
            std::error_code ec;
            fs::remove_all(tree.sysfs() / "devices" / receiver / "0003:046D:4069.0004", ec);
        }
    });
    int listed = 0;
    // The entries name hidraw1 in every round, whether or not it exists at that moment, as if
    // hidapi had listed it just before. The many rounds are there to catch the tree in as many
    // different states as possible.
    for (int round = 0; round < 3000; ++round)
        for (const auto& i : detail::build_interfaces(entries, tree.sysfs()))
            if (detail::interface_counter(i.id) == 0x4) ++listed;
    // The thread uses the tree and the stop flag by reference, so it has to be joined before they
    // go out of scope. Nothing between its start and this point may return early, since destroying
    // a thread that is still joinable terminates the program.
    stop.store(true);
    comes_and_goes.join();
    EXPECT_EQ(listed, 0);
}

// A receiver going away loses its report descriptor, then its hidraw node, after hidapi has
// listed it. The usages hidapi read a moment before count its collections another way (a nested
// one too), so taking them would announce a collection under an index it never had, gone again
// at the next listing. Here the node goes away while its descriptor is being read.
TEST(Hidraw, ANodeThatGoesAwayWhileItsDescriptorIsReadIsLeftOut) {
    FakeSysfs tree;
    tree.add_node("hidraw0", "0003:046D:C548.0005", kReceiverDescriptor);
    tree.add_node("hidraw1", "0003:046D:C52B.0006", std::nullopt);
    const auto descriptor = tree.sysfs() / "devices/usb1/0003:046D:C52B.0006/report_descriptor";
    // A FIFO in place of the descriptor file gives the test a handle on the exact moment of the
    // read: opening it for reading blocks until a writer appears, so the listing stops there and
    // the other thread can act.
    ASSERT_EQ(::mkfifo(descriptor.c_str(), 0600), 0);

    // The node goes away between the listing's look at its device link and the descriptor read.
    std::thread removal([&] {
        // The deadline bounds the wait for a reader. If the listing never opened the descriptor,
        // the thread would give up after ten seconds and the join below would return, leaving the
        // expectation to decide instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int fd = -1;
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            // A non-blocking open of a FIFO for writing fails as long as nobody has it open for
            // reading. Success therefore proves that the listing has already reached the
            // descriptor.
            fd = ::open(descriptor.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The node is removed while the write end is still open. A reader waiting for data sees
        // neither bytes nor end of file until the close that follows, so by the time its read ends
        // the node is already gone. With the two steps swapped, the listing could finish before
        // the removal.
        tree.remove_node("hidraw1");
        if (fd >= 0) ::close(fd);
    });
    const std::vector<RawHidEntry> entries = {
        entry("/dev/hidraw0", 0xFF00, 0x0001), entry("/dev/hidraw1", 0x0001, 0x0006),
        entry("/dev/hidraw1", 0x0001, 0x0002), entry("/dev/hidraw1", 0x0001, 0x0001),
        entry("/dev/hidraw1", 0xFF00, 0x0001), entry("/dev/hidraw1", 0xFF00, 0x0002),
        entry("/dev/hidraw1", 0xFF00, 0x0004),
    };
    const auto list = detail::build_interfaces(entries, tree.sysfs());
    removal.join();

    std::vector<std::uint64_t> ids;
    for (const auto& i : list) ids.push_back(i.id);
    // Just the three collections of hidraw0 remain. An id with 6 in its low half would mean that
    // the usages hidapi reported for hidraw1 had been used after all.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{0x5, (1ull << 32) | 0x5, (2ull << 32) | 0x5}));
}

// The directory has to exist already, because opening a stream creates the file but no folders
// above it. Callers create the directories or add the node first.
void write_file(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// The id is bus, vendor and product in hexadecimal, with four, eight and eight digits. An empty
// uniq still writes its line, and the listing is expected to report that as no serial. The last
// line is the same for every bus, so the id is what tells a test's USB and Bluetooth devices
// apart.
std::string hid_uevent(const std::string& id, const std::string& name, const std::string& uniq) {
    return "DRIVER=hid-generic\nHID_ID=" + id + "\nHID_NAME=" + name +
           "\nHID_PHYS=usb-0000:00:14.0-1/input2\nHID_UNIQ=" + uniq + "\nMODALIAS=hid:b0003\n";
}

// The nodes are listed from sysfs as hidapi would describe them, and a HID device that goes
// away while it is read (its uevent gone first, or its link) is left out, not a crash.
TEST(Hidraw, NodesAreListedFromSysfsAndOnesGoingAwayAreLeftOut) {
    FakeSysfs tree;
    const fs::path usb_device = "pci0000:00/usb1/1-1";
    const auto devices = tree.sysfs() / "devices";
    fs::create_directories(devices / usb_device / "1-1:1.2");
    // The USB device is two levels above the HID device, with the interface directory between
    // them. Both have a uevent, and DEVTYPE tells them apart, so the search upwards has to pass
    // the interface to reach the manufacturer and product files.
    write_file(devices / usb_device / "uevent",
               "MAJOR=189\nDEVTYPE=usb_device\nPRODUCT=46d/c52b\n");
    write_file(devices / usb_device / "manufacturer", "Logitech\n");
    write_file(devices / usb_device / "product", "USB Receiver\n");
    write_file(devices / usb_device / "1-1:1.2/uevent", "DEVTYPE=usb_interface\n");
    tree.add_node("hidraw0", "0003:046D:C52B.0003", kReceiverDescriptor, usb_device / "1-1:1.2");
    // The name here differs from the USB device's product file on purpose. The expected product is
    // "USB Receiver", so the file wins over HID_NAME when there is a USB device above; hidraw1 and
    // hidraw2 have none and take their product from HID_NAME, with no manufacturer.
    write_file(devices / usb_device / "1-1:1.2/0003:046D:C52B.0003/uevent",
               hid_uevent("0003:0000046D:0000C52B", "Logitech USB Receiver", ""));
    // A virtual receiver made through uhid: USB by its id, with no USB device above it.
    tree.add_node("hidraw1", "0003:046D:C548.0004", kLongHidppDescriptor, "virtual/misc/uhid");
    write_file(devices / "virtual/misc/uhid/0003:046D:C548.0004/uevent",
               hid_uevent("0003:0000046D:0000C548", "velmora-sim/bolt", "8c1d4b2a"));
    tree.add_node("hidraw2", "0005:046D:B023.0005", kLongHidppDescriptor, "virtual/hci0");
    write_file(devices / "virtual/hci0/0005:046D:B023.0005/uevent",
               hid_uevent("0005:0000046D:0000B023", "MX Master 3", "d4:1a:2b:3c:4d:5e"));
    // Left out: a bus hidapi does not list, a HID device going away, a node without a device.
    tree.add_node("hidraw3", "0006:046D:0001.0006", kLongHidppDescriptor, "virtual/input");
    write_file(devices / "virtual/input/0006:046D:0001.0006/uevent",
               hid_uevent("0006:0000046D:00000001", "virtual", ""));
    // This device has its link and its descriptor but never gets a uevent, which is the state of a
    // HID device whose uevent has gone first.
    tree.add_node("hidraw4", "0003:046D:C539.0007", kLongHidppDescriptor);
    tree.add_node_without_device_link("hidraw5");
    tree.add_node("hidraw6", "0003:046D:C53F.0008", kLongHidppDescriptor);
    // The id has only two of its three parts, so no product can be read from it and the node is
    // left out like the others.
    write_file(devices / "usb1/0003:046D:C53F.0008/uevent", "HID_ID=0003:0000046D\nHID_NAME=x\n");

    auto entries = detail::list_hidraw_nodes(tree.sysfs(), "/dev");
    // The entries are compared by position below, and a directory gives its names in no fixed
    // order, so they are sorted by path first.
    std::ranges::sort(entries, {}, &RawHidEntry::path);
    struct Expected {
        const char* path;
        std::uint16_t product_id;
        const char* product;
        std::optional<std::string> manufacturer, serial;
    };
    const Expected expected[] = {
        {"/dev/hidraw0", 0xC52B, "USB Receiver", "Logitech", std::nullopt},
        {"/dev/hidraw1", 0xC548, "velmora-sim/bolt", std::nullopt, "8c1d4b2a"},
        {"/dev/hidraw2", 0xB023, "MX Master 3", std::nullopt, "d4:1a:2b:3c:4d:5e"},
    };
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].path, expected[i].path) << i;
        EXPECT_EQ(entries[i].vendor_id, 0x046D) << i;
        EXPECT_EQ(entries[i].product_id, expected[i].product_id) << i;
        EXPECT_EQ(entries[i].product, expected[i].product) << i;
        EXPECT_EQ(entries[i].manufacturer, expected[i].manufacturer) << i;
        EXPECT_EQ(entries[i].serial, expected[i].serial) << i;
    }
    // Listed this way, each node gives its descriptor's collections.
    std::vector<std::uint64_t> ids;
    for (const auto& i : detail::build_interfaces(entries, tree.sysfs())) ids.push_back(i.id);
    EXPECT_EQ(ids,
              (std::vector<std::uint64_t>{0x3, (1ull << 32) | 0x3, (2ull << 32) | 0x3, 0x4, 0x5}));
}

TEST(Hidraw, NoHidrawNodesIsAnEmptyList) {
    TempDir empty;  // not even a class/hidraw folder
    EXPECT_TRUE(detail::build_interfaces({}, empty.path()).empty());

    // This machine's own hidapi: an error would break every caller on a machine without
    // HID devices.
    auto real = make_hidapi_access()->enumerate();
    ASSERT_TRUE(real.has_value()) << real.error().display();
    std::error_code ec;
    bool any_hidraw = false;
    // The error code overloads turn a /dev that cannot be read into the end of the loop instead of
    // an exception. The result is required to be empty only when no hidraw node is found, because
    // otherwise it depends on the hardware of the machine running the test.
    for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec))
        any_hidraw |= it->path().filename().string().starts_with("hidraw");
    if (!any_hidraw) {
        EXPECT_TRUE(real->empty());
    }
}

// ---- the access layer on a fake hidapi ----

struct FakeNode {
    // Taken by the helpers below and by every FakeDevice call, because the access layer reads a
    // node in the background while the test pushes reports into it.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Bytes> input;
    std::optional<RawIoResult> read_failure;   // returned once the input is drained
    std::optional<RawIoResult> write_failure;  // the next write fails with it
    std::vector<Bytes> writes;
    // Follows the number of FakeDevice objects alive, while opens only ever grows. Together they
    // tell shared handles from new ones: a second open that joins the first leaves opens at 2, and
    // one that starts afresh brings it to 4.
    int live_handles = 0;
    int opens = 0;

    void push(Bytes report) {
        std::lock_guard lock(mutex);
        input.push_back(std::move(report));
        cv.notify_all();
    }
    void fail_reads(RawIoResult r) {
        std::lock_guard lock(mutex);
        read_failure = std::move(r);
        cv.notify_all();
    }
    int handles() {
        std::lock_guard lock(mutex);
        return live_handles;
    }
};

class FakeDevice final : public detail::RawHidDevice {
  public:
    explicit FakeDevice(std::shared_ptr<FakeNode> node) : node_(std::move(node)) {
        std::lock_guard lock(node_->mutex);
        ++node_->live_handles;
    }
    ~FakeDevice() override {
        std::lock_guard lock(node_->mutex);
        --node_->live_handles;
    }
    RawIoResult read(std::uint8_t* buffer, std::size_t size, int timeout_ms) override {
        std::unique_lock lock(node_->mutex);
        // The wait ends as soon as there is a report or a failure to return, and otherwise when
        // the timeout is over, in which case the result is 0 bytes with no error.
        node_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return !node_->input.empty() || node_->read_failure; });
        // Queued reports go before a failure, so a test can push reports, call fail_reads and rely
        // on the reports being handed out first.
        if (!node_->input.empty()) {
            auto report = std::move(node_->input.front());
            node_->input.pop_front();
            // A report longer than the buffer is cut to the buffer's size and the rest is dropped,
            // not kept for the next read.
            const auto n = std::min(size, report.size());
            std::copy_n(report.begin(), n, buffer);
            return {static_cast<int>(n), 0, {}};
        }
        // The failure is copied and stays set, so every further read fails the same way. A write
        // failure is different: it is cleared when it is returned and hits a single write.
        if (node_->read_failure) return *node_->read_failure;
        return {0, 0, {}};
    }
    RawIoResult write(const std::uint8_t* data, std::size_t size) override {
        std::lock_guard lock(node_->mutex);
        if (node_->write_failure) {
            auto r = *node_->write_failure;
            node_->write_failure.reset();
            return r;
        }
        node_->writes.emplace_back(data, data + size);
        return {static_cast<int>(size), 0, {}};
    }

  private:
    std::shared_ptr<FakeNode> node_;
};

class FakeBackend final : public detail::RawHidBackend {
  public:
    std::expected<std::vector<RawHidEntry>, std::string> enumerate() override {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::expected<std::unique_ptr<detail::RawHidDevice>, detail::RawOpenError> open(
        const std::string& path) override {
        std::lock_guard lock(mutex_);
        if (open_failure_) return std::unexpected(*open_failure_);
        auto& node = nodes_[path];
        if (!node) node = std::make_shared<FakeNode>();
        {
            // The constructor of FakeDevice locks the same mutex, which is not recursive, so this
            // lock has to end with its block before the device is made, or open would deadlock.
            // The order is the backend's mutex first and the node's second; nothing here takes
            // them the other way round.
            std::lock_guard node_lock(node->mutex);
            ++node->opens;
        }
        return std::make_unique<FakeDevice>(node);
    }

    // Sets what hidapi claims to see, independently of the sysfs tree. A test that plugs in or
    // removes a device changes both, since an entry with no matching node in the tree yields no
    // interface.
    void set_entries(std::vector<RawHidEntry> entries) {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
    }
    void fail_opens(std::optional<detail::RawOpenError> e) {
        std::lock_guard lock(mutex_);
        open_failure_ = std::move(e);
    }
    // Creates the node if nothing has opened it yet, so a test can queue reports or set a failure
    // before the open. The open then finds the same node under this path.
    std::shared_ptr<FakeNode> node(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto& node = nodes_[path];
        if (!node) node = std::make_shared<FakeNode>();
        return node;
    }
    // A replugged device gets a fresh node.
    void forget(const std::string& path) {
        std::lock_guard lock(mutex_);
        nodes_.erase(path);
    }

  private:
    std::mutex mutex_;
    std::vector<RawHidEntry> entries_;
    std::map<std::string, std::shared_ptr<FakeNode>> nodes_;
    std::optional<detail::RawOpenError> open_failure_;
};

class HidapiAccessTest : public ::testing::Test {
  protected:
    HidapiAccessTest() {
        tree.add_node("hidraw0", "0003:046D:C548.0007", kReceiverDescriptor);
        path = (tree.dev() / "hidraw0").string();
        // One entry is enough for all three interfaces, since the collections come from the
        // descriptor: interface(0) has usage 1, interface(1) usage 2 and interface(2) usage 4.
        backend->set_entries({entry(path, 0xFF00, 0x0001)});
        HidapiOptions options;
        options.sysfs_root = tree.sysfs();
        options.dev_root = tree.dev();
        // Short periods keep the tests quick, as closing a node and noticing a change in the list
        // may each have to wait for the current period to pass.
        options.read_slice = std::chrono::milliseconds(5);
        options.hotplug_period = std::chrono::milliseconds(5);
        access = detail::make_hidapi_access_on(backend, options);
    }

    // Lists the interfaces afresh on every call, so the answer follows the tree and the entries as
    // they are now. The checks are EXPECTs because ASSERT cannot be used in a function that
    // returns a value.
    HidDeviceInfo interface(std::size_t index) {
        auto list = access->enumerate();
        EXPECT_TRUE(list.has_value());
        EXPECT_GT(list->size(), index);
        return list->at(index);
    }

    // Members are destroyed in reverse order, so the access layer goes first and the tree it reads
    // goes last. Moving access above the tree or the backend would change that.
    FakeSysfs tree;
    std::string path;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<HidAccess> access;
};

TEST_F(HidapiAccessTest, OpensOfOneNodeShareOnePumpAndEachGetsEveryLaterReport) {
    auto first = access->open(interface(1));  // the long-report collection
    ASSERT_TRUE(first.has_value());
    auto node = backend->node(path);
    node->push({0x11, 0x01});
    EXPECT_EQ(testing::read_one(*first->reader), (Bytes{0x11, 0x01}));

    // Another collection of the same node: the same hidraw handles, no new opens.
    auto second = access->open(interface(0));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(node->opens, 2);  // one read handle and one write handle

    // The two readers were opened for different collections, yet both get both reports: delivery
    // is by node, not by report id. The second reader starts with this one, because the earlier
    // report had been delivered before it subscribed.
    node->push({0x10, 0x02});
    node->push({0x11, 0x03});
    for (auto* reader : {first->reader.get(), second->reader.get()}) {
        EXPECT_EQ(testing::read_one(*reader), (Bytes{0x10, 0x02}));
        EXPECT_EQ(testing::read_one(*reader), (Bytes{0x11, 0x03}));
    }

    ASSERT_TRUE(testing::write_one(*second->writer, {0x10, 0xFF, 0x00}).has_value());
    EXPECT_EQ(node->writes, (std::vector<Bytes>{{0x10, 0xFF, 0x00}}));

    // The node closes when the last reader and writer are gone, in either order.
    first = {};
    second->writer.reset();
    // The first open is gone completely and the second has only its reader left, yet both handles
    // are still open. Either half of an open keeps the whole node alive.
    EXPECT_EQ(node->handles(), 2);
    second->reader.reset();
    EXPECT_TRUE(testing::eventually([&] { return node->handles() == 0; }));
}

TEST_F(HidapiAccessTest, DisconnectDeliversQueuedReportsThenOneDisconnectedReadThenReadsPend) {
    auto opened = access->open(interface(0));
    ASSERT_TRUE(opened.has_value());
    auto node = backend->node(path);
    node->push({0x10, 0x01});
    node->fail_reads({-1, ENODEV, "No such device"});

    EXPECT_EQ(testing::read_one(*opened->reader), (Bytes{0x10, 0x01}));
    EXPECT_EQ(testing::read_one(*opened->reader), std::unexpected(HidError::disconnected()));
    testing::expect_read_pends_until_cancelled(*opened->reader);
    EXPECT_TRUE(testing::eventually([&] {
        auto r = testing::write_one(*opened->writer, {0x10, 0x00});
        return !r && r.error() == HidError::disconnected();
    }));
    // The fake was never told to fail writes, so any write that reached it would be recorded here.
    // An empty list shows that the access layer refused every attempt itself, including the first.
    EXPECT_TRUE(node->writes.empty());
}

// An open whose device went away before it subscribed (its pump may fail at once) still
// learns how the input ended, rather than waiting for input that cannot come.
TEST(InputFanout, ALateSubscriberLearnsHowTheInputEnded) {
    for (const auto& end : {std::optional<HidError>(HidError::disconnected()),
                            std::optional<HidError>(std::nullopt)}) {
        // Two ways to end are tried: with an error, each queue yields it as one last item and then
        // reports Closed; without one, the queue is closed straight away. The late subscriber gets
        // the end but not the report delivered before it joined.
        detail::InputFanout fanout;
        auto early = fanout.subscribe();
        fanout.deliver({0x10, 0x01});
        fanout.finish(end);
        auto late = fanout.subscribe();
        EXPECT_EQ(early.try_receive().value(), (detail::InputItem{Bytes{0x10, 0x01}}));
        for (auto* queue : {&early, &late}) {
            if (end) {
                auto item = queue->try_receive();
                ASSERT_TRUE(item.has_value());
                EXPECT_EQ(*item, detail::InputItem(std::unexpected(*end)));
            }
            EXPECT_EQ(queue->try_receive().error(), base::RecvError::Closed);
        }
    }
}

TEST_F(HidapiAccessTest, UnrecoverableReadErrorIsReportedOnceAndLatched) {
    auto opened = access->open(interface(0));
    ASSERT_TRUE(opened.has_value());
    auto node = backend->node(path);
    node->fail_reads({-1, EINVAL, "Invalid argument"});  // the node itself is still there

    auto r = testing::read_one(*opened->reader);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), HidError::message("Invalid argument"));
    testing::expect_read_pends_until_cancelled(*opened->reader);
    auto w = testing::write_one(*opened->writer, {0x10, 0x00});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), HidError::message("Invalid argument"));

    // A new open starts afresh instead of joining the failed one.
    auto again = access->open(interface(0));
    ASSERT_TRUE(again.has_value());
    // Each open that starts afresh takes a read handle and a write handle, so two of them make 4,
    // even though the failed open's reader and writer are still held here.
    EXPECT_EQ(node->opens, 4);
}

TEST_F(HidapiAccessTest, ReadErrorOfAVanishedNodeCountsAsDisconnect) {
    auto node = backend->node(path);
    // This error is not the usual sign of a disconnect. What makes it one is that the node's file
    // is gone by the time the read fails; in the test before, the file is still there and the
    // error is passed on as it is.
    node->fail_reads({-1, EPROTO, "Protocol error"});
    // The interface is listed before the file is deleted. The open afterwards still succeeds,
    // because the sysfs entry can be found and FakeBackend does not look at the file.
    const auto info = interface(0);
    fs::remove(tree.dev() / "hidraw0");  // the sysfs entry lingers a moment longer
    auto opened = access->open(info);
    ASSERT_TRUE(opened.has_value());
    // The pump closes its read handle once it has given up; only the write handle stays.
    ASSERT_TRUE(testing::eventually([&] { return node->handles() == 1; }));
    EXPECT_EQ(testing::read_one(*opened->reader), std::unexpected(HidError::disconnected()));
    testing::expect_read_pends_until_cancelled(*opened->reader);
    auto w = testing::write_one(*opened->writer, {0x10, 0x00});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), HidError::disconnected());
}

TEST_F(HidapiAccessTest, RefusedWriteIsReportedWithoutLatching) {
    auto opened = access->open(interface(0));
    ASSERT_TRUE(opened.has_value());
    auto node = backend->node(path);
    {
        std::lock_guard lock(node->mutex);
        node->write_failure = RawIoResult{-1, EPIPE, "Broken pipe"};
    }
    auto refused = testing::write_one(*opened->writer, {0x10, 0x01});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), HidError::message("Broken pipe"));
    // The fake fails a single write, so this one succeeds as long as the access layer has not
    // marked the node as failed after the refusal.
    EXPECT_TRUE(testing::write_one(*opened->writer, {0x10, 0x02}).has_value());

    // An empty report is refused before it reaches the device, which is why the list of writes
    // below holds only the one that was accepted.
    auto empty = testing::write_one(*opened->writer, {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), HidError::Kind::Message);
    EXPECT_EQ(node->writes, (std::vector<Bytes>{{0x10, 0x02}}));
}

TEST_F(HidapiAccessTest, OpenFailures) {
    HidDeviceInfo gone = interface(0);
    // The id's low half is the kernel's counter, so the open looks for a HID device numbered 0x99,
    // finds none and fails before the backend is asked to open anything.
    gone.id = 0x99;  // no node has this kernel device
    auto r = access->open(gone);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), HidError::not_connected());

    struct Case {
        int err;
        HidError::Kind kind;
    };
    for (const auto& c :
         {Case{ENOENT, HidError::Kind::NotConnected}, Case{EACCES, HidError::Kind::Message}}) {
        backend->fail_opens(detail::RawOpenError{c.err, ""});
        // Listing is not affected by fail_opens, so interface(0) still returns a valid interface
        // and the open is the only step that can fail.
        auto failed = access->open(interface(0));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), c.kind) << c.err;
    }
    backend->fail_opens({});
    auto denied_text = [&] {
        backend->fail_opens(detail::RawOpenError{EACCES, "Permission denied"});
        auto failed = access->open(interface(0));
        backend->fail_opens({});
        return failed ? std::string() : failed.error().display();
    }();
    EXPECT_EQ(denied_text, "could not open " + path + ": Permission denied");

    // Refusals for lack of access rights name their node; other failures do not.
    struct Refusal {
        int err;
        std::optional<std::string> node;
    };
    for (const auto& c : {Refusal{EACCES, path}, Refusal{EPERM, path}, Refusal{EBUSY, std::nullopt},
                          Refusal{ENOENT, std::nullopt}}) {
        backend->fail_opens(detail::RawOpenError{c.err, ""});
        auto failed = access->open(interface(0));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().denied_node(), c.node) << c.err;
    }
    backend->fail_opens({});
}

TEST_F(HidapiAccessTest, HotplugReportsArrivalsAndRemovals) {
    auto events = access->watch_hotplug();

    // The tree is changed before the entries. A listing taken between the two steps does not show
    // the mouse yet, and the first one that does finds its node complete, so there is one arrival
    // with the name given in the entry.
    tree.add_node("hidraw5", "0003:046D:C539.0010", kLongHidppDescriptor);
    const auto mouse_path = (tree.dev() / "hidraw5").string();
    backend->set_entries({entry(path, 0xFF00, 0x0001), entry(mouse_path, 0xFF00, 0x0002, "Mouse")});
    auto arrived = events.blocking_receive_for(testing::kPatience);
    ASSERT_TRUE(arrived.has_value());
    // The receiver was there before the watch began, so it is not announced, and the first event
    // has to be the mouse. Its descriptor has a single collection with index 0, which makes the id
    // just the counter, 0x10.
    const auto* connected = std::get_if<HotplugEvent::Connected>(&arrived->change);
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->info.id, 0x10u);
    EXPECT_EQ(connected->info.name, "Mouse");

    tree.remove_node("hidraw5");
    backend->set_entries({entry(path, 0xFF00, 0x0001)});
    auto removed = events.blocking_receive_for(testing::kPatience);
    ASSERT_TRUE(removed.has_value());
    // A removal is identified by the id alone, so it has to match the one announced on arrival.
    EXPECT_EQ(removed->change, (HotplugEvent{HotplugEvent::Disconnected{0x10}}).change);
}

}  // namespace
}  // namespace velmora::platform
