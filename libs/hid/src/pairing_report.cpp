// The pure half of a pairing session: error texts, click patterns and what each receiver
// report does to the session.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "hidpp/protocol.hpp"
#include "velmora/base/text.hpp"
#include "velmora/hid/pairing.hpp"

namespace velmora::hid {

namespace {

constexpr std::uint8_t kLinkChange = 0x41;
constexpr std::uint8_t kLockStatus = 0x4A;
constexpr std::uint8_t kPasskeyRequest = 0x4D;
constexpr std::uint8_t kAnnouncement = 0x4F;
constexpr std::uint8_t kDiscoveryStatus = 0x53;
constexpr std::uint8_t kPairingStatus = 0x54;

// A Bolt announcement's name part carries at most this many bytes.
constexpr std::size_t kMaxNameBytes = 13;

// Report byte `i`; zero past the end (a short report reads as zeros beyond byte 6).
std::uint8_t at(std::span<const std::uint8_t> report, std::size_t i) {
    return i < report.size() ? report[i] : 0;
}

// Ends the session with an error and no event; the session itself sends the Failed event from that
// error.
ReportAction end_with(PairingError error) {
    return ReportAction{std::nullopt, std::unexpected(std::move(error))};
}
// The end holds a successful result, which differs from no end at all: nullopt would keep the
// session running.
ReportAction paired(std::uint8_t device_index) {
    return ReportAction{PairingEvent::Paired{device_index}, std::expected<void, PairingError>{}};
}

}  // namespace

std::string_view debug_name(PairingSessionKind kind) {
    switch (kind) {
        case PairingSessionKind::BoltDiscovery:
            return "BoltDiscovery";
        case PairingSessionKind::BoltPairing:
            return "BoltPairing";
        case PairingSessionKind::UnifyingPairing:
            return "UnifyingPairing";
    }
    return "Unknown";
}

// Wording for people, while debug() gives the variant's name with quoted text for logs. Neither
// visitor has a catch-all, so a new error alternative does not compile until both handle it.
std::string PairingError::display() const {
    struct Visitor {
        std::string operator()(const Hid& e) const {
            return fmt::format("HID transport error: {}", e.text);
        }
        std::string operator()(const ReceiverNotFound&) const {
            return "no supported pairing-capable receiver found";
        }
        std::string operator()(const Register& e) const {
            return fmt::format("receiver register access failed: {}", e.text);
        }
        std::string operator()(const Timeout&) const { return "pairing timed out"; }
        std::string operator()(const Device& e) const {
            return fmt::format("receiver reported pairing error {:#04x}", e.code);
        }
        std::string operator()(const Cancelled&) const { return "pairing was cancelled"; }
        std::string operator()(const MalformedNotification& e) const {
            return fmt::format("malformed pairing notification ({})", e.part);
        }
    };
    return std::visit(Visitor{}, value_);
}

std::string PairingError::debug() const {
    struct Visitor {
        std::string operator()(const Hid& e) const {
            return "Hid(" + base::debug_quoted(e.text) + ")";
        }
        std::string operator()(const ReceiverNotFound&) const { return "ReceiverNotFound"; }
        std::string operator()(const Register& e) const {
            return "Register(" + base::debug_quoted(e.text) + ")";
        }
        std::string operator()(const Timeout&) const { return "Timeout"; }
        // The code is decimal here but hexadecimal in display(): 10 gives "Device(10)" there and
        // "0x0a" in the other text.
        std::string operator()(const Device& e) const { return fmt::format("Device({})", e.code); }
        std::string operator()(const Cancelled&) const { return "Cancelled"; }
        std::string operator()(const MalformedNotification& e) const {
            return "MalformedNotification(" + base::debug_quoted(e.part) + ")";
        }
    };
    return std::visit(Visitor{}, value_);
}

// Turns the passkey's low bits into clicks, highest bit first. The value 5, binary 101, ends the
// pattern with true, false, true and leaves the earlier places false. Bits beyond the pattern's
// length are dropped.
ClickPattern passkey_click_pattern(std::uint32_t value) {
    ClickPattern pattern{};
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = ((value >> (pattern.size() - 1 - i)) & 1U) != 0;
    }
    return pattern;
}

// Only discovery moves on to pairing; a Unifying session keeps its kind. The auth byte is
// remembered for passkey(), and a later request overwrites it.
void PairingReportHandler::note_pair_request(const DiscoveredDevice& device) {
    if (kind_ == PairingSessionKind::BoltDiscovery) kind_ = PairingSessionKind::BoltPairing;
    pair_auth_ = device.auth;
}

