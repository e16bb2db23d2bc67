#pragma once
// The simulated device world: HID interfaces with their device models (Bolt and Unifying
// receivers with paired HID++ 2.0 devices, directly attached HID++ devices), hot-plug, a trace
// of every output report, and fault knobs.
//
// Threading: every method may be called from any thread. Input reports and hot-plug events
// are handed to their sinks without any World lock held, in the order they were produced, on
// the thread that caused them (a writer, an injector, the scheduler) or on a thread already
// delivering; a sink may call back into the World (write, close, inject). Once a Handle (or a
// HotplugSubscription) is destroyed its sink is never called again and no call is running,
// unless the destruction happens inside that very sink.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/sim/scheduler.hpp"

namespace velmora::sim {

using Bytes = std::vector<std::uint8_t>;

// One HID interface (top-level collection) as an enumeration lists it.
struct InterfaceInfo {
    std::uint64_t id = 0;  // stable while plugged; a replug gets a new id
    std::string name;
    std::optional<std::string> manufacturer;
    std::optional<std::string> serial;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::string key;  // the fixture's name for the interface (not part of HID enumeration)

    bool operator==(const InterfaceInfo&) const = default;
};

// The HID access errors the simulator produces. display() is the protocol's error text.
struct HidError {
    enum class Kind { Disconnected, NotConnected, Message };
    Kind kind = Kind::Message;
    std::string message;  // Message only

    static HidError disconnected() { return {Kind::Disconnected, {}}; }
    static HidError not_connected() { return {Kind::NotConnected, {}}; }
    static HidError text(std::string m) { return {Kind::Message, std::move(m)}; }
    // "disconnected", "not connected", or the message.
    std::string display() const;
    bool operator==(const HidError&) const = default;
};

// A forced error reply. A rule matches a request addressed to the device it is attached to:
// a feature rule matches HID++ 2.0 calls of that feature id (and function, when given), a
// register rule HID++ 1.0 register requests of that register (and sub-id / first parameter
// byte, when given). The reply is the error report of the request's protocol with `code`.
struct ErrorRule {
    std::optional<std::uint16_t> feature;
    std::optional<std::uint8_t> function;
    std::optional<std::uint8_t> reg;
    std::optional<std::uint8_t> sub_id;
    std::optional<std::uint8_t> param;
    std::uint8_t code = 0;
    bool silent = false;  // the matching requests get no reply at all, not the error
    int skip = 0;         // matching requests let through before the rule starts answering
    int times = -1;       // how many requests it answers; -1: all

    bool operator==(const ErrorRule&) const = default;
};

// Fault knobs of an interface (all its traffic) or of one device on it (requests addressed
// to that device index). Both apply: silence if either is silent, delays add up, error rules
// of both are tried (device first), the device's report id / length win.
struct Faults {
    bool silent = false;                     // requests get no replies at all
    Duration delay{0};                       // replies (and notifications they cause) come later
    std::vector<ErrorRule> errors;           // forced error replies
    std::optional<std::uint8_t> report_id;   // replies go out with this report id
    std::optional<std::size_t> length;       // replies cut or zero-padded to this many bytes
    int open_failures = 0;                   // interface only: next n opens fail; -1: all
    std::string open_error = "open failed";  // text of a failed open

    bool operator==(const Faults&) const = default;
};

struct TraceEntry {
    std::uint64_t interface_id = 0;
    Bytes data;
    bool operator==(const TraceEntry&) const = default;
};

struct HotplugEvent {
    enum class Kind { Added, Removed };
    Kind kind = Kind::Added;
    InterfaceInfo info;  // for Removed only `id` and `key` are meaningful
};

// One thumb-wheel notification: rotation in the wheel's units, a single tap, and the raw
// state and time fields the notification carries.
struct ThumbwheelEvent {
    std::int16_t rotation = 0;
    bool tap = false;
    std::uint8_t state = 0;
    std::uint16_t time = 0;
};

using InputSink = std::function<void(Bytes report)>;
using HotplugSink = std::function<void(const HotplugEvent&)>;

namespace detail {
struct Core;
struct Node;
struct SinkSlot;
struct ControlPress;
struct PointerMove;
class ReceiverModel;
using DeviceAction = std::variant<ControlPress, PointerMove, ThumbwheelEvent>;
}  // namespace detail

// One open of an interface. Every input report of the interface from the moment of opening
// reaches the sink, in order, until the handle is destroyed or the interface is unplugged.
class Handle {
  public:
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Sends one output report (first byte = report id). Fails "disconnected" after unplug.
    std::expected<void, HidError> write(std::span<const std::uint8_t> report);
    const InterfaceInfo& info() const { return info_; }

  private:
    friend class Interface;
    Handle(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Node> node,
           std::shared_ptr<detail::SinkSlot> slot, InterfaceInfo info);
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::Node> node_;
    std::shared_ptr<detail::SinkSlot> slot_;
    InterfaceInfo info_;
};

// One HID interface as plugged at one time; after unplug it stays unplugged (a replug is a new
// Interface with a new id).
class Interface {
  public:
    const InterfaceInfo& info() const { return info_; }
    bool plugged() const;
    // Opens the interface (an interface may be open several times at once). Fails "not
    // connected" when unplugged, or with the open-failure fault's text.
    std::expected<std::unique_ptr<Handle>, HidError> open(InputSink sink);

  private:
    friend class World;
    friend struct detail::Core;
    Interface(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Node> node,
              InterfaceInfo info);
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::Node> node_;
    InterfaceInfo info_;
};

class HotplugSubscription {
  public:
    ~HotplugSubscription();
    HotplugSubscription(const HotplugSubscription&) = delete;
    HotplugSubscription& operator=(const HotplugSubscription&) = delete;

