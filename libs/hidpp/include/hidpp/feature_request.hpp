#pragma once
// HID++ 2.0 feature requests: one call of one function of a resolved feature, with its
// reply matcher and the decoding of the HID++ 2.0 error report.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>

#include "hidpp/channel.hpp"
#include "hidpp/protocol.hpp"

namespace hidpp {

// A resolved feature of one device: the three fields every typed handle carries.
struct FeatureHandle {
    std::shared_ptr<HidppChannel> channel;
    DeviceIndex device_index = kReceiverIndex;
    FeatureIndex feature_index = 0;
};

// The reply to a call with this header (same device, feature index, function and software
// id), or the HID++ 2.0 error report for it; short or long alike.
bool matches_feature_reply(const Hidpp20Header& request, const HidppMessage& received);

// The matcher of the protocol-version ping: the HID++ 2.0 answer (short or long), or the
// short HID++ 1.0 error report 0x8F for sub-id 0x00 of a HID++ 1.0 device.
ResponseMatcher match_response(const Hidpp20Message& ping);
bool matches_ping_response(const Hidpp20Header& ping, const HidppMessage& received);

// Sends `request` and waits for its reply; the reply is returned as the device sent it
// (3 or 16 parameters, whatever the request's length).
asio::awaitable<std::expected<Hidpp20Message, Hidpp20Error>> feature_request(
    HidppChannel& channel, Hidpp20Message request);

// Function `function & 0x0F` of the handle's feature, with a fresh software id (channel.hpp).
asio::awaitable<std::expected<Hidpp20Message, Hidpp20Error>> call_feature(
    FeatureHandle handle, std::uint8_t function, std::array<std::uint8_t, 3> params);
asio::awaitable<std::expected<Hidpp20Message, Hidpp20Error>> call_feature_long(
    FeatureHandle handle, std::uint8_t function, std::array<std::uint8_t, 16> params);

}  // namespace hidpp
