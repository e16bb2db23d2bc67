#pragma once
// Receiver pairing sessions: one Bolt or Unifying receiver put into pairing (or discovery)
// mode, its notifications turned into events, and the caller's pair and cancel requests
// carried out, until a device is paired, an error occurs, the user cancels or the window
// ends.
//
// The report handling is a pure state machine (PairingReportHandler) so it can be tested and
// fuzzed without a receiver; run_pairing_session drives it with the receiver's I/O.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "hidpp/channel.hpp"
#include "hidpp/receiver_notifications.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::hid {

// Which cancel write gives the receiver back. The values are fixed.
enum class PairingSessionKind : std::uint8_t {
    BoltDiscovery = 0,
    BoltPairing = 1,
    UnifyingPairing = 2,
};
// "BoltDiscovery", "BoltPairing", "UnifyingPairing".
std::string_view debug_name(PairingSessionKind kind);

class PairingError {
  public:
    struct Hid {
        std::string text;
        bool operator==(const Hid&) const = default;
    };
    struct ReceiverNotFound {
        bool operator==(const ReceiverNotFound&) const = default;
    };
    struct Register {
        std::string text;  // display text of the register-access error
        bool operator==(const Register&) const = default;
    };
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    struct Device {
        std::uint8_t code = 0;  // as the receiver reported it
        bool operator==(const Device&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct MalformedNotification {
        std::string_view part;  // static text naming the bad part: "passkey digits"
        bool operator==(const MalformedNotification&) const = default;
    };

    using Value = std::variant<Hid, ReceiverNotFound, Register, Timeout, Device, Cancelled,
                               MalformedNotification>;

    PairingError(Value value) : value_(std::move(value)) {}  // NOLINT: implicit from a variant
    template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, Value> &&
             !std::same_as<std::remove_cvref_t<V>, PairingError> &&
             std::is_constructible_v<Value, V>) PairingError(V&& v)
        : value_(std::forward<V>(v)) {}  // NOLINT: implicit from an alternative

    const Value& value() const { return value_; }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }

    // "pairing timed out", "receiver reported pairing error 0x05", ...
    std::string display() const;
    // The variant name, with the payload in parentheses: `Device(5)`, `Hid("closed")`.
    std::string debug() const;

    bool operator==(const PairingError&) const = default;

  private:
    Value value_;
};

// A device a Bolt receiver announced, and the device a pair request names.
struct DiscoveredDevice {
    std::string name;
    hidpp::DeviceAddress address{};  // in the order the receiver sent it
    hidpp::DeviceKind kind = hidpp::DeviceKind::Unknown;
    std::uint8_t auth = 0;  // the receiver's authentication-method byte

    bool operator==(const DiscoveredDevice&) const = default;
};

// Which clicks to make on a passkey-less device: true for a set bit, most significant first.
using ClickPattern = std::array<bool, 10>;
// Bits 9 down to 0 of `value`.
ClickPattern passkey_click_pattern(std::uint32_t value);

struct PairingEvent {
    // The receiver is in pairing (or discovery) mode.
    struct Started {
        bool operator==(const Started&) const = default;
    };
    // A Bolt device's announcement became complete.
    struct Discovered {
        DiscoveredDevice device;
        bool operator==(const Discovered&) const = default;
    };
    // The receiver asks for a passkey.
    struct Passkey {
        std::string digits;                  // 1 to 6 ASCII digits
        std::optional<ClickPattern> clicks;  // absent when the device takes typed digits
        bool operator==(const Passkey&) const = default;
    };
    // A device was paired; the session ends successfully.
    struct Paired {
        std::uint8_t device_index = 0;
        bool operator==(const Paired&) const = default;
    };
    // The session ends with this error.
    struct Failed {
        PairingError error;
        bool operator==(const Failed&) const = default;
    };

    using Value = std::variant<Started, Discovered, Passkey, Paired, Failed>;

