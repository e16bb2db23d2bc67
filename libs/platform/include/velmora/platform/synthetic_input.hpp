#pragma once
// Synthetic input: keyboard, mouse and scroll events built and posted into the system's
// event stream, system-defined (media-key) events, and the private Dock and symbolic hot-key
// functions that are looked up by name at run time.
//
// One process-wide instance (synthetic_input()): the simulated one when VELMORA_SIM names a
// simulator socket (posted events are recorded there), otherwise the Linux one, which logs
// each post at DEBUG and posts nothing. Every creation may fail (the system returns no
// event); callers check each result.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/platform/input_event.hpp"

namespace velmora::platform {

// Where a posted event enters the event stream.
enum class TapLocation : std::uint8_t { Hid = 0, Session = 1 };

// One event being built; released when dropped.
class InputEvent {
  public:
    virtual ~InputEvent() = default;
    virtual Point location() const = 0;
    virtual void set_integer_field(std::uint32_t field, std::int64_t value) = 0;
    virtual void set_flags(std::uint64_t flags) = 0;
    // What has been built so far (for logs, the simulator and tests).
    virtual const EventRecord& record() const = 0;
};

// A source of events with the HID system state; released when dropped. Each creation
// returns null when the system gives no event.
class EventSource {
  public:
    virtual ~EventSource() = default;
    // A plain event, whose location is the pointer's.
    virtual std::unique_ptr<InputEvent> create_event() = 0;
    virtual std::unique_ptr<InputEvent> create_mouse_event(std::int32_t type, Point location,
                                                           std::uint32_t button) = 0;
    virtual std::unique_ptr<InputEvent> create_keyboard_event(std::uint16_t key_code,
                                                              bool key_down) = 0;
    virtual std::unique_ptr<InputEvent> create_scroll_event(ScrollUnit unit,
                                                            std::uint32_t wheel_count,
                                                            std::int32_t wheel1,
                                                            std::int32_t wheel2,
                                                            std::int32_t wheel3) = 0;
};

// Why a system-defined event could not be made: the application-kit event itself, or its
// event-stream form.
enum class SystemEventFailure { NoEvent, NoStreamEvent };

// The values of one symbolic hot key.
struct SymbolicHotKeyValue {
    std::int32_t status = 0;  // non-zero: the lookup failed
    std::uint16_t key_equivalent = 0;
    std::uint16_t virtual_key = 0;
    std::uint32_t modifiers = 0;
};

// The private functions of the ApplicationServices library. `has_symbol` is the by-name
// lookup; a function may only be called after its lookup succeeded.
class PrivateFunctions {
  public:
    virtual ~PrivateFunctions() = default;
    virtual bool has_symbol(std::string_view name) = 0;
    // CoreDockSendNotification(name, 0): the status it returns.
    virtual std::int32_t dock_send_notification(std::string_view name) = 0;
    virtual SymbolicHotKeyValue symbolic_hotkey_value(std::int32_t hotkey) = 0;
    virtual bool symbolic_hotkey_enabled(std::int32_t hotkey) = 0;
    virtual std::int32_t set_symbolic_hotkey_enabled(std::int32_t hotkey, bool enabled) = 0;
};

inline constexpr std::string_view kDockNotificationSymbol = "CoreDockSendNotification";
inline constexpr std::string_view kGetHotKeyValueSymbol = "CGSGetSymbolicHotKeyValue";
inline constexpr std::string_view kIsHotKeyEnabledSymbol = "CGSIsSymbolicHotKeyEnabled";
inline constexpr std::string_view kSetHotKeyEnabledSymbol = "CGSSetSymbolicHotKeyEnabled";

class SyntheticInput {
  public:
    virtual ~SyntheticInput() = default;
    // Null when no source can be made.
    virtual std::unique_ptr<EventSource> create_source() = 0;
    // A system-defined event (application-kit type 14) in its postable form.
    virtual std::expected<std::unique_ptr<InputEvent>, SystemEventFailure>
    create_system_defined_event(std::int16_t subtype, std::int64_t data1, std::int64_t data2) = 0;
    virtual void post(InputEvent& event, TapLocation location) = 0;
    // Opens the library of the private functions; null when it cannot be opened. Callers
    // open it once per process and keep the result.
    virtual std::unique_ptr<PrivateFunctions> open_application_services() = 0;
};

// The process-wide instance, created on first use and never destroyed.
SyntheticInput& synthetic_input();

std::unique_ptr<SyntheticInput> make_linux_synthetic_input();
// nullptr when the simulator is not compiled in.
std::unique_ptr<SyntheticInput> make_simulated_synthetic_input(std::string socket_path);

}  // namespace velmora::platform
