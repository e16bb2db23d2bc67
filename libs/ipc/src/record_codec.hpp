#pragma once
// Encoders and decoders of the records inside the Agent messages: those shared with the device
// library and the settings store, and the service's own. The messages and envelopes that carry
// them are codec.cpp's.

#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>

#include "velmora/ipc/envelope.hpp"
#include "velmora/ipc/messages.hpp"
#include "velmora/ipc/wire.hpp"

namespace velmora::ipc::detail {

void put(Encoder& e, const hid::DeviceRoute& route);
hid::DeviceRoute get_route(Decoder& d);
// The colour as six lower-case hex digits; read back as the settings store reads colours.
void put(Encoder& e, const core::Lighting& lighting);
core::Lighting get_lighting(Decoder& d);
void put(Encoder& e, hidpp::SmartShiftMode mode);
hidpp::SmartShiftMode get_smartshift_mode(Decoder& d);
void put(Encoder& e, const hidpp::SmartShiftSettings& s);
hidpp::SmartShiftSettings get_smartshift_settings(Decoder& d);
void put(Encoder& e, const hid::DpiReading& r);
hid::DpiReading get_dpi_reading(Decoder& d);
void put(Encoder& e, const hid::HidError& error);
hid::HidError get_hid_error(Decoder& d);
void put_pairing_result(Encoder& e, const std::expected<void, PairingRequestError>& r);
std::expected<void, PairingRequestError> get_pairing_result(Decoder& d);
void put(Encoder& e, const InventoryList& list);
InventoryList get_inventory(Decoder& d);
void put(Encoder& e, const AgentStatus& s);
AgentStatus get_status(Decoder& d);
void put(Encoder& e, const AgentPairingEvent& event);
AgentPairingEvent get_pairing_event(Decoder& d);
void put(Encoder& e, const MonitorEvent& event);
MonitorEvent get_monitor_event(Decoder& d);
void put(Encoder& e, const TraceContext& t);
TraceContext get_trace(Decoder& d);

template <class T, class Put>
void put_optional(Encoder& e, const std::optional<T>& value, Put put) {
    e.tag(value.has_value());
    if (value) put(e, *value);
}
template <class T, class Get>
std::optional<T> get_optional(Decoder& d, std::string_view what, Get get) {
    if (!d.tag(what)) return std::nullopt;
    return get(d);
}
template <class T, class PutT>
void put_result(Encoder& e, const std::expected<T, hid::HidError>& r, PutT put_value) {
    e.varint(r.has_value() ? 0 : 1);
    if (!r) {
        put(e, r.error());
    } else if constexpr (!std::is_void_v<T>) {
        put_value(e, *r);
    }
}
template <class T, class GetT>
std::expected<T, hid::HidError> get_result(Decoder& d, GetT get_value) {
    if (d.variant(2, "Result") == 1) return std::unexpected(get_hid_error(d));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return get_value(d);
    }
}

}  // namespace velmora::ipc::detail