    PairingEvent(Value v) : value(std::move(v)) {}  // NOLINT: implicit from a variant
    template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, Value> &&
             !std::same_as<std::remove_cvref_t<V>, PairingEvent> &&
             std::is_constructible_v<Value, V>) PairingEvent(V&& v)
        : value(std::forward<V>(v)) {}  // NOLINT: implicit from an alternative

    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    bool operator==(const PairingEvent&) const = default;

    Value value;
};

// A request to a running session, from the agent's pairing watcher. A closed channel of them
// counts as Cancel.
struct PairingControl {
    struct Pair {
        DiscoveredDevice device;
        bool operator==(const Pair&) const = default;
    };
    struct Cancel {
        bool operator==(const Cancel&) const = default;
    };

    static PairingControl pair(DiscoveredDevice device) { return {Pair{std::move(device)}}; }
    static PairingControl cancel() { return {Cancel{}}; }

    bool operator==(const PairingControl&) const = default;

    std::variant<Pair, Cancel> value;
};

// What one receiver report does to a session: an event to send, the session's end, or both
// (a pairing: Paired, then success). Neither: the report is ignored.
struct ReportAction {
    std::optional<PairingEvent> event;
    std::optional<std::expected<void, PairingError>> end;

    bool operator==(const ReportAction&) const = default;
};

// The session's view of its receiver's notifications. Pure; one per session.
//
// Every rule is keyed by the sub-id alone, whatever the device index: a receiver may report a
// pairing's status on the new slot's index, and ignoring it would turn a pairing that worked
// into a time-out.
class PairingReportHandler {
  public:
    explicit PairingReportHandler(PairingSessionKind kind) : kind_(kind) {}

    PairingSessionKind kind() const { return kind_; }

    // A pair request is being written: a discovering Bolt session becomes a pairing one, and
    // the device's auth byte decides whether later passkeys carry a click pattern.
    void note_pair_request(const DiscoveredDevice& device);

    // One report as received, report id first; bytes past its end read as zero.
    ReportAction handle(std::span<const std::uint8_t> report);

  private:
    struct PendingDevice {
        std::optional<std::string> name;
        std::optional<std::uint8_t> kind;
        std::optional<hidpp::DeviceAddress> address;
        std::optional<std::uint8_t> auth;
        bool reported = false;
    };

    ReportAction announcement(std::span<const std::uint8_t> report);
    ReportAction passkey(std::span<const std::uint8_t> report) const;

    PairingSessionKind kind_;
    std::optional<std::uint8_t> pair_auth_;
    std::map<std::uint16_t, PendingDevice> pending_;
};

struct PairingOptions {
    // The whole session's window, counted from the moment the receiver is in pairing mode.
    std::chrono::steady_clock::duration session_timeout = std::chrono::seconds(90);
    // Options of every channel the session opens (request deadline, ...).
    hidpp::ChannelOptions channel{};
};

// Runs one session. `receiver`: absent takes the first pairing-capable receiver; present
// takes only a Bolt receiver whose unique id equals it ignoring ASCII case. Events are sent
// without waiting (dropped once their receiver is gone); every error return is preceded by a
// Failed event with the same error. Abandoning the coroutine abandons the session.
asio::awaitable<std::expected<void, PairingError>> run_pairing_session(
    std::optional<std::string> receiver, base::QueueReceiver<PairingControl> commands,
    base::QueueSender<PairingEvent> events, PairingOptions options = {});
asio::awaitable<std::expected<void, PairingError>> run_pairing_session(
    std::optional<std::string> receiver, base::QueueReceiver<PairingControl> commands,
    base::QueueSender<PairingEvent> events, platform::HidAccess& access,
    PairingOptions options = {});

// HID++ 1.0 set register / set long register on the receiver (device index 0xFF). A failure
// is logged as a warning and returned as Register with the error's display text.
asio::awaitable<std::expected<void, PairingError>> write_short_register(
    hidpp::HidppChannel& channel, std::uint8_t address, std::array<std::uint8_t, 3> params);
asio::awaitable<std::expected<void, PairingError>> write_long_register(
    hidpp::HidppChannel& channel, std::uint8_t address, std::array<std::uint8_t, 16> params);

}  // namespace velmora::hid
