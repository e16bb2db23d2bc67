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

namespace velmora::cli {

namespace {

constexpr std::string_view kTarget = "velmora_cli::cmd::diag";
constexpr hidpp::FeatureId kFeatureSet = 0x0001;

std::string shown(const DiagCandidate& c) {
    return fmt::format("{} ({})", base::escape_control(c.name),
                       base::escape_control(c.route.display()));
}

}  // namespace

std::vector<DiagCandidate> diag_candidates(const hid::InventorySnapshot& snapshot) {
    std::vector<DiagCandidate> out;
    for (const auto& entry : snapshot.entries) {
        for (const auto& device : entry.receiver.devices) {
            if (!device.online) continue;
            // Only a directly attached device (slot 0xFF) may be routed without a receiver
            // id: any other slot would address the receiver itself.
            auto route = hid::route_for_slot(entry, device.slot);
            if (!route) {
                VLOG_DEBUG(kTarget, "receiver unique id unknown; leaving its slot out",
                           log::field("receiver", entry.name), log::field("slot", device.slot));
                continue;
            }
            // A blank name (a zero-length name register) counts as no name.
            const bool named = device.name && !device.name->empty();
            out.push_back(
                {named ? *device.name : fmt::format("Slot {}", device.slot), std::move(*route)});
        }
    }
    return out;
}

base::Error device_selection_error(std::span<const DiagCandidate> candidates,
                                   std::string_view device) {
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
    if (!record) co_return std::unexpected(mapped(record.error()));
    if (!*record) co_return std::unexpected(hid::HidError::feature_unsupported(kFeatureSet));
    const auto set = hidpp::cache_feature_handle(*device, (*record)->index);
    auto count = co_await hidpp::get_feature_count(*set);
    if (!count) co_return std::unexpected(mapped(count.error()));

    std::vector<hidpp::FeatureTableEntry> rows;
    rows.reserve(std::size_t{*count} + 1);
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
        for (const auto& c : candidates)
            if (contains_ignoring_case(c.name, *device)) co_return c;
        co_return std::unexpected(device_selection_error(candidates, *device));
    }
    if (candidates.empty()) co_return std::unexpected(base::Error(std::string(kNoOnlineDevice)));
    for (const auto& c : candidates) {
        auto rows = co_await dump_features(c.route, context);
        if (!rows) {
            VLOG_WARN(kTarget,
                      fmt::format("skipping {} ({}): feature probe failed: {}",
                                  base::escape_control(c.name),
                                  base::escape_control(c.route.display()), rows.error().display()));
            continue;
        }
        const bool qualifies = std::ranges::any_of(*rows, [&](const auto& row) {
            return std::ranges::find(wanted, row.id) != wanted.end();
        });
        if (qualifies) co_return c;
    }
    co_return candidates.front();
}

}  // namespace velmora::cli
