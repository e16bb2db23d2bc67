// Arbitrary bytes as a stream of receiver reports into a pairing session's report handler, for
// each session kind: nothing may crash or read out of bounds, and what comes out must keep
// the handler's promises (passkeys of 1-6 digits, one Discovered per announcement key, a
// session ended only by a pairing report: 0x41 link reports end Unifying sessions alone).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "velmora/hid/pairing.hpp"

namespace {

using velmora::hid::PairingError;
using velmora::hid::PairingEvent;
using velmora::hid::PairingReportHandler;
using velmora::hid::PairingSessionKind;

void check(const velmora::hid::ReportAction& action, std::span<const std::uint8_t> report,
           PairingSessionKind kind, std::set<std::uint16_t>& announced) {
    const std::uint8_t sub_id = report.size() > 2 ? report[2] : 0;
    // A receiver may report a pairing's status on the new slot's index, so any index may end it.
    if (action.end && sub_id != 0x41 && sub_id != 0x4A && sub_id != 0x4D && sub_id != 0x4F &&
        sub_id != 0x53 && sub_id != 0x54) {
        std::abort();
    }
    if (sub_id == 0x41 && (action.event || action.end) &&
        kind != PairingSessionKind::UnifyingPairing) {
        std::abort();
    }
    if (action.end && !*action.end) (void)action.end->error().display();
    if (!action.event) return;
    if (const auto* p = action.event->get_if<PairingEvent::Passkey>()) {
        if (p->digits.empty() || p->digits.size() > 6) std::abort();
        for (char c : p->digits)
            if (c < '0' || c > '9') std::abort();
    } else if (action.event->get_if<PairingEvent::Discovered>()) {
        auto at = [&](std::size_t i) -> unsigned { return i < report.size() ? report[i] : 0; };
        const auto key = static_cast<std::uint16_t>(at(3) | (at(4) << 8));
        if (!announced.insert(key).second) std::abort();
    } else if (action.event->get_if<PairingEvent::Paired>()) {
        if (!action.end || !*action.end) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (auto kind : {PairingSessionKind::BoltDiscovery, PairingSessionKind::UnifyingPairing}) {
        PairingReportHandler handler(kind);
        std::set<std::uint16_t> announced;
        // Each report: one length byte (taken modulo 21), then that many bytes.
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::size_t length = std::min<std::size_t>(bytes[at] % 21, bytes.size() - at - 1);
            const auto report = bytes.subspan(at + 1, length);
            at += 1 + length;
            if (!report.empty() && report[0] == 0x00) {
                // A pair request between reports.
                handler.note_pair_request({"",
                                           {},
                                           hidpp::DeviceKind::Mouse,
                                           report.size() > 1 ? report[1] : std::uint8_t{0}});
                continue;
            }
            auto action = handler.handle(report);
            check(action, report, kind, announced);
            if (action.end) break;  // the session would be over
        }
    }
    return 0;
}
