/*
 * Turns the records inside agent messages into wire bytes and back. A put writes its fields in a
 * fixed order and the matching get reads them in that same order, since the bytes carry no field
 * names. A choice between alternatives goes out as an index, followed by the fields of that
 * alternative. Larger records call the functions of smaller ones, as an inventory entry does for
 * its devices. Bad input doesn't stop a get: the Decoder keeps the first error and hands back
 * zeros and empty strings, so a record means something only if the decoder holds no error
 * afterwards.
 */
#include "record_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace velmora::ipc::detail {

// The smallest encodings, which bound how many elements a list's remaining bytes can hold.
constexpr std::size_t kMinEntrySize = 5;         // name, ids, receiver tag, device count
// A new mandatory field in a paired device raises this minimum. Too low a number only loosens the
// check, while too high a number refuses lists that are valid.
constexpr std::size_t kMinPairedDeviceSize = 8;  // slot, two tags, kind, online, three tags

// Number of wire indices of an enumeration. The general template has no body, so get_enum doesn't
// build for a type without a specialisation. Each number must match the enumerators, which have to
// run from 0 without gaps, because get_enum casts an accepted index straight to the type.
template <class E>
constexpr std::uint32_t enum_count();
template <>
constexpr std::uint32_t enum_count<hidpp::DeviceType>() {
    return 12;
}
template <>
constexpr std::uint32_t enum_count<hidpp::BatteryLevel>() {
    return 5;
}
template <>
constexpr std::uint32_t enum_count<hidpp::ChargingStatus>() {
    // Admits the indices 0 to 5; an index of 6 fails in Decoder::variant.
    return 6;
}
template <>
constexpr std::uint32_t enum_count<hidpp::Hidpp20ErrorCode>() {
    return 11;
}
template <>
constexpr std::uint32_t enum_count<hid::HidOperation>() {
    // Taken from the device library's own count, so a change there moves the accepted range here
    // as well.
    return hid::kHidOperationCount;
}
template <>
constexpr std::uint32_t enum_count<PairingRequestError>() {
    return 5;
}
template <>
constexpr std::uint32_t enum_count<InventoryState>() {
    return 3;
}
template <>
constexpr std::uint32_t enum_count<SamplingDecision>() {
    return 2;
}

// Enumerations without fields whose value is their wire index.
template <class E>
void put_enum(Encoder& e, E value) {
    e.varint(static_cast<std::uint64_t>(value));
}
// The range check in variant comes before the cast, so no out-of-range value is produced. After a
// failure the result is the enumerator with value 0.
template <class E>
E get_enum(Decoder& d, std::string_view name) {
    return static_cast<E>(d.variant(enum_count<E>(), name));
}

// Free functions with one signature each, so that they can be passed by name to put_optional,
// get_optional and decode_list.
void put_string(Encoder& e, const std::string& s) {
    e.string(s);
}
std::string get_string(Decoder& d) {
    return d.string();
}
void put_u16(Encoder& e, std::uint16_t v) {
    e.varint(v);
}
std::uint16_t get_u16(Decoder& d) {
    return d.u16();
}

// --- records shared with the device library and the settings store ---

void put(Encoder& e, const hid::DeviceRoute& route) {
    // The variant's position is the wire index, so the order of the alternatives in DeviceRoute
    // must agree with the cases in get_route: 0 bolt, 1 unifying, 2 direct.
    e.varint(route.value.index());
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, hid::RouteDirect>) {
                e.varint(r.vendor_id);
                e.varint(r.product_id);
            } else {
                // Both receiver kinds share this branch; only the index written above tells them
                // apart.
                e.string(r.receiver_uid);
                e.u8(r.slot);
            }
        },
        route.value);
}
hid::DeviceRoute get_route(Decoder& d) {
    switch (d.variant(3, "DeviceRoute")) {
        case 0: {
            // The uid comes first on the wire but second in the factory's arguments. Reading it in
            // its own statement keeps the wire order, as C++ leaves the order in which arguments
            // are evaluated open.
            auto uid = d.string();
            return hid::DeviceRoute::bolt(d.u8(), std::move(uid));
        }
        case 1: {
            auto uid = d.string();
            return hid::DeviceRoute::unifying(d.u8(), std::move(uid));
        }
        // variant lets only 0 to 2 through, so this is index 2.
        default: {
            const auto vid = d.u16();
            return hid::DeviceRoute::direct(vid, d.u16());
        }
    }
}