// Maps one report to an action. An empty action means nothing to tell and nothing to end, which is
// also the answer for unknown sub ids.
ReportAction PairingReportHandler::handle(std::span<const std::uint8_t> report) {
    const std::uint8_t device_index = at(report, 1);
    const std::uint8_t sub_id = at(report, 2);
    if (sub_id == kLinkChange) {
        // Only a Unifying session takes a new link as success; a Bolt session waits for its
        // pairing status report.
        if (kind_ != PairingSessionKind::UnifyingPairing) return {};
        if ((at(report, 4) & 0x40) != 0) return {};  // link not established
        return paired(device_index);
    }
    switch (sub_id) {
        case kLockStatus:
            // The error byte goes first, because a lock that closed on an error would otherwise be
            // taken for a timeout: byte 4 = 1 gives Device{1} whatever byte 3 holds.
            if (at(report, 4) != 0) return end_with(PairingError::Device{at(report, 4)});
            // A successful pairing would already have ended the session, so a lock that closes
            // without an error means that no device joined in time.
            if ((at(report, 3) & 0x01) == 0) return end_with(PairingError::Timeout{});
            return {};
        case kPasskeyRequest:
            return passkey(report);
        case kAnnouncement:
            return announcement(report);
        case kDiscoveryStatus:
            // Without an error this changes nothing: the session goes on until its own deadline.
            if (at(report, 4) != 0) return end_with(PairingError::Device{at(report, 4)});
            return {};
        case kPairingStatus:
            if (at(report, 4) != 0) return end_with(PairingError::Device{at(report, 4)});
            // Here the new device's index is in byte 11, not in byte 1 as with a link change.
            if (at(report, 3) == 2) return paired(at(report, 11));
            return {};
        default:
            return {};
    }
}

// Reads up to six ASCII digits from bytes 4 to 9. "012345" stays as text with its leading zero,
// while value becomes 12345 for the click pattern. Six digits reach at most 999999, so value
// cannot overflow.
ReportAction PairingReportHandler::passkey(std::span<const std::uint8_t> report) const {
    std::string digits;
    std::uint32_t value = 0;
    for (std::size_t i = 4; i <= 9; ++i) {
        const std::uint8_t b = at(report, i);
        // Zero ends a shorter passkey, and as at() gives zero past the end, a short report stops
        // here too.
        if (b == 0) break;
        if (b < '0' || b > '9') {
            return end_with(PairingError::MalformedNotification{"passkey digits"});
        }
        digits.push_back(static_cast<char>(b));
        value = value * 10 + static_cast<std::uint32_t>(b - '0');
    }
    if (digits.empty()) return end_with(PairingError::MalformedNotification{"passkey digits"});
    // With no pair request noted, pair_auth_ is empty and the clicks are included.
    PairingEvent::Passkey event{std::move(digits), std::nullopt};
    // A device that authenticates by typed digits gets no click pattern.
    if (!(pair_auth_ && (*pair_auth_ & 0x01) != 0)) event.clicks = passkey_click_pattern(value);
    return ReportAction{PairingEvent(std::move(event)), std::nullopt};
}

// A device is announced in two parts that share a key: part 0 brings kind, address and auth, part
// 1 the name. They may come in either order; the Discovered event is made when the second one
// completes the record.
ReportAction PairingReportHandler::announcement(std::span<const std::uint8_t> report) {
    // Low byte first: 0x34 then 0x12 gives key 0x1234.
    const auto key = static_cast<std::uint16_t>(at(report, 3) | (at(report, 4) << 8));
    const std::uint8_t part = at(report, 5);
    // Checked before the lookup, since pending_[key] would create a record even for a part that is
    // ignored.
    if (part != 0 && part != 1) return {};
    PendingDevice& pending = pending_[key];
    if (part == 0) {
        pending.kind = at(report, 7);
        hidpp::DeviceAddress address{};
        for (std::size_t i = 0; i < address.size(); ++i) address[i] = at(report, 10 + i);
        pending.address = address;
        pending.auth = at(report, 18);
    } else {
        // The length byte comes from the device: 20 is cut to 13, so the name ends at byte 19, the
        // last of a long report.
        const std::size_t length = std::min<std::size_t>(at(report, 6), kMaxNameBytes);
        std::array<std::uint8_t, kMaxNameBytes> bytes{};
        for (std::size_t i = 0; i < length; ++i) bytes[i] = at(report, 7 + i);
        // Invalid bytes are replaced rather than refused, so a damaged name doesn't hide the
        // device.
        pending.name = base::utf8_lossy(std::span<const std::uint8_t>(bytes.data(), length));
    }
    // Devices repeat their announcements; reported limits each key to one event, even though later
    // parts still overwrite the stored fields.
    if (pending.reported || !pending.name || !pending.kind || !pending.address || !pending.auth) {
        return {};
    }
    pending.reported = true;
    DiscoveredDevice device{*pending.name, *pending.address,
                            hidpp::device_kind_from_code(*pending.kind), *pending.auth};
    return ReportAction{PairingEvent::Discovered{std::move(device)}, std::nullopt};
}

}  // namespace velmora::hid