  private:
    friend class World;
    HotplugSubscription(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::SinkSlot> slot);
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::SinkSlot> slot_;
};

struct WorldOptions {
    // Where delayed replies run; none: a timer thread owned by the World.
    std::shared_ptr<Scheduler> scheduler;
    // The trace keeps at most this many entries and this many report bytes (the oldest are
    // dropped; the newest always stays).
    std::size_t trace_limit = 100000;
    std::size_t trace_byte_limit = std::size_t{4} << 20;
};

// Which interface a control call means: its current id, or its fixture key.
struct Target {
    std::optional<std::uint64_t> id;
    std::optional<std::string> key;
    static Target by_id(std::uint64_t id) { return {id, std::nullopt}; }
    static Target by_key(std::string key) { return {std::nullopt, std::move(key)}; }
};

class World {
  public:
    explicit World(WorldOptions options = {});
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Replaces the whole world with a fixture (see docs/simulator.md for the schema). On error
    // nothing changes; the text names the offending field.
    std::expected<void, std::string> load(const nlohmann::json& fixture);
    std::expected<void, std::string> load_text(std::string_view json_text);
    std::expected<void, std::string> load_file(const std::filesystem::path& path);

    // The plugged interfaces, in fixture order.
    std::vector<std::shared_ptr<Interface>> interfaces() const;
    std::shared_ptr<Interface> find(std::uint64_t id) const;          // plugged only
    std::shared_ptr<Interface> find_key(std::string_view key) const;  // plugged only

    // Every fixture interface with its key, plugged flag and current id (JSON array).
    nlohmann::json describe() const;

    // Re-plugs an unplugged fixture interface (new id), or adds a new one from its fixture
    // object. Returns the new id.
    std::expected<std::uint64_t, std::string> plug(std::string_view key);
    std::expected<std::uint64_t, std::string> plug_new(const nlohmann::json& interface_object);
    std::expected<void, std::string> unplug(const Target& target);

    // Hands a raw input report to every open of the interface, at once.
    std::expected<void, std::string> inject(const Target& target,
                                            std::span<const std::uint8_t> report);
    // Changes a receiver slot's link state; the receiver announces it (0x41) to every open.
    std::expected<void, std::string> set_link(const Target& target, std::uint8_t slot, bool online);

    // Fault knobs: of the whole interface (device index none) or of one device index on it
    // (0xFF: the receiver itself or the direct device; 1..6: a receiver slot). Replaces the
    // previous set; Faults{} clears.
    std::expected<void, std::string> set_faults(const Target& target,
                                                std::optional<std::uint8_t> device_index,
                                                Faults faults);
    void clear_faults();

    // Device state as JSON (feature values after writes), and changing feature values with the
    // same fields as the fixture's feature objects.
    std::expected<nlohmann::json, std::string> device_state(const Target& target,
                                                            std::uint8_t device_index) const;
    std::expected<void, std::string> configure_feature(const Target& target,
                                                       std::uint8_t device_index,
                                                       std::uint16_t feature_id,
                                                       const nlohmann::json& values);

    // What a user does to a device (at a device index of the interface: 0xFF direct, 1..6 a
    // receiver slot, which must be online). Each returns whether a HID++ notification went out:
    // false when the device reports the action natively (the control or wheel is not
    // diverted), or nothing changed (a press of a control already held).
    std::expected<bool, std::string> press_control(const Target& target, std::uint8_t device_index,
                                                   std::uint16_t cid, bool down);
    std::expected<bool, std::string> move_pointer(const Target& target, std::uint8_t device_index,
                                                  std::int16_t dx, std::int16_t dy);
    std::expected<bool, std::string> turn_thumbwheel(const Target& target,
                                                     std::uint8_t device_index,
                                                     ThumbwheelEvent event);
    // Sends a notification of one of the device's features as given (up to 16 parameters).
    std::expected<void, std::string> notify(const Target& target, std::uint8_t device_index,
                                            std::uint16_t feature_id, std::uint8_t function,
                                            std::span<const std::uint8_t> params);

    // Pairing, on a receiver interface. A device comes into range ready to pair (a
    // discoverable-device object of the fixture); the user enters a passkey on the device
    // being paired (Bolt); the receiver reports an error code for the discovery, pairing or
    // pairing lock that runs.
    std::expected<void, std::string> appear(const Target& target, const nlohmann::json& device);
    std::expected<void, std::string> enter_passkey(const Target& target, std::string_view digits);
    std::expected<void, std::string> report_pairing_error(const Target& target, std::uint8_t code);

    std::vector<TraceEntry> trace() const;
    void clear_trace();

    std::unique_ptr<HotplugSubscription> subscribe_hotplug(HotplugSink sink);

  private:
    std::expected<bool, std::string> act(const Target& target, std::uint8_t device_index,
                                         const detail::DeviceAction& action);
    std::expected<void, std::string> pairing(
        const Target& target,
        const std::function<void(detail::ReceiverModel&, std::vector<Bytes>&)>& step);

    std::shared_ptr<Scheduler> owned_scheduler_;
    std::shared_ptr<detail::Core> core_;
};

// Faults from their JSON form (docs/simulator.md); errors name the field.
std::expected<Faults, std::string> faults_from_json(const nlohmann::json& value);

// The fixtures shipped in sim/fixtures (for in-process tests): the path of one by file name.
std::filesystem::path bundled_fixture(std::string_view file_name);

// Lower-case hex without separators, and back (odd length or non-hex digits: nothing).
std::string to_hex(std::span<const std::uint8_t> bytes);
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace velmora::sim