void put(Encoder& e, const core::Lighting& lighting) {
    e.boolean(lighting.enabled);
    const auto& c = lighting.color;
    // Each channel takes two digits with a leading zero, so red 255, green 128, blue 0 becomes
    // ff8000.
    e.string(fmt::format("{:02x}{:02x}{:02x}", c.red, c.green, c.blue));
    e.u8(lighting.brightness);
}
core::Lighting get_lighting(Decoder& d) {
    core::Lighting lighting;
    lighting.enabled = d.boolean();
    const auto colour = d.string();
    std::string_view text = colour;
    // The settings store's rule: one '#' may lead; anything but six hex digits is white.
    if (text.starts_with('#')) text.remove_prefix(1);
    // Text that doesn't parse sets no decoder error; the colour just becomes white and reading
    // goes on.
    lighting.color = core::parse_hex_colour(text).value_or(core::kWhite);
    // Brightness above 100 is lowered rather than refused, so 200 reads as 100. The writer sends
    // the value as it stands.
    lighting.brightness = std::min<std::uint8_t>(d.u8(), 100);
    return lighting;
}

void put(Encoder& e, hidpp::SmartShiftMode mode) {
    // Mapped by hand to 0 and 1, so the wire doesn't depend on the enumerators' own values.
    e.varint(mode == hidpp::SmartShiftMode::Free ? 0 : 1);
}
hidpp::SmartShiftMode get_smartshift_mode(Decoder& d) {
    return d.variant(2, "SmartShiftMode") == 0 ? hidpp::SmartShiftMode::Free
                                               : hidpp::SmartShiftMode::Ratchet;
}

void put(Encoder& e, const hidpp::SmartShiftSettings& s) {
    put(e, s.mode);
    e.u8(s.auto_disengage);
    e.u8(s.tunable_torque);
}
hidpp::SmartShiftSettings get_smartshift_settings(Decoder& d) {
    hidpp::SmartShiftSettings s;
    s.mode = get_smartshift_mode(d);
    s.auto_disengage = d.u8();
    s.tunable_torque = d.u8();
    return s;
}

void put(Encoder& e, const hid::DpiReading& r) {
    e.varint(r.current);
    e.varint(r.values.size());
    for (auto v : r.values) e.varint(v);
}
hid::DpiReading get_dpi_reading(Decoder& d) {
    hid::DpiReading r;
    r.current = d.u16();
    // A varint takes at least one byte, hence the minimum element size of 1.
    r.values = decode_list<std::uint16_t>(d, 1, get_u16);
    return r;
}

void put(Encoder& e, const hid::HidError& error) {
    // The index must agree with the case numbers in get_hid_error.
    e.varint(error.index());
    using H = hid::HidError;
    // Alternatives with no branch here write their index and nothing more. A new alternative with
    // fields needs its own branch; without one it still builds, but its fields are lost.
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, H::Hid> || std::is_same_v<V, H::Hidpp>) {
                e.string(v.text);
            } else if constexpr (std::is_same_v<V, H::DeviceUnreachable>) {
                e.u8(v.index);
            } else if constexpr (std::is_same_v<V, H::FeatureUnsupported>) {
                e.varint(v.feature_hex);
            } else if constexpr (std::is_same_v<V, H::HidppFeature>) {
                put_enum(e, v.operation);
                e.varint(v.feature_hex);
                put_enum(e, v.kind);
            } else if constexpr (std::is_same_v<V, H::UnsupportedResponse>) {
                put_enum(e, v.operation);
                e.varint(v.feature_hex);
            } else if constexpr (std::is_same_v<V, H::RequestTimedOut>) {
                put_enum(e, v.operation);
            } else if constexpr (std::is_same_v<V, H::RuntimeInit>) {
                e.string(v.message);
            }
        },
        error.value());
}
hid::HidError get_hid_error(Decoder& d) {
    using H = hid::HidError;
    // Indices 0 to 10 pass, so the default is index 10. A failed read also gives 0 and ends in the
    // first case with an empty text, while the error stays in the decoder.
    switch (d.variant(11, "HidError")) {
        case 0:
            return H::hid(d.string());
        case 1:
            return H::device_not_found();
        case 2:
            return H::device_unreachable(d.u8());
        case 3:
            return H::feature_unsupported(d.u16());
        case 4:
            return H::empty_dpi_list();
        case 5:
            return H::hidpp(d.string());
        case 6: {
            // The wire order is operation, feature, code. Each goes through its own statement, so
            // that no call has two reads among its arguments.
            const auto op = get_enum<hid::HidOperation>(d, "HidOperation");
            const auto feature = d.u16();
            return H::hidpp_feature(op, feature,
                                    get_enum<hidpp::Hidpp20ErrorCode>(d, "Hidpp20ErrorCode"));
        }
        case 7: {
            const auto op = get_enum<hid::HidOperation>(d, "HidOperation");
            return H::unsupported_response(op, d.u16());
        }
        case 8:
            return H::request_timed_out(get_enum<hid::HidOperation>(d, "HidOperation"));
        case 9:
            return H::runtime_init(d.string());
        default:
            return H::agent_unavailable();
    }
}

