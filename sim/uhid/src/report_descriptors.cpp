// Report descriptors of the kernel HID devices the front-end makes.

#include <linux/input.h>

#include "velmora/sim/uhid.hpp"

namespace velmora::sim::uhid {

namespace {

// Appends raw descriptor bytes; the helpers below build each descriptor in order through it.
void append(Bytes& out, std::initializer_list<std::uint8_t> items) {
    out.insert(out.end(), items);
}

// A vendor collection holding one report id of `count` bytes, both ways.
void vendor_report(Bytes& out, std::uint8_t report_id, std::uint8_t count, std::uint8_t usage) {
    // The upper limit 255 uses the two-byte item 0x26, because one-byte limits are signed and 0xFF
    // would read as -1. `count` leaves out the id byte: 0x06 describes a report of 7 bytes on the
    // wire.
    append(out, {0x85, report_id, 0x75, 0x08, 0x95, count, 0x15, 0x00, 0x26, 0xFF, 0x00,  //
                 0x09, usage, 0x81, 0x00, 0x09, usage, 0x91, 0x00});
}

// Opens a collection and leaves it open: the caller adds its reports and must then push 0xC0 to
// close it.
void vendor_collection(Bytes& out, std::uint16_t page, std::uint16_t usage) {
    append(out, {0x06, static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(page >> 8)});
    // A usage above 0xFF needs the two-byte item, low byte first: 0x0602 becomes 0A 02 06, while
    // 0x0002 becomes 09 02.
    if (usage > 0xFF)
        append(out,
               {0x0A, static_cast<std::uint8_t>(usage), static_cast<std::uint8_t>(usage >> 8)});
    else
        append(out, {0x09, static_cast<std::uint8_t>(usage)});
    append(out, {0xA1, 0x01});
}

// HID++ short (0x10, 6 bytes after the id) and long (0x11, 19 bytes) reports.
void hidpp_collections(Bytes& out) {
    // Short and long reports get a top-level collection each, unlike the Bluetooth shape, which
    // keeps both in one.
    vendor_collection(out, 0xFF00, 0x0001);
    vendor_report(out, 0x10, 0x06, 0x01);
    out.push_back(0xC0);
    vendor_collection(out, 0xFF00, 0x0002);
    vendor_report(out, 0x11, 0x13, 0x02);
    out.push_back(0xC0);
}

// DJ short (0x20, 14 bytes) and long (0x21, 31 bytes) reports in one collection.
void dj_collection(Bytes& out) {
    vendor_collection(out, 0xFF00, 0x0004);
    vendor_report(out, 0x20, 0x0E, 0x41);
    vendor_report(out, 0x21, 0x1F, 0x42);
    out.push_back(0xC0);
}

// Report id 1. The input is 8 modifier bits and 6 key bytes, 7 bytes after the id; the 5 LED bits
// are padded with 3 more to fill one output byte.
void keyboard_collection(Bytes& out) {
    append(out, {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01,              //
                 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,  // modifiers
                 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,                          //
                 0x95, 0x05, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02,  // LEDs
                 0x95, 0x01, 0x75, 0x03, 0x91, 0x01,                          //
                 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00,        // keys
                 0x05, 0x07, 0x19, 0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0xC0});
}

// Report id 2, distinct from the keyboard's because a receiver carries both in one descriptor. 16
// button bits, two 12-bit axes and two 8-bit wheels make 56 bits, so the report ends on a byte
// boundary without padding.
void mouse_collection(Bytes& out) {
    append(out, {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x09, 0x01, 0xA1,
                 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x15, 0x00, 0x25, 0x01,  // buttons
                 0x95, 0x10, 0x75, 0x01, 0x81, 0x02,                                //
                 0x05, 0x01, 0x16, 0x01, 0xF8, 0x26, 0xFF, 0x07,                    // x, y
                 0x75, 0x0C, 0x95, 0x02, 0x09, 0x30, 0x09, 0x31, 0x81, 0x06,        //
                 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01,                    // wheel, pan
                 0x09, 0x38, 0x81, 0x06, 0x05, 0x0C, 0x0A, 0x38, 0x02, 0x95, 0x01,
                 0x81, 0x06, 0xC0, 0xC0});
}

}  // namespace

// Picks the descriptor by the first matching branch. `unifying` counts only together with
// `receiver`, and the bus is USB unless the 0xFF43 branch changes it.
DeviceShape shape_of(const InterfaceInfo& info, bool receiver, bool unifying) {
    DeviceShape shape;
    shape.bus = BUS_USB;
    // Tested before the usage page, because a receiver's interface can itself be on page 0xFF00
    // and would otherwise get the HID++ collections alone.
    if (receiver) {
        keyboard_collection(shape.descriptor);
        mouse_collection(shape.descriptor);
        hidpp_collections(shape.descriptor);
        if (unifying) {
            dj_collection(shape.descriptor);
            shape.dj = true;
        }
    } else if (info.usage_page == 0xFF43) {
        shape.bus = BUS_BLUETOOTH;
        vendor_collection(shape.descriptor, 0xFF43, info.usage);
        // Usage 0x0202 has long reports only; another usage, such as 0x0602, gets the short report
        // as well.
        if (info.usage != 0x0202) vendor_report(shape.descriptor, 0x10, 0x06, 0x01);
        vendor_report(shape.descriptor, 0x11, 0x13, 0x02);
        shape.descriptor.push_back(0xC0);
    } else if (info.usage_page == 0xFF00) {
        hidpp_collections(shape.descriptor);
    } else if (info.usage_page == 0x0001 && info.usage == 0x0006) {
        keyboard_collection(shape.descriptor);
    } else if (info.usage_page == 0x0001 && info.usage == 0x0002) {
        mouse_collection(shape.descriptor);
    } else {
        // Anything else keeps its own page and usage, with a single 8-byte report under id 1 in
        // each direction.
        vendor_collection(shape.descriptor, info.usage_page, info.usage);
        vendor_report(shape.descriptor, 0x01, 0x08, 0x01);
        shape.descriptor.push_back(0xC0);
    }
    return shape;
}

}  // namespace velmora::sim::uhid
