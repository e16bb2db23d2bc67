// The `list` command and the one-shot inventory it shares with the diagnostics.

#include "cmd/list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/inventory_snapshot.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/text.hpp"
#include "velmora/hid/inventory/probe.hpp"

namespace velmora::cli {

namespace {

// Scans for devices in up to four passes until the result is complete or holds still, then prints
// it as a tree of receivers and their slots. run_list works on the snapshot from
// inventory_snapshot; if that is empty, it first asks whether the system refused access to the
// nodes, so that a permission problem ends as an error and not as the no-device notes. Names,
// receiver ids, serial numbers and node paths are escaped on their way into the output, since they
// come from outside the program.
constexpr int kMaxPasses = 4;

constexpr std::string_view kNoDeviceNotes =
    "No Logitech HID++ devices found.\n"
    "\n"
    "Notes:\n"
    "  - On macOS, quit the maker's own device-settings app first \u2014 both apps fight over "
    "HID++ access.\n"
    "  - A Bluetooth-direct mouse (e.g. Lift, Signature) needs Input Monitoring permission: "
    "System Settings \u2192 Privacy & Security \u2192 Input Monitoring.\n"
    "  - hidpp 0.2 only recognises Logi Bolt receivers (PID 0xC548); other receivers "
    "(Unifying) aren't surfaced yet.\n";

constexpr std::string_view kNone = "\u2014";

// Joins the set flags with '+' in a fixed order: usb and btle give "usb+btle". With none set the
// result is a dash, so the field is never blank.
std::string transports_text(const hid::DeviceTransports& t) {
    std::string out;
    auto add = [&](bool set, std::string_view name) {
        if (!set) return;
        if (!out.empty()) out += '+';
        out += name;
    };
    add(t.usb, "usb");
    add(t.equad, "equad");
    add(t.btle, "btle");
    add(t.bluetooth, "bt");
    return out.empty() ? std::string(kNone) : out;
}

// Hex fields are zero-padded to a fixed width, so a model id of 0xb34 prints as 0b34 and the four
// unit id bytes 1, 2, 0xab, 0xff as 0102abff.
std::string model_text(const hid::DeviceModelInfo& m) {
    return fmt::format(
        "     model_ids=[{:04x},{:04x},{:04x}] ext={:02x} serial={} "
        "unit_id={:02x}{:02x}{:02x}{:02x} transports={}",
        m.model_ids[0], m.model_ids[1], m.model_ids[2], m.extended_model_id,
        m.serial_number ? base::escape_control(*m.serial_number) : std::string(kNone), m.unit_id[0],
        m.unit_id[1], m.unit_id[2], m.unit_id[3], transports_text(m.transports));
}

// A missing value keeps its field with a marker (wpid=?, a dash for the battery, "Unknown
// device"), so lines have the same shape for every slot. A name that is present but empty prints
// as empty.
std::string slot_text(const hid::PairedDevice& d) {
    const std::string wpid = d.wpid ? fmt::format("wpid={:04x}", *d.wpid) : "wpid=?";
    const std::string battery = d.battery
                                    ? fmt::format("battery={}% {} ({})", d.battery->percent,
                                                  hidpp::battery_level_name(d.battery->level),
                                                  hidpp::charging_status_name(d.battery->charging))
                                    : fmt::format("battery={}", kNone);
    return fmt::format("slot {} {} {} ({}, {}, {})", d.slot, d.online ? "\u25cf" : "\u25cb",
                       d.name ? base::escape_control(*d.name) : "Unknown device",
                       hid::device_type_debug_name(d.kind), wpid, battery);
}

// The HID++ nodes the system refused to open for lack of access rights, when not one HID++
// interface could be opened: a desk we may not touch must not look like an empty one.
std::vector<std::string> refused_nodes(platform::HidAccess& access) {
    auto interfaces = access.enumerate();
    // If the interfaces cannot be listed, nothing is known about refusals, and the empty result
    // lets run_list go on to the notes.
    if (!interfaces) return {};
    std::vector<std::string> refused;
    for (const auto& i : *interfaces) {
        // Other makers' interfaces and other collections are passed over before the open, so they
        // are never touched and cannot count as refused.
        if (i.vendor_id != hid::kLogitechVendorId ||
            !hid::is_hidpp_collection(i.usage_page, i.usage))
            continue;
        auto opened = access.open(i);
        // A single successful open settles it: access works in general, so refusals gathered so
        // far are dropped and the empty inventory has some other cause.
        if (opened) return {};
        // Only a denial names a node. Opens that failed for another reason are left out, and a
        // node shared by several interfaces is listed once.
        const auto& node = opened.error().denied_node();
        if (node && std::find(refused.begin(), refused.end(), *node) == refused.end())
            refused.push_back(*node);
    }
    return refused;
}

base::Error access_refused(const std::vector<std::string>& nodes) {
    std::string list;
    for (const auto& node : nodes) list += (list.empty() ? "" : ", ") + base::escape_control(node);
    return base::Error(
        "no HID++ device could be opened: access to " + list + " was refused",
        {"read and write access to /dev/hidraw* is needed (the README says how to grant it)"});
}

}  // namespace

asio::awaitable<std::expected<hid::InventorySnapshot, hid::TransportError>> inventory_snapshot(
    const DeviceContext& context) {
    // The scanner (and with it every channel of the passes) lives only for this call.
    hid::InventoryScanner scanner(context.scan, &context.hid());
    std::optional<hid::InventorySnapshot> previous;
    // The loop has no condition of its own; every exit is a return below. If pass 1 is incomplete,
    // pass 2 differs from it and pass 3 is healthy and equals pass 2, the third is returned and no
    // fourth is made.
    for (int pass = 1;; ++pass) {
        auto scanned = co_await hid::scan_inventory(scanner);
        if (!scanned) co_return std::unexpected(std::move(scanned).error());
        hid::InventorySnapshot snapshot = std::move(*scanned);
        if (snapshot.all_complete) co_return snapshot;
        // Only the entries are compared, and the health flag is taken from the newer pass alone.
        // The first pass has nothing to compare with, so an incomplete one always leads to a
        // second.
        if (previous && snapshot.all_healthy && snapshot.entries == previous->entries)
            co_return snapshot;
        // Checked before the pause, so the last pass is returned without a further wait.
        if (pass >= kMaxPasses) co_return snapshot;
        VLOG_DEBUG("velmora_hid::inventory",
                   "one-shot enumerate inventory incomplete or still changing \u2014 retrying",
                   log::field("attempt", pass), log::field("all_complete", snapshot.all_complete),
                   log::field("all_healthy", snapshot.all_healthy));
        // Replaces the older pass, so each comparison is between neighbouring passes. The move
        // comes after the log call, the last reader of this snapshot.
        previous = std::move(snapshot);
        // Waiting on a timer suspends this coroutine and leaves the executor free for other work,
        // which blocking the thread would not.
        asio::steady_timer pause(co_await asio::this_coro::executor, context.pass_pause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

void print_inventory_entry(const hid::InventoryEntry& entry, std::ostream& out) {
    const auto& r = entry.receiver;
    out << fmt::format("{} ({}, vid={:04x} pid={:04x})\n", base::escape_control(entry.name),
                       r.receiver_uid ? base::escape_control(*r.receiver_uid) : std::string(kNone),
                       r.vendor_id, r.product_id);
    if (r.devices.empty()) {
        out << "  \u2514\u2500 no paired devices\n";
        return;
    }
    for (std::size_t i = 0; i < r.devices.size(); ++i) {
        const auto& device = r.devices[i];
        // The last slot gets the corner branch, and its model line drops the vertical bar. With
        // two slots, the first is drawn with a tee and a bar below it, the second with a corner
        // and blanks.
        const bool last = i + 1 == r.devices.size();
        out << (last ? "  \u2514\u2500 " : "  \u251c\u2500 ") << slot_text(device) << '\n';
        if (device.model_info)
            out << (last ? "     " : "  \u2502  ") << model_text(*device.model_info) << '\n';
    }
}

asio::awaitable<base::Result<ListOutcome>> run_list(const DeviceContext& context,
                                                    std::ostream& out) {
    auto snapshot = co_await inventory_snapshot(context);
    if (!snapshot)
        co_return std::unexpected(
            base::Error::wrap("failed to enumerate HID++ devices", snapshot.error()));
    if (snapshot->entries.empty()) {
        // Interfaces are opened for this check only when the scan found no entry at all; a partial
        // inventory is printed without it.
        if (auto refused = refused_nodes(context.hid()); !refused.empty())
            co_return std::unexpected(access_refused(refused));
        out << kNoDeviceNotes << std::flush;
        co_return ListOutcome::NoDevice;
    }
    for (std::size_t i = 0; i < snapshot->entries.size(); ++i) {
        if (i > 0) out << '\n';
        print_inventory_entry(snapshot->entries[i], out);
    }
    out << std::flush;
    co_return ListOutcome::Listed;
}

asio::awaitable<base::Result<ListOutcome>> list_command() {
    // Lives in this coroutine's frame, because run_list holds it by reference across its
    // suspensions. Awaiting the call here, instead of returning its awaitable, keeps the frame
    // alive until the listing is done.
    const DeviceContext context;
    co_return co_await run_list(context, std::cout);
}

}  // namespace velmora::cli