void put_pairing_result(Encoder& e, const std::expected<void, PairingRequestError>& r) {
    // Success is the single byte 0. A failure is 1 and then the error's index, so an error with
    // value 2 gives 01 02.
    e.varint(r.has_value() ? 0 : 1);
    if (!r) put_enum(e, r.error());
}
std::expected<void, PairingRequestError> get_pairing_result(Decoder& d) {
    if (d.variant(2, "Result") == 0) return {};
    return std::unexpected(get_enum<PairingRequestError>(d, "PairingRequestError"));
}

void put(Encoder& e, const hid::DeviceModelInfo& m) {
    e.u8(m.entity_count);
    put_optional(e, m.serial_number, put_string);
    // Raw bytes with no length in front, as the reader asks for exactly 4.
    e.bytes(m.unit_id);
    e.boolean(m.transports.usb);
    e.boolean(m.transports.equad);
    e.boolean(m.transports.btle);
    e.boolean(m.transports.bluetooth);
    // No count is written. The reader fills as many ids as a fresh DeviceModelInfo holds, so
    // changing that number changes the wire format.
    for (auto id : m.model_ids) e.varint(id);
    e.u8(m.extended_model_id);
}
hid::DeviceModelInfo get_model_info(Decoder& d) {
    hid::DeviceModelInfo m;
    m.entity_count = d.u8();
    m.serial_number = get_optional<std::string>(d, "serial_number", get_string);
    m.unit_id = d.bytes<4>();
    m.transports.usb = d.boolean();
    m.transports.equad = d.boolean();
    m.transports.btle = d.boolean();
    m.transports.bluetooth = d.boolean();
    for (auto& id : m.model_ids) id = d.u16();
    m.extended_model_id = d.u8();
    return m;
}

void put(Encoder& e, const hid::Capabilities& c) {
    // The pointer list in get_capabilities must name the fields in this same order, or flags would
    // swap without any error.
    for (bool b : {c.buttons, c.pointer, c.lighting, c.scroll_inversion, c.hires_wheel})
        e.boolean(b);
}
hid::Capabilities get_capabilities(Decoder& d) {
    hid::Capabilities c;
    // Pointers, because the elements of a braced list are constant copies and a value read into
    // them wouldn't reach c.
    for (bool* b : {&c.buttons, &c.pointer, &c.lighting, &c.scroll_inversion, &c.hires_wheel})
        *b = d.boolean();
    return c;
}

void put(Encoder& e, const hidpp::BatteryState& b) {
    e.u8(b.percent);
    put_enum(e, b.level);
    put_enum(e, b.charging);
}
hidpp::BatteryState get_battery(Decoder& d) {
    hidpp::BatteryState b;
    b.percent = d.u8();
    b.level = get_enum<hidpp::BatteryLevel>(d, "BatteryLevel");
    b.charging = get_enum<hidpp::ChargingStatus>(d, "ChargingStatus");
    return b;
}

