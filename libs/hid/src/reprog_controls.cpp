/*
 * Reads a device's table of controls over HID++, looks entries up in it and changes how one
 * control reports. The lookup works on a table fetched earlier and sends nothing itself, so one
 * read can serve many searches. In the calls that do talk to the device, the first HID++ error
 * ends the operation and goes back to the caller unchanged, and a table read in part is dropped.
 */
#include "velmora/hid/reprog_controls.hpp"

namespace velmora::hid {

asio::awaitable<std::expected<std::vector<ControlInfo>, hidpp::Hidpp20Error>> read_control_table(
    const hidpp::ReprogControls5& controls) {
    using Result = std::expected<std::vector<ControlInfo>, hidpp::Hidpp20Error>;
    auto count = co_await controls.get_count();
    if (!count) co_return Result(std::unexpected(std::move(count.error())));
    std::vector<ControlInfo> table;
    table.reserve(*count);
    for (unsigned index = 0; index < *count; ++index) {
        auto info = co_await controls.get_cid_info(static_cast<std::uint8_t>(index));
        if (!info) co_return Result(std::unexpected(std::move(info.error())));
        // The two flag bytes join into one 16-bit mask with additional_flags as the high half:
        // additional_flags 0x01 and flags 0x31 give 0x0131.
        table.push_back(
            ControlInfo{info->cid, info->tid,
                        static_cast<std::uint16_t>(info->additional_flags << 8 | info->flags)});
    }
    co_return Result(std::move(table));
}

std::optional<ControlInfo> find_control(std::span<const ControlInfo> table,
                                        std::uint16_t control_id, std::uint16_t required) {
    // An entry with the right id that lacks the required flags is passed over. The match is
    // returned by value, so it stays valid after the table is gone.
    for (const auto& entry : table)
        if (entry.control_id == control_id && entry.has(required)) return entry;
    return std::nullopt;
}

asio::awaitable<std::expected<void, hidpp::Hidpp20Error>> set_control_reporting(
    const hidpp::ReprogControls5& controls, std::uint16_t control_id, bool divert, bool raw_xy) {
    hidpp::ControlReporting reporting;
    reporting.cid = control_id;
    reporting.divert = divert;
    reporting.raw_xy = raw_xy;
    auto reply = co_await controls.set_cid_reporting(reporting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, hidpp::Hidpp20Error>{};
}

}  // namespace velmora::hid
