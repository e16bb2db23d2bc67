/*
 * Names HID operations, turns lower-layer failures into HidError values and renders those values
 * as text. The map_ functions sit at the boundary to the HID++ and transport layers and attach the
 * operation and feature where the error kind can carry them. display() then produces a sentence
 * and debug() a struct-like form, both by visiting the same variant value_, so a new alternative
 * needs a lambda in both.
 */
#include "velmora/hid/error.hpp"

#include <fmt/format.h>

#include <array>

#include "velmora/base/text.hpp"

namespace velmora::hid {

namespace {

// Indexed by the numeric value of HidOperation, so the order must follow the enumerators: 0 gives
// ResolveFeature and 9 gives WriteWheelMode. An operation added without a name here compiles and
// yields an empty string.
constexpr std::array<std::string_view, kHidOperationCount> kOperationNames = {
    "ResolveFeature", "DumpFeatures",    "ReadDpi",  "ReadDpiCapabilities", "WriteDpi",
    "ReadSmartShift", "WriteSmartShift", "Lighting", "ReadWheelMode",       "WriteWheelMode",
};

// Merges the call operators of several lambdas so that std::visit picks one by the alternative's
// type. With no catch-all lambda, an unhandled alternative is a compile error.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// A value outside the table, for instance one cast from a raw integer, gives "Unknown" instead of
// reading past the end.
std::string_view operation_name(HidOperation operation) {
    const auto i = static_cast<std::size_t>(operation);
    return i < kOperationNames.size() ? kOperationNames[i] : std::string_view("Unknown");
}

// The range check comes before the cast, and an index equal to kHidOperationCount is already
// rejected. This relies on the enumerators running from zero without gaps.
std::optional<HidOperation> hid_operation_from_index(std::uint8_t index) {
    if (index >= kHidOperationCount) return std::nullopt;
    return static_cast<HidOperation>(index);
}

// Matches only the FeatureUnsupported alternative. A HidppFeature or UnsupportedResponse error
// that carries the same feature id gives false.
bool HidError::is_feature_unsupported(std::uint16_t feature) const {
    const auto* f = get_if<FeatureUnsupported>();
    return f && f->feature_hex == feature;
}

// The width in the hex formats includes the 0x prefix, so {:#04x} prints index 1 as 0x01 and
// {:#06x} prints feature 5 as 0x0005.
std::string HidError::display() const {
    return std::visit(
        Overloaded{
            [](const Hid& e) { return fmt::format("HID transport error: {}", e.text); },
            [](const DeviceNotFound&) {
                return std::string("no connected device matched the route");
            },
            [](const DeviceUnreachable& e) {
                return fmt::format("device at index {:#04x} did not respond to HID++", e.index);
            },
            [](const FeatureUnsupported& e) {
                return fmt::format("device does not expose HID++ feature {:#06x}", e.feature_hex);
            },
            [](const EmptyDpiList&) {
                return std::string("device returned no supported DPI values");
            },
            [](const Hidpp& e) { return fmt::format("HID++ protocol error: {}", e.text); },
            [](const HidppFeature& e) {
                return fmt::format("HID++ feature error during {} for feature {:#06x}: {}",
                                   operation_name(e.operation), e.feature_hex,
                                   hidpp::debug_name(e.kind));
            },
            [](const UnsupportedResponse& e) {
                return fmt::format("HID++ unsupported response during {} for feature {:#06x}",
                                   operation_name(e.operation), e.feature_hex);
            },
            [](const RequestTimedOut& e) {
                return fmt::format("HID++ request timed out during {}",
                                   operation_name(e.operation));
            },
            [](const RuntimeInit& e) {
                return fmt::format("failed to initialise the async runtime: {}", e.message);
            },
            [](const AgentUnavailable&) { return std::string("background agent is unavailable"); },
        },
        value_);
}

// Doubled braces are fmt escapes for literal ones. The device index is printed in decimal here but
// in hex by display(): 255 reads "DeviceUnreachable { index: 255 }" here and 0xff there.
std::string HidError::debug() const {
    return std::visit(
        Overloaded{
            [](const Hid& e) { return fmt::format("Hid({})", base::debug_quoted(e.text)); },
            [](const DeviceNotFound&) { return std::string("DeviceNotFound"); },
            [](const DeviceUnreachable& e) {
                return fmt::format("DeviceUnreachable {{ index: {} }}", e.index);
            },
            [](const FeatureUnsupported& e) {
                return fmt::format("FeatureUnsupported {{ feature_hex: {:#06x} }}", e.feature_hex);
            },
            [](const EmptyDpiList&) { return std::string("EmptyDpiList"); },
            [](const Hidpp& e) { return fmt::format("Hidpp({})", base::debug_quoted(e.text)); },
            [](const HidppFeature& e) {
                return fmt::format(
                    "HidppFeature {{ operation: {}, feature_hex: {:#06x}, kind: {} }}",
                    operation_name(e.operation), e.feature_hex, hidpp::debug_name(e.kind));
            },
            [](const UnsupportedResponse& e) {
                return fmt::format("UnsupportedResponse {{ operation: {}, feature_hex: {:#06x} }}",
                                   operation_name(e.operation), e.feature_hex);
            },
            [](const RequestTimedOut& e) {
                return fmt::format("RequestTimedOut {{ operation: {} }}",
                                   operation_name(e.operation));
            },
            [](const RuntimeInit& e) {
                return fmt::format("RuntimeInit {{ message: {} }}", base::debug_quoted(e.message));
            },
            [](const AgentUnavailable&) { return std::string("AgentUnavailable"); },
        },
        value_);
}

// Feature errors must carry a code and channel errors a channel_error(), since both are
// dereferenced unchecked. A channel failure loses the operation and feature, because Hidpp holds
// text only.
HidError map_feature_error(const hidpp::Hidpp20Error& error, HidOperation operation,
                           std::uint16_t feature) {
    switch (error.kind()) {
        case hidpp::Hidpp20Error::Kind::Feature:
            return HidError::hidpp_feature(operation, feature, *error.code());
        case hidpp::Hidpp20Error::Kind::UnsupportedResponse:
            return HidError::unsupported_response(operation, feature);
        case hidpp::Hidpp20Error::Kind::Channel:
            break;
    }
    return HidError::hidpp(error.channel_error()->debug());
}

// Folds three ways of refusing the DPI list into FeatureUnsupported, so
// is_feature_unsupported(0x2201) is true for each of them. Everything else keeps its detail
// through map_feature_error as a ReadDpiCapabilities failure.
HidError map_dpi_list_error(const hidpp::Hidpp20Error& error) {
    constexpr std::uint16_t kAdjustableDpi = 0x2201;
    // Empty when the error carries no code. An empty optional equals neither code below, so such
    // an error is judged by its kind alone.
    const auto code = error.code();
    if (error.kind() == hidpp::Hidpp20Error::Kind::UnsupportedResponse ||
        code == hidpp::Hidpp20ErrorCode::Unsupported ||
        code == hidpp::Hidpp20ErrorCode::InvalidFunctionId) {
        return HidError::feature_unsupported(kAdjustableDpi);
    }
    return map_feature_error(error, HidOperation::ReadDpiCapabilities, kAdjustableDpi);
}

HidError map_transport_error(const TransportError& error) {
    return HidError::hid(error.hid_error().display());
}

}  // namespace velmora::hid
