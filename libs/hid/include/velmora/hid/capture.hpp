#pragma once
// Control capture: one session takes over the gesture button (with its raw movement), the DPI
// buttons and the thumb wheel of one device, turns their HID++ notifications into capture
// events, and gives the controls back when it is told to stop.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "hidpp/channel.hpp"
#include "hidpp/protocol.hpp"
#include "velmora/base/oneshot.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/hid/gesture.hpp"
#include "velmora/hid/route.hpp"
#include "velmora/hid/transport.hpp"

namespace velmora::hid {

// --- Capture events: one 32-bit word each. ---
// Bits 0-7 the kind; bits 8-15 the gesture direction or bindable-button index; bits 16-31 the
// signed rotation of a thumb-wheel event.
using CaptureEvent = std::uint32_t;

inline constexpr std::uint8_t kCaptureGesture = 0;
inline constexpr std::uint8_t kCaptureButton = 1;
inline constexpr std::uint8_t kCaptureRotation = 2;

// Bindable-button index, the settings' numbering (converted above this library).
using BindableButton = std::uint8_t;
inline constexpr BindableButton kButtonDpiToggle = 5;
inline constexpr BindableButton kButtonThumbwheel = 6;

constexpr CaptureEvent gesture_capture_event(GestureDirection direction) {
    return static_cast<CaptureEvent>(direction) << 8 | kCaptureGesture;
}
constexpr CaptureEvent button_capture_event(BindableButton button) {
    return static_cast<CaptureEvent>(button) << 8 | kCaptureButton;
}
constexpr CaptureEvent rotation_capture_event(std::int16_t rotation) {
    return static_cast<CaptureEvent>(static_cast<std::uint16_t>(rotation)) << 16 | kCaptureRotation;
}
constexpr std::uint8_t capture_event_kind(CaptureEvent event) {
    return static_cast<std::uint8_t>(event & 0xFF);
}
constexpr std::uint8_t capture_event_value(CaptureEvent event) {
    return static_cast<std::uint8_t>(event >> 8 & 0xFF);
}
constexpr std::int16_t capture_event_rotation(CaptureEvent event) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(event >> 16));
}

// --- The session's error (set-up only). ---
class CaptureError {
  public:
    enum class Kind : std::uint8_t { Hid, DeviceNotFound, DeviceUnreachable, Hidpp };

