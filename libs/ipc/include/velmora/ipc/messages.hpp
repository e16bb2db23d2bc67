/*
 * Defines the vocabulary that both ends of the socket share, as plain values without behaviour. A
 * call is one alternative of AgentRequest, and its answer is the AgentResponse alternative at the
 * same index, which is how a reply can be matched to the method called. Methods that can be
 * refused carry a std::expected inside the response, so a refusal by the device or the pairing
 * code is still a normal answer and not a transport failure. Pairing progress and monitor records
 * are variants of their own, fetched by polling methods. Since positions and enum values are wire
 * numbers, reordering them changes the protocol.
 */
#pragma once
// The values of the agent's `Agent` service: one request and one response per method, in
// declaration order (the variant index is the wire index), and the records inside them.
// Records shared with the device library and the settings store are theirs; the wire
// conversions live in codec.cpp.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hidpp/feature_values.hpp"
#include "velmora/core/settings.hpp"
#include "velmora/hid/error.hpp"
#include "velmora/hid/inventory/records.hpp"
#include "velmora/hid/route.hpp"
#include "velmora/hid/write/dpi.hpp"

namespace velmora::ipc {

// Default of both AgentStatus and Response::ProtocolVersion, so the two answers agree unless a
// sender sets one of them explicitly.
inline constexpr std::uint32_t AGENT_PROTOCOL_VERSION = 10;
inline constexpr std::string_view kAgentVersion = "0.6.22";
// Checked against both variants by the static_asserts below; adding a method means raising it
// along with them.
inline constexpr std::size_t kMethodCount = 16;

// "protocol_version", "status", ... by variant index; "Agent." + this is a span's name.
std::string_view method_name(std::size_t index);

using DeviceAddress = std::array<std::uint8_t, 6>;

enum class InventoryState : std::uint8_t { NotEnumerated = 0, Enumerated = 1, Unavailable = 2 };

// A default-constructed status claims nothing: no permission, no hook, and an inventory not yet
// enumerated.
struct AgentStatus {
    bool accessibility_trusted = false;
    bool hook_active = false;
    bool launch_at_login = false;
    InventoryState inventory_state = InventoryState::NotEnumerated;
    // This default and the next one describe the local build. Code that fills a status from a peer
    // has to overwrite both, or the peer would appear to run the local version.
    std::uint32_t protocol_version = AGENT_PROTOCOL_VERSION;
    std::string agent_version{kAgentVersion};

    bool operator==(const AgentStatus&) const = default;
};

// One inventory entry is one pair on the wire: the entry's name, then its ReceiverInfo.
using InventoryList = std::vector<hid::InventoryEntry>;

// Carries both parts in one answer, so a client needs one call instead of a status call followed
// by an inventory call.
struct AgentSnapshot {
    AgentStatus status;
    InventoryList inventory;

