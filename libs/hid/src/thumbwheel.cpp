/*
 * Reads a thumbwheel's capability byte and sets its reporting mode and inversion, passing HID++
 * errors through unchanged.
 */
#include "velmora/hid/thumbwheel.hpp"

namespace velmora::hid {

asio::awaitable<std::expected<std::uint8_t, hidpp::Hidpp20Error>> thumbwheel_capabilities(
    const hidpp::Thumbwheel& wheel) {
    auto info = co_await wheel.get_thumbwheel_info();
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return info->capabilities;
}

asio::awaitable<std::expected<void, hidpp::Hidpp20Error>> set_thumbwheel_reporting(
    const hidpp::Thumbwheel& wheel, std::uint8_t mode, std::uint8_t invert) {
    // The reply's content is dropped; success means only that the device answered without an
    // error.
    auto reply = co_await wheel.set_thumbwheel_reporting(mode, invert);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, hidpp::Hidpp20Error>{};
}

}  // namespace velmora::hid
