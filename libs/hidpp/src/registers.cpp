/*
 * Reads and writes HID++ 1.0 registers over a channel. Each public call builds a short or long
 * message and hands it to register_request(), which sends it, picks out the reply with
 * matches_register_reply(), and has decode_hidpp10_reply() turn error replies into errors. Callers
 * thus see channel failures and device errors through one Hidpp10Error type.
 */
#include "hidpp/registers.hpp"

#include <algorithm>
#include <optional>

namespace hidpp {

// A normal reply repeats the sub ID and address in its header. An error reply moves both along by
// one: the sub ID is in byte3 and the address in the first parameter, followed by the error code.
// Matching errors too lets a refused request end at once instead of waiting for its deadline.
bool matches_register_reply(DeviceIndex device_index, std::uint8_t sub_id, std::uint8_t address,
                            const HidppMessage& received) {
    if (received.device_index() != device_index) return false;
    if (received.byte2() == sub_id) return received.byte3() == address;
    return received.byte2() == kHidpp10ErrorSubId && received.byte3() == sub_id &&
           received.parameters()[0] == address;
}

namespace {

asio::awaitable<std::expected<HidppMessage, Hidpp10Error>> register_request(
    HidppChannel& channel, HidppMessage message, std::optional<std::uint8_t> page = {}) {
    // Taken out as plain values so that the matcher owns what it compares while the coroutine is
    // suspended.
    const DeviceIndex device_index = message.device_index();
    const std::uint8_t sub_id = message.byte2();
    const std::uint8_t address = message.byte3();
    auto reply = co_await channel.request(
        message, [device_index, sub_id, address, page](const HidppMessage& received) {
            if (!matches_register_reply(device_index, sub_id, address, received)) return false;
            // The page is compared only in normal replies. In an error reply the first parameter
            // is the address, so testing it against the page would reject the device's refusal.
            return !page || received.byte2() != sub_id || received.parameters()[0] == *page;
        });
    if (!reply) co_return std::unexpected(Hidpp10Error(reply.error()));
    co_return decode_hidpp10_reply(*reply);
}

}  // namespace

asio::awaitable<std::expected<std::array<std::uint8_t, 3>, Hidpp10Error>> get_register(
    HidppChannel& channel, DeviceIndex device_index, std::uint8_t address,
    std::array<std::uint8_t, 3> params) {
    auto reply = co_await register_request(
        channel, HidppMessage::short_message(device_index, kGetRegister, address, params));
    if (!reply) co_return std::unexpected(reply.error());
    std::array<std::uint8_t, 3> values{};
    std::copy_n(reply->parameter_array().begin(), values.size(), values.begin());
    co_return values;
}

// Returns the device's whole reply; an error reply has already become an unexpected result.
asio::awaitable<std::expected<HidppMessage, Hidpp10Error>> set_register(
    HidppChannel& channel, DeviceIndex device_index, std::uint8_t address,
    std::array<std::uint8_t, 3> values) {
    co_return co_await register_request(
        channel, HidppMessage::short_message(device_index, kSetRegister, address, values));
}

// The request is short, with three parameter bytes, but the result has room for all 16 of a long
// reply.
asio::awaitable<std::expected<std::array<std::uint8_t, 16>, Hidpp10Error>> get_long_register(
    HidppChannel& channel, DeviceIndex device_index, std::uint8_t address,
    std::array<std::uint8_t, 3> params) {
    auto reply = co_await register_request(
        channel, HidppMessage::short_message(device_index, kGetLongRegister, address, params));
    if (!reply) co_return std::unexpected(reply.error());
    // A short reply's bytes past its third parameter are zero.
    co_return reply->parameter_array();
}

// Like get_long_register(), but the reply must repeat params[0] as its first byte. Use it where
// one address serves several pages, since their replies have identical headers and one page could
// otherwise be taken for another.
asio::awaitable<std::expected<std::array<std::uint8_t, 16>, Hidpp10Error>> get_long_register_page(
    HidppChannel& channel, DeviceIndex device_index, std::uint8_t address,
    std::array<std::uint8_t, 3> params) {
    auto reply = co_await register_request(
        channel, HidppMessage::short_message(device_index, kGetLongRegister, address, params),
        params[0]);
    if (!reply) co_return std::unexpected(reply.error());
    co_return reply->parameter_array();
}

asio::awaitable<std::expected<HidppMessage, Hidpp10Error>> set_long_register(
    HidppChannel& channel, DeviceIndex device_index, std::uint8_t address,
    std::array<std::uint8_t, 16> values) {
    co_return co_await register_request(
        channel, HidppMessage::long_message(device_index, kSetLongRegister, address, values));
}

}  // namespace hidpp