void put(Encoder& e, const hid::PairedDevice& p) {
    e.u8(p.slot);
    // An absent field costs just its tag byte; a present one has its value right after the tag.
    put_optional(e, p.name, put_string);
    put_optional(e, p.wpid, put_u16);
    put_enum(e, p.kind);
    e.boolean(p.online);
    // The lambdas are needed because put is overloaded, and its bare name can't be deduced as a
    // template argument.
    put_optional(e, p.battery, [](Encoder& e, const auto& v) { put(e, v); });
    put_optional(e, p.model_info, [](Encoder& e, const auto& v) { put(e, v); });
    put_optional(e, p.capabilities, [](Encoder& e, const auto& v) { put(e, v); });
}
hid::PairedDevice get_paired_device(Decoder& d) {
    hid::PairedDevice p;
    p.slot = d.u8();
    p.name = get_optional<std::string>(d, "name", get_string);
    p.wpid = get_optional<std::uint16_t>(d, "wpid", get_u16);
    p.kind = get_enum<hidpp::DeviceType>(d, "DeviceType");
    p.online = d.boolean();
    p.battery = get_optional<hidpp::BatteryState>(d, "battery", get_battery);
    p.model_info = get_optional<hid::DeviceModelInfo>(d, "model_info", get_model_info);
    p.capabilities = get_optional<hid::Capabilities>(d, "capabilities", get_capabilities);
    return p;
}

void put(Encoder& e, const hid::InventoryEntry& entry) {
    e.string(entry.name);
    const auto& r = entry.receiver;
    e.varint(r.vendor_id);
    e.varint(r.product_id);
    put_optional(e, r.receiver_uid, put_string);
    e.varint(r.devices.size());
    for (const auto& p : r.devices) put(e, p);
}
hid::InventoryEntry get_entry(Decoder& d) {
    hid::InventoryEntry entry;
    entry.name = d.string();
    auto& r = entry.receiver;
    r.vendor_id = d.u16();
    r.product_id = d.u16();
    // The label differs from the field's name and shows up only in error messages.
    r.receiver_uid = get_optional<std::string>(d, "receiver_id", get_string);
    r.devices = decode_list<hid::PairedDevice>(d, kMinPairedDeviceSize, get_paired_device);
    return entry;
}

void put(Encoder& e, const InventoryList& list) {
    // An empty list is a lone 0.
    e.varint(list.size());
    for (const auto& entry : list) put(e, entry);
}
InventoryList get_inventory(Decoder& d) {
    return decode_list<hid::InventoryEntry>(d, kMinEntrySize, get_entry);
}

// --- the service's own records ---

void put(Encoder& e, const AgentStatus& s) {
    e.boolean(s.accessibility_trusted);
    e.boolean(s.hook_active);
    e.boolean(s.launch_at_login);
    put_enum(e, s.inventory_state);
    e.varint(s.protocol_version);
    e.string(s.agent_version);
}
AgentStatus get_status(Decoder& d) {
    AgentStatus s;
    s.accessibility_trusted = d.boolean();
    s.hook_active = d.boolean();
    s.launch_at_login = d.boolean();
    s.inventory_state = get_enum<InventoryState>(d, "InventoryState");
    s.protocol_version = d.u32();
    s.agent_version = d.string();
    return s;
}

void put(Encoder& e, const AgentPairingError& error) {
    using A = AgentPairingError;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, A::Reserved>) {
                // Reserved keeps the index it was read with. Its position in the variant would be
                // a different number and so a different error to the reader.
                e.varint(v.index);
            } else {
                e.varint(error.value.index());
            }
            if constexpr (std::is_same_v<V, A::Hid> || std::is_same_v<V, A::Register>) {
                e.string(v.text);
            } else if constexpr (std::is_same_v<V, A::Device>) {
                e.u8(v.code);
            }
        },
        error.value);
}
AgentPairingError get_pairing_error(Decoder& d) {
    using A = AgentPairingError;
    // An index below kWireVariants without a case of its own becomes Reserved instead of failing,
    // so a known range of unnamed errors can still be read. Anything at or above kWireVariants is
    // a decode error.
    const auto index = d.variant(A::kWireVariants, "AgentPairingError");
    switch (index) {
        case 0:
            return {A::Hid{d.string()}};
        case 1:
            return {A::ReceiverNotFound{}};
        case 2:
            return {A::Register{d.string()}};
        case 3:
            return {A::Timeout{}};
        case 4:
            return {A::Device{d.u8()}};
        case 5:
            return {A::Cancelled{}};
        default:
            // Only the index is read for a reserved error. The cast needs kWireVariants to stay at
            // or below 256.
            return {A::Reserved{static_cast<std::uint8_t>(index)}};
    }
}

