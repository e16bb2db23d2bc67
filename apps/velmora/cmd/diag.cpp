// The `diag` command: dispatch to the chosen subcommand, and the two read-only dumps
// (`features` for every online device, `controls` for one).

#include "cmd/diag.hpp"

#include <fmt/format.h>

#include <array>
#include <iostream>
#include <string>
#include <utility>
#include <variant>

#include "cmd/diag_bodies.hpp"
#include "cmd/diag_target.hpp"
#include "cmd/inventory_snapshot.hpp"
#include "hidpp/device.hpp"
#include "hidpp/features.hpp"

namespace velmora::cli {

namespace {

// Routes a parsed diagnostic command to its body and implements the two dumps that only read. Both
// dumps first obtain a target, one chosen device for the controls and every candidate of an
// inventory snapshot for the features, then query the device over its route and pass the rows to a
// table formatter. A failed control dump ends the command with an error, while a failed feature
// dump is printed under its device and the walk goes on.
constexpr hidpp::FeatureId kReprogControls = 0x1B04;

// Each line goes out as soon as its step is done.
void emit(std::ostream& out, std::string_view text) {
    out << text << std::flush;
}

// Pairs one bit of the combined 16-bit flags with the word printed for it. Bits from 0x0100 up
// come from the control's additional flags, so the table only works on the value assembled in
// controls_table.
struct Capability {
    std::uint16_t bit;
    std::string_view word;
};
constexpr std::array<Capability, 5> kCapabilities{{{0x0020, "divertable"},
                                                   {0x0100, "raw-xy"},
                                                   {0x0200, "force-raw-xy"},
                                                   {0x0400, "analytics-events"},
                                                   {0x0800, "raw-wheel"}}};

// Words come out in table order, whatever else is set: 0x0120 gives "divertable, raw-xy". Bits
// without a table entry are passed over, so a value made up only of those, like zero, gives "-".
std::string capability_words(std::uint16_t flags) {
    std::string out;
    for (const auto& c : kCapabilities) {
        if ((flags & c.bit) == 0) continue;
        if (!out.empty()) out += ", ";
        out += c.word;
    }
    return out.empty() ? "-" : out;
}

std::string controls_table(const std::vector<hidpp::ControlInfo>& rows) {
    std::string table =
        fmt::format("  {:>6}  {:>6}  {:>6}  capabilities\n", "cid", "task", "flags");
    for (const auto& row : rows) {
        // The additional flags form the high byte: flags 0x31 with additional flags 0x01 become
        // 0x0131, which prints as "divertable, raw-xy".
        const auto flags = static_cast<std::uint16_t>(row.additional_flags << 8 | row.flags);
        table += fmt::format("  0x{:04x}  0x{:04x}  0x{:04x}  {}\n", row.cid, row.tid, flags,
                             capability_words(flags));
    }
    return table;
}

// A row's position is printed as its feature index, so the rows must arrive in table order,
// beginning with index 0, and must not be filtered or sorted on the way.
std::string feature_table(const std::vector<hidpp::FeatureTableEntry>& rows) {
    std::string table = fmt::format("  {:>4}  {:>6}  {:<7}\n", "idx", "id", "ver");
    for (std::size_t i = 0; i < rows.size(); ++i)
        table += fmt::format("  {:>4}  0x{:04x}  v{}\n", i, rows[i].id, rows[i].version);
    table += fmt::format("  ({} feature entries)\n\n", rows.size());
    return table;
}

// Opens the device, asks its root feature where 0x1b04 sits, then reads the control rows one at a
// time by index. The first failing read ends the dump and drops the rows gathered so far, so a
// caller gets the full list or an error.
asio::awaitable<std::expected<std::vector<hidpp::ControlInfo>, hid::HidError>> dump_controls(
    const hid::DeviceRoute& route, const DeviceContext& context) {
    auto device = co_await hid::open_route_device(route, context.hid(), context.scan.channel);
    if (!device) co_return std::unexpected(std::move(device).error());
    auto mapped = [](const hidpp::Hidpp20Error& e) {
        return hid::map_feature_error(e, hid::HidOperation::DumpFeatures, kReprogControls);
    };
    auto record =
        co_await hidpp::root_get_feature(*device->feature_by_type<hidpp::Root>(), kReprogControls);
    // Two outcomes need separate checks: the lookup itself can fail, or it can succeed with an
    // empty record, which means the device does not have the feature. Only after both is there an
    // index to register.
    if (!record) co_return std::unexpected(mapped(record.error()));
    if (!*record) co_return std::unexpected(hid::HidError::feature_unsupported(kReprogControls));
    const auto controls = device->register_feature<hidpp::ReprogControls5>((*record)->index);
    auto count = co_await controls->get_count();
    if (!count) co_return std::unexpected(mapped(count.error()));
    std::vector<hidpp::ControlInfo> rows;
    rows.reserve(*count);
    for (unsigned i = 0; i < *count; ++i) {
        auto row = co_await controls->get_cid_info(static_cast<std::uint8_t>(i));
        if (!row) co_return std::unexpected(mapped(row.error()));
        rows.push_back(*row);
    }
    co_return rows;
}

}  // namespace

asio::awaitable<base::Result<void>> diag_controls(ControlsArgs args, const DeviceContext& context,
                                                  std::ostream& out) {
    // A braced list inside the co_await expression does not compile on g++ 12.
    std::vector<hidpp::FeatureId> wanted{kReprogControls};
    auto target = co_await select_diag_target(args.device, std::move(wanted), context);
    if (!target) co_return std::unexpected(std::move(target).error());
    emit(out, device_line(*target));
    auto rows = co_await dump_controls(*target->route, context);
    if (!rows)
        co_return std::unexpected(
            base::Error::wrap("dump HID++ 0x1b04 reprogrammable controls", rows.error()));
    if (rows->empty()) {
        emit(out, "  no reprogrammable controls reported\n");
        co_return base::Result<void>{};
    }
    emit(out, controls_table(*rows));
    co_return base::Result<void>{};
}

// Only a failed snapshot makes this return an error. A device without a route, or one whose dump
// fails, gets a "dump failed" line and the loop moves on, so the result can be success even when
// no table was printed.
asio::awaitable<base::Result<void>> diag_features(const DeviceContext& context, std::ostream& out) {
    auto snapshot = co_await inventory_snapshot(context);
    if (!snapshot) co_return std::unexpected(base::Error::from(snapshot.error()));
    const auto candidates = diag_candidates(*snapshot);
    for (const auto& c : candidates) {
        emit(out, device_line(c));
        if (!c.route) {
            emit(out, fmt::format("  dump failed: {}\n\n", c.unreachable().message()));
            continue;
        }
        auto rows = co_await dump_features(*c.route, context);
        if (!rows) {
            emit(out, fmt::format("  dump failed: {}\n\n", rows.error().display()));
            continue;
        }
        emit(out, feature_table(*rows));
    }
    if (candidates.empty()) emit(out, "no online HID++ devices found\n");
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> run_diag(DiagCommand command, const DeviceContext& context,
                                             std::ostream& out) {
    // The case numbers follow the order of the alternatives in DiagCommand. Reordering them there
    // without changing this switch makes std::get throw std::bad_variant_access, because it asks
    // for a type the variant does not hold.
    switch (command.index()) {
        case 0:
            co_return co_await diag_features(context, out);
        case 1:
            co_return co_await diag_controls(std::get<ControlsArgs>(std::move(command)), context,
                                             out);
        case 2:
            co_return co_await diag_dpi(std::get<DpiArgs>(std::move(command)), context, out);
        case 3:
            co_return co_await diag_smartshift(std::get<SmartshiftArgs>(std::move(command)),
                                               context, out);
        case 4:
            co_return co_await diag_lighting(std::get<LightingArgs>(std::move(command)), context,
                                             out);
        default:
            co_return co_await diag_wheel(std::get<WheelArgs>(std::move(command)), context, out);
    }
}

asio::awaitable<base::Result<void>> diag_command(DiagCommand command) {
    // run_diag keeps only a reference to this context. Awaiting it here holds this coroutine's
    // frame, and the context in it, until the subcommand has finished.
    const DeviceContext context;
    co_return co_await run_diag(std::move(command), context, std::cout);
}

}  // namespace velmora::cli
