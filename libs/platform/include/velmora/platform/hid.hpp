#pragma once
// HID access: the operating system's HID interfaces, opened for input and output.
//
// One process-wide instance (hid_access()) serves everything: the simulated one when the
// environment variable VELMORA_SIM names a simulator socket, otherwise real devices.
// Every open of an interface gets its own queue that receives every input report from
// the moment of opening; an interface may be open several times at once.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/base/queue.hpp"

namespace velmora::platform {

// One HID interface (one top-level collection) as enumeration reports it.
struct HidDeviceInfo {
    std::string name;                         // product name
    std::optional<std::string> manufacturer;  // further descriptive texts, when known
    std::optional<std::string> serial;
    std::uint64_t id = 0;  // stable while the interface exists; new after a replug
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;

    friend bool operator==(const HidDeviceInfo&, const HidDeviceInfo&) = default;
};

class HidError {
  public:
    enum class Kind { Disconnected, NotConnected, Message, Other };

    static HidError disconnected() { return HidError(Kind::Disconnected, {}); }
    static HidError not_connected() { return HidError(Kind::NotConnected, {}); }
    static HidError message(std::string text) { return HidError(Kind::Message, std::move(text)); }
    // `text`: the display text of the wrapped error.
    static HidError other(std::string text) { return HidError(Kind::Other, std::move(text)); }
    // The operating system refused to open `node` (a device path) for lack of access
    // rights; a message "could not open <node>: <reason>".
    static HidError access_denied(std::string node, std::string_view reason) {
        HidError e(Kind::Message, "could not open " + node + ": " + std::string(reason));
        e.denied_node_ = std::move(node);
        return e;
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The node of an access_denied error.
    const std::optional<std::string>& denied_node() const { return denied_node_; }

    // "The device was disconnected", "The device is not connected", the message, or the
    // wrapped error's text.
    std::string display() const;
    // Disconnected, NotConnected, Message("..."), Other("...")
    std::string debug() const;

    friend bool operator==(const HidError&, const HidError&) = default;

  private:
    HidError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<std::string> denied_node_;
};

using HidReport = std::vector<std::uint8_t>;

// The input side of one open. Reports come in arrival order, queued since the open.
// Once the device is gone (the layer saw it removed), read() fails once with
// HidError::disconnected() and then stays pending until the awaiting operation is cancelled
// (Asio cancellation: it then throws asio::error::operation_aborted). An error the layer
// cannot recover from is returned once in the same way.
class HidReader {
  public:
    virtual ~HidReader() = default;
    virtual asio::awaitable<std::expected<HidReport, HidError>> read() = 0;
};

// The output side of one open. The first byte is the report id. The transfer runs off the
// caller's thread. A device that is gone gives HidError::disconnected().
class HidWriter {
  public:
    using Done = std::move_only_function<void(std::expected<void, HidError>)>;

    virtual ~HidWriter() = default;
    // Starts the transfer and returns at once; `done` gets the outcome exactly once, before
    // this returns or later on a thread of the layer's own.
    virtual void begin_write(HidReport report, Done done) = 0;
    // The same, completing with the outcome.
    asio::awaitable<std::expected<void, HidError>> write(HidReport report);
};

// One open of an interface. The interface is closed when both sides are released; each
// may be released on its own and from any thread.
struct HidOpened {
    std::unique_ptr<HidReader> reader;
    std::unique_ptr<HidWriter> writer;
};

struct HotplugEvent {
    struct Connected {
        HidDeviceInfo info;
        friend bool operator==(const Connected&, const Connected&) = default;
    };
    struct Disconnected {
        std::uint64_t id;
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    std::variant<Connected, Disconnected> change;

    friend bool operator==(const HotplugEvent&, const HotplugEvent&) = default;
};

class HidAccess {
  public:
    virtual ~HidAccess() = default;

    // Every HID interface present, one entry per top-level collection. No devices (or no
    // HID support at all on this machine) is an empty list. Blocks briefly.
    virtual std::expected<std::vector<HidDeviceInfo>, HidError> enumerate() = 0;

    // Opens the interface for input and output. An interface that is no longer present
    // gives HidError::not_connected(). Blocks briefly.
    virtual std::expected<HidOpened, HidError> open(const HidDeviceInfo& info) = 0;

    // A stream of arrivals and removals seen from now on; the watch ends when the receiver
    // is dropped. The stream closes if the layer can no longer watch.
    virtual base::QueueReceiver<HotplugEvent> watch_hotplug() = 0;
};

// The process-wide instance, created on first use and never destroyed.
HidAccess& hid_access();

}  // namespace velmora::platform