void put(Encoder& e, const PasskeyPrompt& p) {
    e.varint(p.value.index());
    // Digits must stay index 0 and Clicks index 1, as get_passkey tells them apart by that number.
    if (const auto* digits = std::get_if<PasskeyPrompt::Digits>(&p.value)) {
        e.string(digits->digits);
        return;
    }
    const auto& clicks = std::get<PasskeyPrompt::Clicks>(p.value);
    e.string(clicks.digits);
    e.varint(clicks.clicks.size());
    // Each step is a varint of 0 or 1, matching the two-way variant read in get_passkey. The steps
    // true, false, true give 03 01 00 01, count included.
    for (bool set : clicks.clicks) e.varint(set ? 1 : 0);
}
PasskeyPrompt get_passkey(Decoder& d) {
    if (d.variant(2, "PasskeyPrompt") == 0) return {PasskeyPrompt::Digits{d.string()}};
    PasskeyPrompt::Clicks clicks;
    clicks.digits = d.string();
    // A step takes at least one byte, so a count larger than the bytes left is refused before the
    // loop starts.
    const auto n = d.count(1);
    // ok() ends the loop at the first bad step; without it, false would be appended for the rest
    // of the count.
    for (std::size_t i = 0; i < n && d.ok(); ++i)
        clicks.clicks.push_back(d.variant(2, "click step") == 1);
    return {std::move(clicks)};
}

void put(Encoder& e, const AgentPairingEvent& event) {
    e.varint(event.value.index());
    using P = AgentPairingEvent;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, P::Discovered>) {
                // The address has no length in front because the reader takes exactly 6 bytes; the
                // name that follows carries its own.
                e.bytes(v.address);
                e.string(v.name);
            } else if constexpr (std::is_same_v<V, P::Passkey>) {
                put(e, v.prompt);
            } else if constexpr (std::is_same_v<V, P::Paired>) {
                e.u8(v.slot);
            } else if constexpr (std::is_same_v<V, P::Failed>) {
                put(e, v.error);
            }
        },
        event.value);
}
AgentPairingEvent get_pairing_event(Decoder& d) {
    using P = AgentPairingEvent;
    switch (d.variant(5, "AgentPairingEvent")) {
        case 0:
            return {P::Started{}};
        case 1: {
            P::Discovered discovered;
            discovered.address = d.bytes<6>();
            discovered.name = d.string();
            return {std::move(discovered)};
        }
        case 2:
            return {P::Passkey{get_passkey(d)}};
        case 3:
            return {P::Paired{d.u8()}};
        default:
            return {P::Failed{get_pairing_error(d)}};
    }
}

void put(Encoder& e, const MonitorEvent& event) {
    // TapDisabled matches neither branch below, so its index is the whole event.
    e.varint(event.value.index());
    if (const auto* b = std::get_if<MonitorEvent::Button>(&event.value)) {
        e.string(b->button);
        e.boolean(b->pressed);
    } else if (const auto* s = std::get_if<MonitorEvent::Scroll>(&event.value)) {
        e.f32(s->dx);
        e.f32(s->dy);
    }
}
MonitorEvent get_monitor_event(Decoder& d) {
    switch (d.variant(3, "MonitorEvent")) {
        case 0: {
            MonitorEvent::Button b;
            b.button = d.string();
            b.pressed = d.boolean();
            return {std::move(b)};
        }
        case 1: {
            // Read in its own statement so that dx is taken before dy, as on the wire.
            const float dx = d.f32();
            return {MonitorEvent::Scroll{dx, d.f32()}};
        }
        default:
            return {MonitorEvent::TapDisabled{}};
    }
}

void put(Encoder& e, const TraceContext& t) {
    // Always 16 raw bytes, whatever the id; the span id after it is a varint and gets shorter with
    // smaller values.
    e.bytes(t.trace_id);
    e.varint(t.span_id);
    put_enum(e, t.sampling_decision);
}
TraceContext get_trace(Decoder& d) {
    TraceContext t;
    t.trace_id = d.bytes<16>();
    t.span_id = d.u64();
    t.sampling_decision = get_enum<SamplingDecision>(d, "SamplingDecision");
    return t;
}

}  // namespace velmora::ipc::detail
