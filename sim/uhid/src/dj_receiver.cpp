// The Unifying receiver's DJ reports: a driver switches the receiver to DJ mode and asks for
// its paired devices, which the receiver announces one report each.

#include "velmora/sim/uhid.hpp"

namespace velmora::sim::uhid {

namespace {

constexpr std::uint8_t kDjShort = 0x20;
constexpr std::uint8_t kDjLong = 0x21;
constexpr std::size_t kDjShortSize = 15;
constexpr std::uint8_t kReceiverIndex = 0xFF;

constexpr std::uint8_t kSwitchAndKeepAlive = 0x80;
constexpr std::uint8_t kGetPairedDevices = 0x81;
constexpr std::uint8_t kDevicePaired = 0x41;
constexpr std::uint8_t kConnectionStatus = 0x42;

constexpr std::uint8_t kMoreNotificationsExpected = 0x01;
constexpr std::uint8_t kDeviceListEmpty = 0x02;

// Bits of the reports a paired device sends through the receiver.
constexpr std::uint32_t kKeyboardReports = (1u << 1) | (1u << 3) | (1u << 4);
constexpr std::uint32_t kMouseReports = 1u << 2;

Bytes dj_short(std::uint8_t index, std::uint8_t type) {
    Bytes r(kDjShortSize, 0);
    r[0] = kDjShort;
    r[1] = index;
    r[2] = type;
    return r;
}

}  // namespace

std::optional<std::vector<Bytes>> dj_answer(std::span<const std::uint8_t> report,
                                            const std::vector<DjSlot>& slots) {
    if (report.size() < 3 || (report[0] != kDjShort && report[0] != kDjLong)) return std::nullopt;
    std::vector<Bytes> out;
    if (report[1] != kReceiverIndex) return out;  // nothing of a device's is answered here
    if (report[2] == kGetPairedDevices) {
        if (slots.empty()) {
            auto r = dj_short(0x00, kDevicePaired);
            r[3] = kDeviceListEmpty;
            out.push_back(std::move(r));
        }
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const auto& s = slots[i];
            auto r = dj_short(s.number, kDevicePaired);
            r[3] = i + 1 < slots.size() ? kMoreNotificationsExpected : 0x00;
            r[4] = static_cast<std::uint8_t>(s.wpid);
            r[5] = static_cast<std::uint8_t>(s.wpid >> 8);
            const std::uint32_t reports = s.keyboard ? kKeyboardReports : kMouseReports;
            for (int b = 0; b < 4; ++b) r[6 + b] = static_cast<std::uint8_t>(reports >> (8 * b));
            out.push_back(std::move(r));
        }
    }
    // kSwitchAndKeepAlive (and anything else) takes effect silently.
    (void)kSwitchAndKeepAlive;
    return out;
}

Bytes dj_connection_status(std::uint8_t slot, bool online) {
    auto r = dj_short(slot, kConnectionStatus);
    r[3] = online ? 0x00 : 0x01;
    return r;
}

}  // namespace velmora::sim::uhid
