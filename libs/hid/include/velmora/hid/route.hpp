#pragma once
// How to reach one HID++ device from scratch: a slot behind a receiver named by the
// receiver's unique id, or a directly attached device named by its USB ids. Routes name
// nothing the operating system assigns, so they survive replugs and restarts.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hidpp/receiver_notifications.hpp"
#include "velmora/hid/inventory/records.hpp"
#include "velmora/hid/transport.hpp"

namespace velmora::hid {

struct RouteBolt {
    std::uint8_t slot = 0;
    std::string receiver_uid;  // as the receiver reports it, byte for byte
    bool operator==(const RouteBolt&) const = default;
};
struct RouteUnifying {
    std::uint8_t slot = 0;
    std::string receiver_uid;
    bool operator==(const RouteUnifying&) const = default;
};
struct RouteDirect {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    bool operator==(const RouteDirect&) const = default;
};

struct DeviceRoute {
    using Bolt = RouteBolt;
    using Unifying = RouteUnifying;
    using Direct = RouteDirect;

    // The variant index is the route's serialized tag: Bolt 0, Unifying 1, Direct 2.
    std::variant<Bolt, Unifying, Direct> value;

    static DeviceRoute bolt(std::uint8_t slot, std::string uid) {
        return {Bolt{slot, std::move(uid)}};
    }
    static DeviceRoute unifying(std::uint8_t slot, std::string uid) {
        return {Unifying{slot, std::move(uid)}};
    }
    static DeviceRoute direct(std::uint16_t vendor_id, std::uint16_t product_id) {
        return {Direct{vendor_id, product_id}};
    }

    // The HID++ device index on the resolved channel: the slot, or 0xFF for Direct.
    std::uint8_t device_index() const;
    // "direct 046d:c08b" or "slot 2 on receiver <uid>".
    std::string display() const;

    // Exact comparison (receiver ids compared byte for byte, case included).
    bool operator==(const DeviceRoute&) const = default;
};

// Receiver unique ids compare equal when their byte lengths match and each byte pair is equal
// after folding ASCII A-Z to a-z.
bool receiver_uid_matches(std::string_view a, std::string_view b);

// The receiver kind a route uses for a receiver's product id: Unifying for 0xC52B and
// 0xC532, Bolt for 0xC548 and (with a DEBUG trace) for anything else.
hidpp::ReceiverKind route_kind_for_receiver(std::uint16_t product_id);

// The route of one device of an entry (slot 0xFF for a directly attached device).
std::optional<DeviceRoute> route_for_slot(const InventoryEntry& entry, std::uint8_t slot);

// A channel on which the route's device answers at its device index, or null when no present
// interface matches. Opens its own channel on every call; an interface that fails to open ends
// the search with its error.
asio::awaitable<std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>> resolve_route(
    const DeviceRoute& route);
asio::awaitable<std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>> resolve_route(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options = {});

}  // namespace velmora::hid
