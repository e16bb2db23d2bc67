// Target selection of the diagnostics and the feature-table dump.

#include "cmd/diag_target.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/inventory_snapshot.hpp"
#include "hidpp/device.hpp"
#include "hidpp/features.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/text.hpp"
#include "velmora/cli/unicase.hpp"
#include "velmora/hid/route_device.hpp"

namespace velmora::cli {

namespace {

// Turns an inventory snapshot into a list of online candidates and settles on the one a diagnostic
// runs against. Given a device text, the choice rests on names alone; without one, the candidates
// that have a route get their feature tables read in order until one holds a wanted feature, and
// the first of them serves as the fallback. A target handed back successfully has a route, which
// callers may rely on. Candidates hold names and places raw; escaping happens when they are put
// into a message.
constexpr std::string_view kTarget = "velmora_cli::cmd::diag";
constexpr hidpp::FeatureId kFeatureSet = 0x0001;

std::string shown(const DiagCandidate& c) {
    return fmt::format("{} ({})", base::escape_control(c.name), base::escape_control(c.where()));
}

}  // namespace

// The result is not escaped here, so text for the terminal has to pass through shown().
std::string DiagCandidate::where() const {
    if (route) return route->display();
    return place + ": unreachable, receiver unique id unreadable";
}

base::Error DiagCandidate::unreachable() const {
    return base::Error(fmt::format(
        "cannot reach {} ({}): the receiver's unique id could not be read, and a route cannot "
        "address a slot without it",
        base::escape_control(name), base::escape_control(place)));
}

// Offline slots are dropped here, so neither a name match nor a probe can reach one. A slot
// without a route stays in, so that a match on its name can explain why it is unusable.
std::vector<DiagCandidate> diag_candidates(const hid::InventorySnapshot& snapshot) {
    std::vector<DiagCandidate> out;
    for (const auto& entry : snapshot.entries) {
        for (const auto& device : entry.receiver.devices) {
            if (!device.online) continue;
            // An absent name reads "Slot N"; an empty one is still the device's name.
            DiagCandidate c{device.name ? *device.name : fmt::format("Slot {}", device.slot),
                            hid::route_for_slot(entry, device.slot),
                            {}};
            // Only a directly attached device (slot 0xFF) may be routed without a receiver
            // id: any other slot would address the receiver itself.
            if (!c.route) c.place = fmt::format("slot {} on {}", device.slot, entry.name);
            out.push_back(std::move(c));
        }
    }
    return out;
}

base::Error device_selection_error(std::span<const DiagCandidate> candidates,
                                   std::string_view device) {
    // With no candidates there is nothing to list, so the general message replaces the one about
    // the name.
    if (candidates.empty()) return base::Error(std::string(kNoOnlineDevice));
    std::string list;
    for (const auto& c : candidates) {
        if (!list.empty()) list += '\n';
        list += "    - " + shown(c);
    }
    return base::Error(fmt::format("no online device matches `--device {}`.\n  online devices:\n{}",
                                   base::escape_control(device), list));
}

std::string device_line(const DiagCandidate& candidate) {
    return fmt::format("device: {}\n", shown(candidate));
}

// Any failing step ends the dump with its error; rows already read are discarded, so a caller sees
// the whole table or none of it.
asio::awaitable<std::expected<std::vector<hidpp::FeatureTableEntry>, hid::HidError>> dump_features(
    const hid::DeviceRoute& route, const DeviceContext& context) {
    const auto index = route.device_index();
    auto channel = co_await hid::resolve_route_channel(route, context.hid(), context.scan.channel);
    if (!channel) co_return std::unexpected(std::move(channel).error());
    auto device = co_await hid::open_device(std::move(*channel), index);
    if (!device) co_return std::unexpected(std::move(device).error());

    auto mapped = [](const hidpp::Hidpp20Error& e) {
        return hid::map_feature_error(e, hid::HidOperation::DumpFeatures, kFeatureSet);
    };
    auto record =
        co_await hidpp::root_get_feature(*device->feature_by_type<hidpp::Root>(), kFeatureSet);
    // Two different outcomes: the outer check is a failed exchange, the inner one a device that
    // answered but does not have the feature set.
    if (!record) co_return std::unexpected(mapped(record.error()));
    if (!*record) co_return std::unexpected(hid::HidError::feature_unsupported(kFeatureSet));
    const auto set = hidpp::cache_feature_handle(*device, (*record)->index);
    auto count = co_await hidpp::get_feature_count(*set);
    if (!count) co_return std::unexpected(mapped(count.error()));

    std::vector<hidpp::FeatureTableEntry> rows;
    rows.reserve(std::size_t{*count} + 1);
    // The count leaves out Root at row 0, hence the inclusive bound: a count of 30 reads rows 0 to
    // 30, 31 in all. The counter is wider than the one-byte index, so a count of 255 still ends
    // the loop instead of wrapping to 0.
    for (unsigned i = 0; i <= *count; ++i) {
        auto row = co_await hidpp::get_feature_id(*set, static_cast<std::uint8_t>(i));
        if (!row) co_return std::unexpected(mapped(row.error()));
        rows.push_back(*row);
    }
    co_return rows;
}

asio::awaitable<base::Result<DiagCandidate>> select_diag_target(
    const std::optional<std::string>& device, std::vector<hidpp::FeatureId> wanted,
    const DeviceContext& context) {
    auto snapshot = co_await inventory_snapshot(context);
    if (!snapshot) co_return std::unexpected(base::Error::from(snapshot.error()));
    auto candidates = diag_candidates(*snapshot);

    if (device) {
        for (const auto& c : candidates) {
            if (!contains_ignoring_case(c.name, *device)) continue;
            // The first name match decides even when it cannot be reached; later matches are not
            // tried, so the user never gets a different device than the one listed first.
            if (!c.route) co_return std::unexpected(c.unreachable());
            co_return c;
        }
        co_return std::unexpected(device_selection_error(candidates, *device));
    }
    if (candidates.empty()) co_return std::unexpected(base::Error(std::string(kNoOnlineDevice)));
    // Points into `candidates`, which must not be changed while the loop runs.
    const DiagCandidate* fallback = nullptr;
    for (const auto& c : candidates) {
        if (!c.route) {
            VLOG_WARN(kTarget, fmt::format("skipping {}", shown(c)));
            continue;
        }
        // Set before the probe, so a device whose feature table cannot be read may still end up as
        // the fallback.
        if (!fallback) fallback = &c;
        auto rows = co_await dump_features(*c.route, context);
        // One device that fails to answer only costs its own turn; the search goes on with the
        // next.
        if (!rows) {
            VLOG_WARN(kTarget, fmt::format("skipping {}: feature probe failed: {}", shown(c),
                                           rows.error().display()));
            continue;
        }
        const bool qualifies = std::ranges::any_of(*rows, [&](const auto& row) {
            return std::ranges::find(wanted, row.id) != wanted.end();
        });
        if (qualifies) co_return c;
    }
    // No fallback means every candidate lacked a route. The list is not empty at this point, so
    // front() exists and has its place filled in for the message.
    if (!fallback) co_return std::unexpected(candidates.front().unreachable());
    co_return *fallback;
}

}  // namespace velmora::cli
