/*
 * Turns whole request and response frames into body bytes and back. Encoding writes a variant's
 * index and then its fields through the matching `put` overload; decoding reads the index and a
 * switch picks the fields to read. The bytes carry no field names, so the switch numbers must
 * follow the variants' order, and each case must read in the order its `put` writes. Frames are
 * encoded in two passes that must produce the same length. Decoding reads straight through, and
 * `finished` turns the first error into the result.
 */
#include "velmora/ipc/codec.hpp"

#include <type_traits>
#include <utility>

#include "record_codec.hpp"

namespace velmora::ipc {
namespace {

using detail::get_dpi_reading;
using detail::get_hid_error;
using detail::get_inventory;
using detail::get_lighting;
using detail::get_monitor_event;
using detail::get_optional;
using detail::get_pairing_event;
using detail::get_pairing_result;
using detail::get_result;
using detail::get_route;
using detail::get_smartshift_mode;
using detail::get_smartshift_settings;
using detail::get_status;
using detail::get_trace;
using detail::put;
using detail::put_optional;
using detail::put_pairing_result;
using detail::put_result;

// --- requests ---

template <class T>
requires std::is_empty_v<T>
void put(Encoder&, const T&) {}

void put(Encoder& e, const Request::SetDpi& r) {
    put(e, r.route);
    // Variable length: a dpi of 800 takes three bytes, FB 20 03, while values up to 250 take one.
    e.varint(r.dpi);
}
void put(Encoder& e, const Request::SetLighting& r) {
    put(e, r.route);
    put(e, r.lighting);
}
void put(Encoder& e, const Request::SetSmartshift& r) {
    put(e, r.route);
    put(e, r.mode);
    // Plain bytes, not variable-length integers: 255 is one byte here but would be FB FF 00 as a
    // varint. The reader uses u8() to match.
    e.u8(r.auto_disengage);
    e.u8(r.tunable_torque);
}
void put(Encoder& e, const Request::ReadDpi& r) {
    put(e, r.route);
}
void put(Encoder& e, const Request::ReadSmartshift& r) {
    put(e, r.route);
}
void put(Encoder& e, const Request::StartPairing& r) {
    // A two-way enumeration, not an option tag; valid values give the same bytes.
    e.varint(r.receiver_id ? 1 : 0);
    if (r.receiver_id) e.string(*r.receiver_id);
}
void put(Encoder& e, const Request::PairDevice& r) {
    // No length goes in front; the reader takes exactly six bytes.
    e.bytes(r.address);
}

// Expects an index already checked against kMethodCount. An index without a case of its own falls
// into the default, so a new method needs a case here as well as in get_response_fields.
AgentRequest get_request_fields(Decoder& d, std::uint32_t index) {
    switch (index) {
        case 0:
            return Request::ProtocolVersion{};
        case 1:
            return Request::Status{};
        case 2:
            return Request::Inventory{};
        case 3:
            return Request::ReloadConfig{};
        case 4: {
            auto route = get_route(d);
            return Request::SetDpi{std::move(route), d.u32()};
        }
        case 5: {
            auto route = get_route(d);
            return Request::SetLighting{std::move(route), get_lighting(d)};
        }
        case 6: {
            Request::SetSmartshift r;
            r.route = get_route(d);
            r.mode = get_smartshift_mode(d);
            r.auto_disengage = d.u8();
            r.tunable_torque = d.u8();
            return r;
        }
        case 7:
            return Request::ReadDpi{get_route(d)};
        case 8:
            return Request::ReadSmartshift{get_route(d)};
        case 9:
            return Request::RequestAccessibilityPrompt{};
        case 10: {
            Request::StartPairing r;
            // Only 0 and 1 are accepted. With 0 the receiver_id stays empty and no string is read.
            if (d.variant(2, "StartPairing") == 1) r.receiver_id = d.string();
            return r;
        }
        case 11:
            return Request::PairDevice{d.bytes<6>()};
        case 12:
            return Request::CancelPairing{};
        case 13:
            return Request::NextPairing{};
        case 14:
            return Request::Snapshot{};
        default:
            return Request::PollEventMonitor{};
    }
}

// --- responses ---

void put(Encoder& e, const Response::ProtocolVersion& r) {
    e.varint(r.version);
}
void put(Encoder& e, const Response::Status& r) {
    put(e, r.status);
}
void put(Encoder& e, const Response::Inventory& r) {
    put(e, r.entries);
}
// Fills the value writer's place for results that have no value. It writes nothing, and the
// reading side passes a plain 0 in the same place.
void put_void(Encoder&, const int&) {}
void put(Encoder& e, const Response::SetDpi& r) {
    put_result(e, r.result, put_void);
}
void put(Encoder& e, const Response::SetLighting& r) {
    put_result(e, r.result, put_void);
}
void put(Encoder& e, const Response::SetSmartshift& r) {
    put_result(e, r.result, put_void);
}
void put(Encoder& e, const Response::ReadDpi& r) {
    // `put` is a set of overloads and cannot be passed by name alone, so the lambda picks the one
    // for this type.
    put_result(e, r.result, [](Encoder& e, const hid::DpiReading& v) { put(e, v); });
}
void put(Encoder& e, const Response::ReadSmartshift& r) {
    put_result(e, r.result, [](Encoder& e, const hidpp::SmartShiftSettings& v) { put(e, v); });
}
void put(Encoder& e, const Response::StartPairing& r) {
    put_pairing_result(e, r.result);
}
void put(Encoder& e, const Response::PairDevice& r) {
    put_pairing_result(e, r.result);
}
void put(Encoder& e, const Response::CancelPairing& r) {
    put_pairing_result(e, r.result);
}
void put(Encoder& e, const Response::NextPairing& r) {
    put_optional(e, r.event, [](Encoder& e, const AgentPairingEvent& v) { put(e, v); });
}
void put(Encoder& e, const Response::Snapshot& r) {
    // Status first, then inventory; case 14 of the reader depends on this order.
    put(e, r.snapshot.status);
    put(e, r.snapshot.inventory);
}
void put(Encoder& e, const Response::PollEventMonitor& r) {
    // The count comes before the elements, as decode_list expects.
    e.varint(r.events.size());
    for (const auto& event : r.events) put(e, event);
}

// Mirrors get_request_fields, with the same index for the same method. After an error the decoder
// yields zeros, so the value built here means nothing until the decoder has been checked.
AgentResponse get_response_fields(Decoder& d, std::uint32_t index) {
    switch (index) {
        case 0:
            return Response::ProtocolVersion{d.u32()};
        case 1:
            return Response::Status{get_status(d)};
        case 2:
            return Response::Inventory{get_inventory(d)};
        case 3:
            return Response::ReloadConfig{};
        case 4:
            return Response::SetDpi{get_result<void>(d, 0)};
        case 5:
            return Response::SetLighting{get_result<void>(d, 0)};
        case 6:
            return Response::SetSmartshift{get_result<void>(d, 0)};
        case 7:
            return Response::ReadDpi{get_result<hid::DpiReading>(d, get_dpi_reading)};
        case 8:
            return Response::ReadSmartshift{
                get_result<hidpp::SmartShiftSettings>(d, get_smartshift_settings)};
        case 9:
            return Response::RequestAccessibilityPrompt{};
        case 10:
            return Response::StartPairing{get_pairing_result(d)};
        case 11:
            return Response::PairDevice{get_pairing_result(d)};
        case 12:
            return Response::CancelPairing{get_pairing_result(d)};
        case 13:
            return Response::NextPairing{
                get_optional<AgentPairingEvent>(d, "next_pairing event", get_pairing_event)};
        case 14: {
            AgentSnapshot snapshot;
            snapshot.status = get_status(d);
            snapshot.inventory = get_inventory(d);
            return Response::Snapshot{std::move(snapshot)};
        }
        default:
            // An event takes at least one byte, so with 40 bytes left an announced count of 41 is
            // refused before the list is built.
            return Response::PollEventMonitor{decode_list<MonitorEvent>(d, 1, get_monitor_event)};
    }
}

void put_request_frame(Encoder& e, const RequestFrame& frame, Clock::time_point now) {
    // 0 is a request and 1 a cancel, the numbers decode_request_frame tests for.
    e.varint(frame.value.index());
    if (const auto* r = std::get_if<RequestFrame::Request>(&frame.value)) {
        // The time left is sent instead of the deadline itself, so the two sides need not agree on
        // the clock's reading; the receiver adds it to its own `now`. A deadline 2.5 seconds away
        // goes out as 2 and 500000000.
        const auto left = time_left(r->context.deadline, now);
        e.varint(left.seconds);
        e.varint(left.nanoseconds);
        put(e, r->context.trace_context);
        e.varint(r->id);
        encode_request(e, r->request);
    } else {
        const auto& c = std::get<RequestFrame::Cancel>(frame.value);
        put(e, c.trace_context);
        e.varint(c.request_id);
    }
}

void put_response_frame(Encoder& e, const ResponseFrame& frame) {
    e.varint(frame.request_id);
    // 0 announces an answer, 1 an error report made of kind and detail.
    e.varint(frame.outcome.has_value() ? 0 : 1);
    if (frame.outcome) {
        encode_response(e, *frame.outcome);
    } else {
        e.varint(static_cast<std::uint32_t>(frame.outcome.error().kind));
        e.string(frame.outcome.error().detail);
    }
}

template <class T>
std::expected<T, DecodeError> finished(Decoder& d, T value, std::string_view what) {
    // Bytes left over count as an error too. If a read has already failed, that earlier error is
    // the one kept and returned.
    d.finish(what);
    if (!d.ok()) return std::unexpected(*d.error());
    return value;
}

}  // namespace

void encode_request(Encoder& e, const AgentRequest& request) {
    e.varint(request.index());
    std::visit([&](const auto& r) { put(e, r); }, request);
}

// An index out of range still returns some request, so the caller must check the decoder before
// using it.
AgentRequest decode_request(Decoder& d) {
    return get_request_fields(d, d.variant(kMethodCount, "AgentRequest"));
}

void encode_response(Encoder& e, const AgentResponse& response) {
    e.varint(response.index());
    std::visit([&](const auto& r) { put(e, r); }, response);
}

AgentResponse decode_response(Decoder& d) {
    return get_response_fields(d, d.variant(kMethodCount, "AgentResponse"));
}

std::vector<std::uint8_t> encode_request_frame(const RequestFrame& frame, Clock::time_point now) {
    // `now` is captured once for both passes. A fresh clock reading in each could change the
    // length: 65536 nanoseconds left take five bytes, 65535 only three, and the buffer is sized by
    // the first pass.
    return encode_exact(frame,
                        [now](Encoder& e, const RequestFrame& f) { put_request_frame(e, f, now); });
}

std::expected<RequestFrame, DecodeError> decode_request_frame(std::span<const std::uint8_t> body,
                                                              Clock::time_point now) {
    Decoder d(body);
    // Recorded before the first read, so the log says the body was empty instead of naming the
    // field that could not be read.
    if (body.empty()) d.fail("empty body");
    RequestFrame frame{RequestFrame::Cancel{}};
    // A failed read yields 0 and so enters the request branch; that does no harm, because
    // `finished` returns the error and drops the frame.
    if (d.variant(2, "RequestFrame") == 0) {
        RequestFrame::Request r;
        TimeLeft left;
        left.seconds = d.u64();
        left.nanoseconds = d.u32();
        // A deadline is worked out only from values that were really read. The nanoseconds may be
        // any u32, more than four seconds' worth, so they can carry into the seconds and overflow
        // them.
        if (d.ok()) {
            if (auto deadline = deadline_after(now, left)) {
                r.context.deadline = *deadline;
            } else {
                d.fail("deadline's seconds and nanoseconds overflow");
            }
        }
        // Reading goes on even after a failed deadline; the decoder keeps its first error.
        r.context.trace_context = get_trace(d);
        r.id = d.u64();
        r.request = decode_request(d);
        frame.value = std::move(r);
    } else {
        RequestFrame::Cancel c;
        c.trace_context = get_trace(d);
        c.request_id = d.u64();
        frame.value = c;
    }
    return finished(d, std::move(frame), "request frame");
}

std::vector<std::uint8_t> encode_response_frame(const ResponseFrame& frame) {
    return encode_exact(frame, put_response_frame);
}

std::expected<ResponseFrame, DecodeError> decode_response_frame(
    std::span<const std::uint8_t> body) {
    Decoder d(body);
    if (body.empty()) d.fail("empty body");
    ResponseFrame frame;
    frame.request_id = d.u64();
    if (d.variant(2, "response outcome") == 0) {
        frame.outcome = decode_response(d);
    } else {
        ErrorReport report;
        // The kind travels as a number and is mapped back to the enumeration here; it must be read
        // before the detail, as put_response_frame writes them.
        report.kind = io_error_kind_from_code(d.u32());
        report.detail = d.string();
        frame.outcome = std::unexpected(std::move(report));
    }
    return finished(d, std::move(frame), "response frame");
}

}  // namespace velmora::ipc
