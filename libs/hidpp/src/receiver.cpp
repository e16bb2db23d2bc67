/*
 * Works out which kind of receiver a channel leads to, and on that basis streams its notifications
 * or reads its unique ID. The kind comes from the channel's vendor and product IDs and selects the
 * decoder or the register to read. Register failures travel as Hidpp10Error, and receiver_uid()
 * wraps them in ReceiverError so that a caller can tell them from an unknown receiver.
 */
#include "hidpp/receiver.hpp"

#include "hidpp/registers.hpp"

namespace hidpp {

std::string ReceiverError::display() const {
    if (protocol_) return "the receiver's HID++ 1.0 register request failed";
    return "the interface is no known receiver";
}

std::string ReceiverError::debug() const {
    if (protocol_) return "Protocol(" + protocol_->debug() + ")";
    return "UnknownReceiver";
}

std::optional<ReceiverKind> receiver_kind(const HidppChannel& channel) {
    return receiver_kind(channel.vendor_id(), channel.product_id());
}

std::optional<ReceiverEvents> subscribe_receiver_events(
    const std::shared_ptr<HidppChannel>& channel) {
    // Checked before anything is registered, so an unknown device gets no listener.
    const auto kind = receiver_kind(*channel);
    if (!kind) return std::nullopt;
    auto list = std::make_shared<SubscriberList<ReceiverNotification>>();
    const auto decode =
        *kind == ReceiverKind::Bolt ? &decode_bolt_notification : &decode_unifying_notification;
    // The listener owns the subscriber list only, never the channel.
    auto guard = channel->add_listener([list, decode](const HidppMessage& message, bool consumed) {
        // A consumed message has already been claimed by a pending request, so a register reply is
        // not also read as a notification.
        if (consumed) return;
        const WireReport wire = message.to_wire();
        if (auto notification = decode(wire.span())) list->publish(*notification);
    });
    // The subscription takes over both the list and the listener guard, which ties the listener to
    // what the caller holds.
    return ReceiverEvents{*kind, Subscription<ReceiverNotification>(
                                     std::move(list), std::move(guard), kReceiverIndex, 0)};
}

asio::awaitable<std::expected<std::string, Hidpp10Error>> unifying_receiver_uid(
    HidppChannel& channel) {
    // Of the 16 bytes returned, format_unifying_uid() uses only bytes 1 to 4.
    auto value = co_await get_long_register(channel, kReceiverIndex, 0xB5, {0x03, 0x00, 0x00});
    if (!value) co_return std::unexpected(value.error());
    co_return format_unifying_uid(*value);
}

asio::awaitable<std::expected<std::string, Hidpp10Error>> bolt_receiver_uid(HidppChannel& channel) {
    auto value = co_await get_long_register(channel, kReceiverIndex, 0xFB, {0x00, 0x00, 0x00});
    if (!value) co_return std::unexpected(value.error());
    auto uid = decode_bolt_uid(*value);
    // The register was read, but its bytes are not valid UTF-8, so the answer counts as
    // unsupported rather than as a channel failure.
    if (!uid) co_return std::unexpected(Hidpp10Error::unsupported_response());
    co_return std::move(*uid);
}

asio::awaitable<std::expected<std::string, ReceiverError>> receiver_uid(HidppChannel& channel) {
    const auto kind = receiver_kind(channel);
    if (!kind) co_return std::unexpected(ReceiverError::unknown_receiver());
    // No co_await inside a conditional expression: g++ 12 miscompiles it.
    std::expected<std::string, Hidpp10Error> uid =
        std::unexpected(Hidpp10Error::unsupported_response());
    if (*kind == ReceiverKind::Bolt) {
        uid = co_await bolt_receiver_uid(channel);
    } else {
        uid = co_await unifying_receiver_uid(channel);
    }
    if (!uid) co_return std::unexpected(ReceiverError(uid.error()));
    co_return std::move(*uid);
}

}  // namespace hidpp
