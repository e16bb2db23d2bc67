/*
 * Turns an inventory slot into a route and a route back into an open HID++ channel. A route is
 * either a vendor and product id pair for a directly attached device, or a slot plus the UID of
 * the receiver it is paired with. Resolving lists the candidate interfaces, opens them one by one
 * and stops at the first that fits. Receivers are told apart by the UID read from the opened
 * channel, so finding one may mean opening several interfaces.
 */
#include "velmora/hid/route.hpp"

#include <fmt/format.h>

#include "hidpp/receiver.hpp"
#include "velmora/base/log.hpp"

namespace velmora::hid {

namespace {

constexpr std::string_view kTarget = "velmora_hid::route";

char fold_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// A direct route carries no slot of its own and answers kDirectSlot, the same value route_for_slot
// expects for a device without a receiver UID.
std::uint8_t DeviceRoute::device_index() const {
    return std::visit(
        [](const auto& r) -> std::uint8_t {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Direct>)
                return kDirectSlot;
            else
                return r.slot;
        },
        value);
}

std::string DeviceRoute::display() const {
    return std::visit(
        [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Direct>)
                return fmt::format("direct {:04x}:{:04x}", r.vendor_id, r.product_id);
            else
                return fmt::format("slot {} on receiver {}", r.slot, r.receiver_uid);
        },
        value);
}

// Letter case is ignored for ASCII only, so "a1B2" equals "A1b2"; UIDs of different length never
// match.
bool receiver_uid_matches(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
    return true;
}

hidpp::ReceiverKind route_kind_for_receiver(std::uint16_t product_id) {
    switch (product_id) {
        case 0xC52B:
        case 0xC532:
            return hidpp::ReceiverKind::Unifying;
        case 0xC548:
            return hidpp::ReceiverKind::Bolt;
        default:
            break;
    }
    VLOG_DEBUG(kTarget, "unknown receiver PID — routing as Bolt",
               log::hex4_field("pid", product_id));
    return hidpp::ReceiverKind::Bolt;
}

// An entry without a receiver UID can only be a direct device, so any slot but kDirectSlot gives
// no route. With a UID, the product id picks the receiver kind, and an unknown id becomes a Bolt
// route.
std::optional<DeviceRoute> route_for_slot(const InventoryEntry& entry, std::uint8_t slot) {
    const auto& info = entry.receiver;
    if (!info.receiver_uid) {
        if (slot == kDirectSlot) return DeviceRoute::direct(info.vendor_id, info.product_id);
        return std::nullopt;
    }
    if (route_kind_for_receiver(info.product_id) == hidpp::ReceiverKind::Unifying)
        return DeviceRoute::unifying(slot, *info.receiver_uid);
    return DeviceRoute::bolt(slot, *info.receiver_uid);
}

asio::awaitable<std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>> resolve_route(
    const DeviceRoute& route) {
    co_return co_await resolve_route(route, platform::hid_access());
}

asio::awaitable<std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>> resolve_route(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options) {
    using Result = std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>;
    auto candidates = co_await enumerate_candidates(access);
    if (!candidates) co_return Result(std::unexpected(std::move(candidates.error())));

    // For a direct route, wanted and uid stay empty; the loop returns before it reads either of
    // them.
    const auto* direct = std::get_if<DeviceRoute::Direct>(&route.value);
    std::optional<hidpp::ReceiverKind> wanted;
    std::string_view uid;
    if (const auto* bolt = std::get_if<DeviceRoute::Bolt>(&route.value)) {
        wanted = hidpp::ReceiverKind::Bolt;
        uid = bolt->receiver_uid;
    } else if (const auto* unifying = std::get_if<DeviceRoute::Unifying>(&route.value)) {
        wanted = hidpp::ReceiverKind::Unifying;
        uid = unifying->receiver_uid;
    }

    for (const auto& node : *candidates) {
        if (direct &&
            (node.vendor_id != direct->vendor_id || node.product_id != direct->product_id))
            continue;
        auto opened = co_await open_channel(node, options);
        // A failed open ends the whole search with its error, while an interface that opens but
        // does not speak HID++ is merely skipped.
        if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
        if (!*opened) continue;
        auto channel = std::move((*opened)->channel);
        if (direct) co_return Result(std::move(channel));

        if (hidpp::receiver_kind(*channel) != wanted) continue;
        std::expected<std::string, hidpp::Hidpp10Error> read = std::string();
        if (*wanted == hidpp::ReceiverKind::Bolt)
            read = co_await hidpp::bolt_receiver_uid(*channel);
        else
            read = co_await hidpp::unifying_receiver_uid(*channel);
        // A UID that cannot be read counts as a mismatch, and the search moves on to the next
        // node.
        if (read && receiver_uid_matches(*read, uid)) co_return Result(std::move(channel));
        // Not this receiver: the channel goes out of scope here, closing the interface.
    }
    // A null channel inside a successful result means that the scan finished without a match, so
    // callers must test the pointer as well as the result.
    co_return Result(nullptr);
}

}  // namespace velmora::hid
