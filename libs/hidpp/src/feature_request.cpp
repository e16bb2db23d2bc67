/*
 * Turns calls on a feature handle into HID++ 2.0 requests and decides which incoming message
 * answers which request. A call builds its header with call_header(), hands the message to the
 * channel together with a matcher for that header, and passes the outcome through feature_reply().
 * Pings have a matcher of their own, because a HID++ 1.0 device refuses them in a different
 * format.
 */
#include "hidpp/feature_request.hpp"

namespace hidpp {

namespace {

// Function 2 with software id 0xA gives 0x2A. The software id must fit in four bits, or it would
// spill into the function.
std::uint8_t function_byte(const Hidpp20Header& header) {
    return static_cast<std::uint8_t>(header.function << 4 | header.software_id);
}

}  // namespace

// For feature 0x05 and function byte 0x2A, a normal reply carries 05 2A in bytes 2 and 3. An error
// reply puts the error marker in byte 2 and shifts the pair along, 05 to byte 3 and 2A to
// parameter 0. The message type is not checked, so a short request may be answered by a long
// message.
bool matches_feature_reply(const Hidpp20Header& request, const HidppMessage& received) {
    if (received.device_index() != request.device_index) return false;
    if (received.byte2() == request.feature_index) {
        return received.byte3() == function_byte(request);
    }
    return received.byte2() == kHidpp20ErrorFeatureIndex &&
           received.byte3() == request.feature_index &&
           received.parameters()[0] == function_byte(request);
}

bool matches_ping_response(const Hidpp20Header& ping, const HidppMessage& received) {
    if (received.device_index() != ping.device_index) return false;
    if (received.byte2() == ping.feature_index && received.byte3() == function_byte(ping)) {
        return true;
    }
    // A HID++ 1.0 device rejects the unknown sub-id 0x00 with a short error report.
    return received.type() == MessageType::Short && received.byte2() == kHidpp10ErrorSubId &&
           received.byte3() == 0x00 && received.parameters()[0] == function_byte(ping);
}

ResponseMatcher match_response(const Hidpp20Message& ping) {
    // The header is captured by copy, so the matcher does not depend on the lifetime of the ping.
    return [header = ping.header](const HidppMessage& received) {
        return matches_ping_response(header, received);
    };
}

namespace {

ResponseMatcher match_feature_reply(const Hidpp20Header& header) {
    return
        [header](const HidppMessage& received) { return matches_feature_reply(header, received); };
}

std::expected<Hidpp20Message, Hidpp20Error> feature_reply(
    const std::expected<HidppMessage, ChannelError>& reply) {
    // Only a channel failure ends here; error replies from the device were matched as answers and
    // go on to the decoder.
    if (!reply) return std::unexpected(Hidpp20Error(reply.error()));
    return decode_hidpp20_reply(*reply);
}

Hidpp20Header call_header(const FeatureHandle& handle, std::uint8_t function) {
    return Hidpp20Header{handle.device_index, handle.feature_index,
                         static_cast<std::uint8_t>(function & 0x0F),
                         handle.channel->next_software_id()};
}

}  // namespace

// Sends the header as the caller built it, software id included. The channel is a reference and
// must outlive the coroutine.
asio::awaitable<std::expected<Hidpp20Message, Hidpp20Error>> feature_request(
    HidppChannel& channel, Hidpp20Message request) {
    co_return feature_reply(
        co_await channel.request(request.to_message(), match_feature_reply(request.header)));
}

// The calls go to the channel themselves rather than through feature_request: a coroutine
// level less on the path every feature call takes.
asio::awaitable<std::expected<Hidpp20Message, Hidpp20Error>> call_feature(
    FeatureHandle handle, std::uint8_t function, std::array<std::uint8_t, 3> params) {
    // The request stays in the coroutine frame across the wait, and its header, software id
    // included, is the one the reply is matched against.
    const auto request = Hidpp20Message::short_message(call_header(handle, function), params);
    co_return feature_reply(co_await handle.channel->request(request.to_message(),
                                                             match_feature_reply(request.header)));
}

asio::awaitable<std::expected<Hidpp20Message, Hidpp20Error>> call_feature_long(
    FeatureHandle handle, std::uint8_t function, std::array<std::uint8_t, 16> params) {
    const auto request = Hidpp20Message::long_message(call_header(handle, function), params);
    co_return feature_reply(co_await handle.channel->request(request.to_message(),
                                                             match_feature_reply(request.header)));
}

}  // namespace hidpp