    static CaptureError hid(TransportError error) { return CaptureError(std::move(error)); }
    static CaptureError device_not_found() { return CaptureError(NotFound{}); }
    static CaptureError device_unreachable(std::uint8_t device_index) {
        return CaptureError(Unreachable{device_index});
    }
    // `text` is the HID++ error's debug rendering.
    static CaptureError hidpp(std::string text) { return CaptureError(Protocol{std::move(text)}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const TransportError* transport_error() const { return std::get_if<TransportError>(&value_); }
    std::optional<std::uint8_t> device_index() const;
    const std::string* hidpp_text() const;

    // "HID transport error", "no connected device matched the capture route", ...
    std::string display() const;
    // The variant name with its fields: "DeviceUnreachable(2)", "Hidpp(\"Channel(Timeout)\")".
    std::string debug() const;

    friend bool operator==(const CaptureError&, const CaptureError&) = default;

  private:
    struct NotFound {
        friend bool operator==(NotFound, NotFound) { return true; }
    };
    struct Unreachable {
        std::uint8_t index;
        friend bool operator==(Unreachable, Unreachable) = default;
    };
    struct Protocol {
        std::string text;
        friend bool operator==(const Protocol&, const Protocol&) = default;
    };
    explicit CaptureError(TransportError error) : value_(std::move(error)) {}
    explicit CaptureError(NotFound n) : value_(n) {}
    explicit CaptureError(Unreachable u) : value_(u) {}
    explicit CaptureError(Protocol p) : value_(std::move(p)) {}

    std::variant<TransportError, NotFound, Unreachable, Protocol> value_;
};

// --- The current target: the captured device's route and its open channel. ---
struct CaptureTarget {
    DeviceRoute route;
    std::shared_ptr<hidpp::HidppChannel> channel;
};

// A lock whose writer failed part-way; its value is kept as it was left.
struct LockPoisoned {
    std::string display() const { return "another thread failed while holding the lock"; }
};

// A reader-writer-locked optional CaptureTarget, shared by the capture session (its only
// writer) and everyone who wants to reuse the target's channel. A writer that throws marks the
// slot poisoned: from then on nothing reads or writes it.
class CaptureChannelSlot {
  public:
    // Runs `f` on the value under the write lock.
    template <class F>
    auto write(F&& f)
        -> std::expected<std::invoke_result_t<F, std::optional<CaptureTarget>&>, LockPoisoned> {
        using R = std::invoke_result_t<F, std::optional<CaptureTarget>&>;
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) return std::unexpected(LockPoisoned{});
        try {
            if constexpr (std::is_void_v<R>) {
                f(value_);
                return {};
            } else {
                return f(value_);
            }
        } catch (...) {
            poisoned_.store(true);
            throw;
        }
    }

    // Runs `f` on the value under the read lock.
    template <class F>
    auto read(F&& f) const
        -> std::expected<std::invoke_result_t<F, const std::optional<CaptureTarget>&>,
                         LockPoisoned> {
        using R = std::invoke_result_t<F, const std::optional<CaptureTarget>&>;
        std::shared_lock lock(mutex_);
        if (poisoned_.load()) return std::unexpected(LockPoisoned{});
        if constexpr (std::is_void_v<R>) {
            f(value_);
            return {};
        } else {
            return f(value_);
        }
    }

    // A copy of the stored pair (one more handle on its channel).
    std::expected<std::optional<CaptureTarget>, LockPoisoned> snapshot() const {
        return read([](const std::optional<CaptureTarget>& v) { return v; });
    }
    bool poisoned() const { return poisoned_.load(); }

  private:
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::optional<CaptureTarget> value_;
};

// --- The notification listener. ---
using CaptureClock = std::function<MonotonicInstant()>;

// What the listener matches notifications against.
struct CaptureListenerConfig {
    hidpp::DeviceIndex device_index = hidpp::kReceiverIndex;
    std::vector<std::uint16_t> dpi_buttons;               // diverted, in candidate order
    std::optional<hidpp::FeatureIndex> controls_index;    // ReprogControls5, when present
    std::optional<hidpp::FeatureIndex> thumbwheel_index;  // Thumbwheel, when diverted
};

// The gesture button's swipe and whether a DPI button is down, guarded by one mutex.
struct CaptureListenerState {
    SwipeState swipe;
    bool dpi_pressed = false;
};

// Turns the device's notifications into capture events. Copies share one state; handle()
// may be called from any thread.
class CaptureListener {
  public:
    CaptureListener(CaptureListenerConfig config, base::QueueSender<CaptureEvent> events,
                    CaptureClock clock = {});

    // One received message; `consumed` tells that a pending request claimed it.
    void handle(const hidpp::HidppMessage& message, bool consumed) const;
    // For the channel: owns a copy of this listener, never the channel.
    hidpp::Listener callback() const;
    // Stops handling and drops the event sender; later messages produce nothing.
    void shut_down() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// --- The session. ---
using CaptureStopReceiver = base::OneShotReceiver<std::monostate>;

using RouteResolver = std::function<asio::awaitable<
    std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>>(const DeviceRoute&)>;

struct CaptureOptions {
    RouteResolver resolve;  // empty: resolve_route over the process's HID access
    CaptureClock clock;     // empty: the monotonic clock
};

// Captures the controls of the device `route` names until `stop` fires (a value, or its sender
// dropped), then gives them back and succeeds. Every failure is a set-up failure; controls
// diverted before it are given back first. While active, `slot` (if any) holds the route and
// the session's channel. The gesture button is taken only with `capture_gesture`, the thumb
// wheel only with `capture_thumbwheel`; DPI buttons always.
asio::awaitable<std::expected<void, CaptureError>> run_control_capture(
    DeviceRoute route, CaptureStopReceiver stop, base::QueueSender<CaptureEvent> events,
    std::shared_ptr<CaptureChannelSlot> slot, bool capture_thumbwheel, bool capture_gesture,
    CaptureOptions options = {});

}  // namespace velmora::hid
