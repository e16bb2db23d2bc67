#pragma once
// Which device a diagnostic runs against: the online devices of one inventory snapshot, chosen
// by name or by the features they report, and the feature-table dump used to probe them.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/device_context.hpp"
#include "hidpp/feature_values.hpp"
#include "hidpp/protocol.hpp"
#include "velmora/base/error.hpp"
#include "velmora/hid/error.hpp"
#include "velmora/hid/inventory/records.hpp"
#include "velmora/hid/route.hpp"

namespace velmora::cli {

// One online device offered for a diagnostic.
struct DiagCandidate {
    std::string name;  // the slot's name (even an empty one), or "Slot {index}" without one
    // None for a slot behind a receiver whose unique id could not be read: a route cannot
    // address it, and `place` says where it is instead.
    std::optional<hid::DeviceRoute> route;
    std::string place;  // "slot 2 on Logi Bolt Receiver", for a candidate without a route

    // The route's display form, or the place with the reason it cannot be reached.
    std::string where() const;
    // Why a candidate without a route cannot be used.
    base::Error unreachable() const;

    bool operator==(const DiagCandidate&) const = default;
};

inline constexpr std::string_view kNoOnlineDevice =
    "no online HID++ device found \u2014 is a Logi device paired and awake?";

// The online devices of a snapshot in snapshot order, those without a route included.
std::vector<DiagCandidate> diag_candidates(const hid::InventorySnapshot& snapshot);

// The error for a `--device` text that matches no candidate.
base::Error device_selection_error(std::span<const DiagCandidate> candidates,
                                   std::string_view device);

// "device: {name} ({route})", newline ended, with device-supplied text escaped.
std::string device_line(const DiagCandidate& candidate);

// The feature table of the route's device, row 0 being Root.
asio::awaitable<std::expected<std::vector<hidpp::FeatureTableEntry>, hid::HidError>> dump_features(
    const hid::DeviceRoute& route, const DeviceContext& context = {});

// With `device`: the first candidate whose name contains it (ignoring case), nothing probed.
// Without: the first candidate whose feature table holds a wanted feature, else the first.
asio::awaitable<base::Result<DiagCandidate>> select_diag_target(
    const std::optional<std::string>& device, std::vector<hidpp::FeatureId> wanted,
    const DeviceContext& context = {});

}  // namespace velmora::cli
