#pragma once
// The one error type of every device-control operation, and the conversions that turn
// lower-level failures (transport, HID++ 2.0 requests) into it.
//
// The agent sends HidError to its peers as it is: the order of the variants, of their
// fields and of HidOperation is a wire contract. Append only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hidpp/protocol.hpp"
#include "velmora/hid/transport.hpp"

namespace velmora::hid {

// The step that failed. The value is the wire index.
enum class HidOperation : std::uint8_t {
    ResolveFeature = 0,
    DumpFeatures = 1,
    ReadDpi = 2,
    ReadDpiCapabilities = 3,
    WriteDpi = 4,
    ReadSmartShift = 5,
    WriteSmartShift = 6,
    Lighting = 7,
    ReadWheelMode = 8,
    WriteWheelMode = 9,
};
inline constexpr std::uint8_t kHidOperationCount = 10;

// The variant name, which is also its display text: "ReadDpiCapabilities".
std::string_view operation_name(HidOperation operation);
// The operation of a wire index; nothing past the last one.
std::optional<HidOperation> hid_operation_from_index(std::uint8_t index);

class HidError {
  public:
    struct Hid {
        std::string text;  // the access layer's error text
        bool operator==(const Hid&) const = default;
    };
    struct DeviceNotFound {
        bool operator==(const DeviceNotFound&) const = default;
    };
    struct DeviceUnreachable {
        std::uint8_t index = 0;
        bool operator==(const DeviceUnreachable&) const = default;
    };
    struct FeatureUnsupported {
        std::uint16_t feature_hex = 0;
        bool operator==(const FeatureUnsupported&) const = default;
    };
    struct EmptyDpiList {
        bool operator==(const EmptyDpiList&) const = default;
    };
    struct Hidpp {
        std::string text;  // the channel error's debug form: "Timeout", "NoResponse", ...
        bool operator==(const Hidpp&) const = default;
    };
    struct HidppFeature {
        HidOperation operation = HidOperation::ResolveFeature;
        std::uint16_t feature_hex = 0;
        hidpp::Hidpp20ErrorCode kind = hidpp::Hidpp20ErrorCode::NoError;
        bool operator==(const HidppFeature&) const = default;
    };
    struct UnsupportedResponse {
        HidOperation operation = HidOperation::ResolveFeature;
        std::uint16_t feature_hex = 0;
        bool operator==(const UnsupportedResponse&) const = default;
    };
    struct RequestTimedOut {
        HidOperation operation = HidOperation::ResolveFeature;
        bool operator==(const RequestTimedOut&) const = default;
    };
    struct RuntimeInit {
        std::string message;
        bool operator==(const RuntimeInit&) const = default;
    };
    struct AgentUnavailable {
        bool operator==(const AgentUnavailable&) const = default;
    };

    // The variant index is the wire index.
    using Value = std::variant<Hid, DeviceNotFound, DeviceUnreachable, FeatureUnsupported,
                               EmptyDpiList, Hidpp, HidppFeature, UnsupportedResponse,
                               RequestTimedOut, RuntimeInit, AgentUnavailable>;

    HidError(Value value) : value_(std::move(value)) {}  // NOLINT: implicit from a variant

    static HidError hid(std::string text) { return Value{Hid{std::move(text)}}; }
    static HidError device_not_found() { return Value{DeviceNotFound{}}; }
    static HidError device_unreachable(std::uint8_t index) {
        return Value{DeviceUnreachable{index}};
    }
    static HidError feature_unsupported(std::uint16_t feature) {
        return Value{FeatureUnsupported{feature}};
    }
    static HidError empty_dpi_list() { return Value{EmptyDpiList{}}; }
    static HidError hidpp(std::string text) { return Value{Hidpp{std::move(text)}}; }
    static HidError hidpp_feature(HidOperation operation, std::uint16_t feature,
                                  hidpp::Hidpp20ErrorCode kind) {
        return Value{HidppFeature{operation, feature, kind}};
    }
    static HidError unsupported_response(HidOperation operation, std::uint16_t feature) {
        return Value{UnsupportedResponse{operation, feature}};
    }
    static HidError request_timed_out(HidOperation operation) {
        return Value{RequestTimedOut{operation}};
    }
    static HidError runtime_init(std::string message) {
        return Value{RuntimeInit{std::move(message)}};
    }
    static HidError agent_unavailable() { return Value{AgentUnavailable{}}; }

    const Value& value() const { return value_; }
    std::size_t index() const { return value_.index(); }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }
    // This is FeatureUnsupported for exactly `feature`.
    bool is_feature_unsupported(std::uint16_t feature) const;

    // "device does not expose HID++ feature 0x8070", ...
    std::string display() const;
    // The variant name with its named fields: `DeviceUnreachable { index: 255 }`,
    // `Hidpp("Timeout")`, `DeviceNotFound`.
    std::string debug() const;

    bool operator==(const HidError&) const = default;

  private:
    Value value_;
};

// A failed HID++ 2.0 request: the device's error code, an undecodable reply, or a channel
// failure carried as its debug text (a time-out reads "Timeout", never RequestTimedOut).
HidError map_feature_error(const hidpp::Hidpp20Error& error, HidOperation operation,
                           std::uint16_t feature);
// The DPI state read: a device without usable DPI functions counts as lacking AdjustableDpi.
HidError map_dpi_list_error(const hidpp::Hidpp20Error& error);
// Route resolution failed below HID++: the access layer's own text, not the wrapper's.
HidError map_transport_error(const TransportError& error);

}  // namespace velmora::hid