    bool operator==(const AgentSnapshot&) const = default;
};

// Why a pairing request was refused. The value is the wire index; Reserved is never sent.
enum class PairingRequestError : std::uint8_t {
    AlreadyActive = 0,
    CaptureBusy = 1,
    WatcherUnavailable = 2,
    UnknownDevice = 3,
    Reserved = 4,
};
std::string_view debug_name(PairingRequestError error);

// The order of the alternatives matters: Hid to Cancelled take indices 0 to 5, and the remaining
// wire indices share the single Reserved alternative.
struct AgentPairingError {
    struct Hid {
        std::string text;
        bool operator==(const Hid&) const = default;
    };
    struct ReceiverNotFound {
        bool operator==(const ReceiverNotFound&) const = default;
    };
    // Holds the same data as Hid but is a separate type, so the variant keeps the source of the
    // failure apart from its text.
    struct Register {
        std::string text;
        bool operator==(const Register&) const = default;
    };
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    struct Device {
        std::uint8_t code = 0;
        bool operator==(const Device&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    // Wire indices 6 to 12: never sent by the agent, accepted from a peer.
    struct Reserved {
        // Keeps the index that was received, so errors 7 and 8 stay distinct and compare unequal
        // although both are Reserved.
        std::uint8_t index = 6;
        bool operator==(const Reserved&) const = default;
    };
    // Six named alternatives plus the seven reserved indices 6 to 12; larger than the variant's
    // own size of 7, so the two must not be interchanged.
    static constexpr std::uint32_t kWireVariants = 13;

    using Value =
        std::variant<Hid, ReceiverNotFound, Register, Timeout, Device, Cancelled, Reserved>;
    Value value;
    bool operator==(const AgentPairingError&) const = default;
};

// Both forms carry the digits; Clicks adds the same passkey as a sequence of bits for devices that
// enter it by clicking.
struct PasskeyPrompt {
    struct Digits {
        std::string digits;
        bool operator==(const Digits&) const = default;
    };
    struct Clicks {
        std::string digits;
        // The bits 101, for example, are held as true, false, true.
        std::vector<bool> clicks;  // true: a set bit; most significant first
        bool operator==(const Clicks&) const = default;
    };
    std::variant<Digits, Clicks> value;
    bool operator==(const PasskeyPrompt&) const = default;
};

// One step of a pairing, delivered through next_pairing. A default-constructed event is Started,
// the first alternative, so "no event" has to be expressed by an empty optional around it.
struct AgentPairingEvent {
    struct Started {
        // Even the empty alternatives need an equality operator, because comparing the enclosing
        // variant compares the alternatives it holds; without one the comparison would not
        // compile.
        bool operator==(const Started&) const = default;
    };
    struct Discovered {
        DeviceAddress address{};
        std::string name;
        bool operator==(const Discovered&) const = default;
    };
    struct Passkey {
        PasskeyPrompt prompt;
        bool operator==(const Passkey&) const = default;
    };
    struct Paired {
        std::uint8_t slot = 0;
        bool operator==(const Paired&) const = default;
    };
    // Wraps the error variant, so a reader looks at two levels: first that the event is Failed,
    // then which AgentPairingError it holds.
    struct Failed {
        AgentPairingError error;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Started, Discovered, Passkey, Paired, Failed> value;
    bool operator==(const AgentPairingEvent&) const = default;
};

// One record of the event monitor, as the hook writes it and `poll_event_monitor` sends it.
struct MonitorEvent {
    struct Button {
        std::string button;  // the button's label: "Left Click"
        bool pressed = false;
        bool operator==(const Button&) const = default;
    };
    struct Scroll {
        float dx = 0;
        float dy = 0;
        // Compares the floats exactly, so two scrolls are equal only if both deltas match without
        // any tolerance, and a NaN delta equals nothing.
        bool operator==(const Scroll&) const = default;
    };
    struct TapDisabled {
        bool operator==(const TapDisabled&) const = default;
    };
    std::variant<Button, Scroll, TapDisabled> value;
    bool operator==(const MonitorEvent&) const = default;
};

// --- requests, one per method ---

struct Request {
    // Methods without arguments still get a type each, so the variant's alternatives are distinct
    // and can be selected by type as well as by index.
    struct ProtocolVersion {
        bool operator==(const ProtocolVersion&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Inventory {
        bool operator==(const Inventory&) const = default;
    };
    struct ReloadConfig {
        bool operator==(const ReloadConfig&) const = default;
    };
    struct SetDpi {
        hid::DeviceRoute route;
        // Wider than the accepted range on purpose of the wire type: 70000 arrives intact as a
        // value and is then answered with a refusal, rather than failing as a malformed frame.
        std::uint32_t dpi = 0;  // above 65535 decodes; the method refuses it
        bool operator==(const SetDpi&) const = default;
    };
    struct SetLighting {
        hid::DeviceRoute route;
        // As the agent reads it: a colour text that is not six hex digits is white, a
        // brightness above 100 is 100.
        core::Lighting lighting;
        bool operator==(const SetLighting&) const = default;
    };
    struct SetSmartshift {
        hid::DeviceRoute route;
        hidpp::SmartShiftMode mode = hidpp::SmartShiftMode::Free;
        std::uint8_t auto_disengage = 0;
        std::uint8_t tunable_torque = 0;
        bool operator==(const SetSmartshift&) const = default;
    };
    struct ReadDpi {
        hid::DeviceRoute route;
        bool operator==(const ReadDpi&) const = default;
    };
    struct ReadSmartshift {
        hid::DeviceRoute route;
        bool operator==(const ReadSmartshift&) const = default;
    };
    struct RequestAccessibilityPrompt {
        bool operator==(const RequestAccessibilityPrompt&) const = default;
    };
    struct StartPairing {
        // An empty optional means no receiver was named, which is a different value from an empty
        // string.
        std::optional<std::string> receiver_id;
        bool operator==(const StartPairing&) const = default;
    };
    struct PairDevice {
        DeviceAddress address{};
        bool operator==(const PairDevice&) const = default;
    };
    struct CancelPairing {
        bool operator==(const CancelPairing&) const = default;
    };
    struct NextPairing {
        bool operator==(const NextPairing&) const = default;
    };
    struct Snapshot {
        bool operator==(const Snapshot&) const = default;
    };
    struct PollEventMonitor {
        bool operator==(const PollEventMonitor&) const = default;
    };
};

using AgentRequest = std::variant<Request::ProtocolVersion, Request::Status, Request::Inventory,
                                  Request::ReloadConfig, Request::SetDpi, Request::SetLighting,
                                  Request::SetSmartshift, Request::ReadDpi, Request::ReadSmartshift,
                                  Request::RequestAccessibilityPrompt, Request::StartPairing,
                                  Request::PairDevice, Request::CancelPairing, Request::NextPairing,
                                  Request::Snapshot, Request::PollEventMonitor>;
// Checks the number of alternatives only. Swapping two of them still compiles but changes their
// wire indices, so a new method must go at the same position here and in AgentResponse.
static_assert(std::variant_size_v<AgentRequest> == kMethodCount);

// --- responses, one per method, in the same order ---

struct Response {
    struct ProtocolVersion {
        std::uint32_t version = AGENT_PROTOCOL_VERSION;
        bool operator==(const ProtocolVersion&) const = default;
    };
    struct Status {
        AgentStatus status;
        bool operator==(const Status&) const = default;
    };
    struct Inventory {
        InventoryList entries;
        bool operator==(const Inventory&) const = default;
    };
    struct ReloadConfig {
        bool operator==(const ReloadConfig&) const = default;
    };
    struct SetDpi {
        // A default-constructed std::expected holds success, so a response whose result was never
        // set reads as a write that worked.
        std::expected<void, hid::HidError> result;
        bool operator==(const SetDpi&) const = default;
    };
    struct SetLighting {
        std::expected<void, hid::HidError> result;
        bool operator==(const SetLighting&) const = default;
    };
    struct SetSmartshift {
        std::expected<void, hid::HidError> result;
        bool operator==(const SetSmartshift&) const = default;
    };
    struct ReadDpi {
        // `values` carries the wire's `supported` list.
        std::expected<hid::DpiReading, hid::HidError> result;
        bool operator==(const ReadDpi&) const = default;
    };
    struct ReadSmartshift {
        std::expected<hidpp::SmartShiftSettings, hid::HidError> result;
        bool operator==(const ReadSmartshift&) const = default;
    };
    struct RequestAccessibilityPrompt {
        bool operator==(const RequestAccessibilityPrompt&) const = default;
    };
    struct StartPairing {
        // Tells only whether the request was accepted. What happens during the pairing afterwards,
        // failures included, is reported as events through NextPairing.
        std::expected<void, PairingRequestError> result;
        bool operator==(const StartPairing&) const = default;
    };
    struct PairDevice {
        std::expected<void, PairingRequestError> result;
        bool operator==(const PairDevice&) const = default;
    };
    struct CancelPairing {
        std::expected<void, PairingRequestError> result;
        bool operator==(const CancelPairing&) const = default;
    };
    struct NextPairing {
        // Empty when the answer brings no event, which is not an error.
        std::optional<AgentPairingEvent> event;
        bool operator==(const NextPairing&) const = default;
    };
    struct Snapshot {
        AgentSnapshot snapshot;
        bool operator==(const Snapshot&) const = default;
    };
    struct PollEventMonitor {
        // Several records can come in one answer, and an empty list is a valid one.
        std::vector<MonitorEvent> events;
        bool operator==(const PollEventMonitor&) const = default;
    };
};

using AgentResponse =
    std::variant<Response::ProtocolVersion, Response::Status, Response::Inventory,
                 Response::ReloadConfig, Response::SetDpi, Response::SetLighting,
                 Response::SetSmartshift, Response::ReadDpi, Response::ReadSmartshift,
                 Response::RequestAccessibilityPrompt, Response::StartPairing, Response::PairDevice,
                 Response::CancelPairing, Response::NextPairing, Response::Snapshot,
                 Response::PollEventMonitor>;
// With the same count as the requests and the same order, index 4 is SetDpi on both sides; a
// response with another index than its request's is what the client reports as WrongAnswer.
static_assert(std::variant_size_v<AgentResponse> == kMethodCount);

}  // namespace velmora::ipc
