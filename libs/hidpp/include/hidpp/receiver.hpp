#pragma once
// Bolt and Unifying receivers: their unique ids (HID++ 1.0 long registers) and the stream of
// their notifications.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "hidpp/channel.hpp"
#include "hidpp/event.hpp"
#include "hidpp/protocol.hpp"
#include "hidpp/receiver_notifications.hpp"

namespace hidpp {

class ReceiverError {
  public:
    enum class Kind : std::uint8_t { Protocol, UnknownReceiver };

    ReceiverError(Hidpp10Error error) : protocol_(std::move(error)) {}  // NOLINT: implicit
    static ReceiverError unknown_receiver() { return ReceiverError(); }

    Kind kind() const { return protocol_ ? Kind::Protocol : Kind::UnknownReceiver; }
    const Hidpp10Error* protocol_error() const { return protocol_ ? &*protocol_ : nullptr; }

    std::string display() const;
    std::string debug() const;  // "Protocol(Channel(Timeout))", "UnknownReceiver"

    friend bool operator==(const ReceiverError&, const ReceiverError&) = default;

  private:
    ReceiverError() = default;
    std::optional<Hidpp10Error> protocol_;
};

// A receiver's notification stream. Dropping the last copy removes its listener.
struct ReceiverEvents {
    ReceiverKind kind = ReceiverKind::Bolt;
    Subscription<ReceiverNotification> subscription;

    velmora::base::QueueReceiver<ReceiverNotification> subscribe() const {
        return subscription.subscribe();
    }
};

std::optional<ReceiverKind> receiver_kind(const HidppChannel& channel);

// The Bolt stream for a Bolt receiver's channel, the Unifying one for a Unifying receiver's,
// nothing for any other channel.
std::optional<ReceiverEvents> subscribe_receiver_events(
    const std::shared_ptr<HidppChannel>& channel);

// Eight upper-case hexadecimal digits from long register 0xB5 (0x03, 0, 0).
asio::awaitable<std::expected<std::string, Hidpp10Error>> unifying_receiver_uid(
    HidppChannel& channel);
// The 16 bytes of long register 0xFB as read (length-counted; embedded NULs kept).
asio::awaitable<std::expected<std::string, Hidpp10Error>> bolt_receiver_uid(HidppChannel& channel);
// The uid read the way the channel's receiver family stores it.
asio::awaitable<std::expected<std::string, ReceiverError>> receiver_uid(HidppChannel& channel);

}  // namespace hidpp
