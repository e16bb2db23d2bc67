/*
 * Diverts a device's gesture button, DPI buttons and thumb wheel to this process while a session
 * runs, and turns their HID++ notifications into capture events. The session resolves a channel,
 * has take_over divert the controls and note them in a CapturePlan, publishes the channel in the
 * slot, then registers a listener and waits for a stop, a closed channel or cancellation. The
 * listener's state is shared with the channel callback and guarded by one mutex. On the way out
 * the listener falls silent and the slot is emptied before give_back undoes what the plan holds.
 */
#include "velmora/hid/capture.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <system_error>

#include "hidpp/device.hpp"
#include "hidpp/features.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/reprog_controls.hpp"
#include "velmora/hid/thumbwheel.hpp"

namespace velmora::hid {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "velmora_hid::gesture";

std::string escape_debug(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and
        // would pass the control character test below.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

// --- CaptureError ---

std::optional<std::uint8_t> CaptureError::device_index() const {
    if (const auto* u = std::get_if<Unreachable>(&value_)) return u->index;
    return std::nullopt;
}

// The pointer refers to text inside this error, so it must not outlive it; null for the other
// kinds.
const std::string* CaptureError::hidpp_text() const {
    if (const auto* p = std::get_if<Protocol>(&value_)) return &p->text;
    return nullptr;
}

// The dereferences below rely on kind() agreeing with the alternative value_ holds. The index is
// printed as hex, so 1 reads 0x01.
std::string CaptureError::display() const {
    switch (kind()) {
        case Kind::Hid:
            return "HID transport error";
        case Kind::DeviceNotFound:
            return "no connected device matched the capture route";
        case Kind::DeviceUnreachable:
            return fmt::format("device at index {:#04x} did not respond to HID++", *device_index());
        case Kind::Hidpp:
            return fmt::format("HID++ protocol error: {}", *hidpp_text());
    }
    return {};
}

// Unlike display, this nests the transport error's own text and prints the index in decimal: 255
// here is 0xff there.
std::string CaptureError::debug() const {
    switch (kind()) {
        case Kind::Hid:
            return "Hid(" + transport_error()->debug() + ")";
        case Kind::DeviceNotFound:
            return "DeviceNotFound";
        case Kind::DeviceUnreachable:
            return fmt::format("DeviceUnreachable({})", *device_index());
        case Kind::Hidpp:
            return "Hidpp(" + escape_debug(*hidpp_text()) + ")";
    }
    return {};
}

// --- CaptureListener ---

struct CaptureListener::Shared {
    Shared(CaptureListenerConfig c, base::QueueSender<CaptureEvent> e, CaptureClock k)
        : config(std::move(c)), events(std::move(e)), clock(std::move(k)) {}

    // Never changes after construction, so handle reads it before taking the lock.
    const CaptureListenerConfig config;
    // Guards events, state and active, which the callback and shut_down both touch.
    mutable std::mutex mutex;
    base::QueueSender<CaptureEvent> events;  // inert once shut down
    CaptureListenerState state;
    bool active = true;
    const CaptureClock clock;

    // An empty clock means the real one; a supplied clock lets the caller control the press times.
    MonotonicInstant now() const { return clock ? clock() : MonotonicClock::now(); }
    void send(CaptureEvent event) { events.send(event); }  // a closed channel drops it
};

CaptureListener::CaptureListener(CaptureListenerConfig config,
                                 base::QueueSender<CaptureEvent> events, CaptureClock clock)
    : shared_(std::make_shared<Shared>(std::move(config), std::move(events), std::move(clock))) {}

// The callback holds its own copy of the listener, and with it a reference to Shared, so it stays
// valid even if the CaptureListener it came from is destroyed first.
hidpp::Listener CaptureListener::callback() const {
    return [self = *this](const hidpp::HidppMessage& message, bool consumed) {
        self.handle(message, consumed);
    };
}

// Since handle checks active and sends under the same mutex, no event is sent once this has
// returned. The sender is moved into a local declared outside the locked block, so it is destroyed
// after the mutex is released.
void CaptureListener::shut_down() const {
    base::QueueSender<CaptureEvent> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->active = false;
        dropped = std::move(shared_->events);
    }
}

void CaptureListener::handle(const hidpp::HidppMessage& message, bool consumed) const {
    if (consumed) return;
    Shared& s = *shared_;
    const auto& config = s.config;
    const auto header = hidpp::Hidpp20Message::from_message(message).header;
    // Replies carry the non-zero software id of their request; zero marks a notification the
    // device sent by itself.
    if (header.device_index != config.device_index || header.software_id != 0) return;
    // Bytes a short message lacks read as zero.
    const auto& p = message.parameter_array();
    // Big-endian pair: bytes 0x01 0x2C give 0x012C, which is 300.
    auto be16 = [&](std::size_t i) { return static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]); };

    if (config.controls_index && header.feature_index == *config.controls_index &&
        (header.function == 0 || header.function == 1)) {
        std::lock_guard lock(s.mutex);
        if (!s.active) return;
        auto& state = s.state;
        if (header.function == 0) {
            // The notification lists up to four controls that are held now, not what changed, so
            // presses and releases are found by comparing it with the stored state.
            const std::uint16_t held[4] = {be16(0), be16(2), be16(4), be16(6)};
            auto is_held = [&](std::uint16_t id) {
                for (auto h : held)
                    if (h == id) return true;
                return false;
            };
            if (is_held(kGestureButtonControl)) {
                // A further report while the button stays down, for instance because another
                // control changed, must not restart the press and its start time.
                if (!state.swipe.pressed()) state.swipe.start_press(s.now());
            } else if (state.swipe.pressed()) {
                // Copied before the press is ended, so that it describes the press being released.
                // A press that already produced a swipe must not add a click.
                const bool decided = state.swipe.decided;
                state.swipe.end_press();
                if (!decided) {
                    VLOG_DEBUG(kTarget, "gesture click");
                    s.send(gesture_capture_event(kGestureClick));
                }
            }
            bool dpi_down = false;
            // Unused places in the list read as zero, so an id of zero would match them and look
            // permanently held.
            for (auto id : config.dpi_buttons)
                if (id != 0 && is_held(id)) dpi_down = true;
            if (dpi_down) {
                // All DPI buttons share one pressed flag: a second one pressed while the first is
                // held sends nothing, and the next event needs all of them released first.
                if (!state.dpi_pressed) s.send(button_capture_event(kButtonDpiToggle));
                state.dpi_pressed = true;
            } else {
                state.dpi_pressed = false;
            }
        } else {
            // Movement is signed, so 0xFFFE is -2.
            const auto dx = static_cast<std::int16_t>(be16(0));
            const auto dy = static_cast<std::int16_t>(be16(2));
            // No clock read while nothing is being tracked.
            if (state.swipe.decided || !state.swipe.pressed()) return;
            if (const auto direction = classify_swipe(state.swipe, dx, dy, s.now())) {
                VLOG_DEBUG(kTarget, "gesture committed",
                           log::field("direction", gesture_direction_name(*direction)));
                s.send(gesture_capture_event(*direction));
            }
        }
        return;
    }

    if (config.thumbwheel_index && header.feature_index == *config.thumbwheel_index &&
        header.function == 0) {
        std::lock_guard lock(s.mutex);
        if (!s.active) return;
        // The tap flag sits in byte 5, beyond the three parameters of a short message. One message
        // can yield both a tap and a rotation, the tap first.
        if (message.type() == hidpp::MessageType::Long && (p[5] & kThumbwheelSingleTapFlag) != 0)
            s.send(button_capture_event(kButtonThumbwheel));
        const auto rotation = static_cast<std::int16_t>(be16(0));
        if (rotation != 0) s.send(rotation_capture_event(rotation));
    }
}

// --- The session ---

namespace {

using Result = std::expected<void, CaptureError>;

// What a session took over, kept until it gives it back.
struct CapturePlan {
    // Each id is added only after its diversion succeeded, so a partly filled plan names what
    // there is to undo.
    std::vector<std::uint16_t> dpi_buttons;
    // Set as soon as the control table has been read, even if no control ends up diverted.
    std::shared_ptr<const hidpp::ReprogControls5> controls;
    // Set only once the wheel is diverted, so non-null also means there is something to restore.
    std::shared_ptr<const hidpp::Thumbwheel> thumbwheel;
    bool gesture = false;
};

void warn_restore_failed(const hidpp::Hidpp20Error& error, std::string_view control) {
    VLOG_WARN(kTarget, "failed to restore control mapping on shutdown",
              log::field("error", error.debug()), log::field("control", control));
}

// Best effort: every control is tried, failures are logged.
asio::awaitable<void> give_back(const CapturePlan& plan) {
    // The two false arguments switch off diversion and raw movement, the reverse of what take_over
    // requested.
    if (plan.controls) {
        if (plan.gesture) {
            auto done =
                co_await set_control_reporting(*plan.controls, kGestureButtonControl, false, false);
            if (!done) warn_restore_failed(done.error(), "gesture button");
        }
        for (auto id : plan.dpi_buttons) {
            auto done = co_await set_control_reporting(*plan.controls, id, false, false);
            if (!done) warn_restore_failed(done.error(), "DPI button");
        }
    }
    if (plan.thumbwheel) {
        auto done = co_await set_thumbwheel_reporting(*plan.thumbwheel, kThumbwheelNative, 0);
        if (!done) warn_restore_failed(done.error(), "thumb wheel");
    }
}

// Swaps `value` into the slot; the previous pair is handed back so that it is released after
// the lock is dropped (releasing a channel joins its reader thread).
std::optional<CaptureTarget> swap_slot(CaptureChannelSlot* slot,
                                       std::optional<CaptureTarget> value) {
    // A caller that shares no slot passes null, and there is nothing to release.
    if (!slot) return std::nullopt;
    // After the swap the parameter holds the previous pair, and returning it puts off its
    // destruction until write has finished.
    auto previous =
        slot->write([&](std::optional<CaptureTarget>& stored) { std::swap(stored, value); });
    if (!previous) return std::nullopt;  // poisoned: left as it is
    return value;
}

// Set-up: fills `plan`; on an error whatever it diverted is given back first.
asio::awaitable<Result> take_over(const std::shared_ptr<hidpp::HidppChannel>& channel,
                                  hidpp::DeviceIndex index, bool capture_thumbwheel,
                                  bool capture_gesture, CapturePlan& plan) {
    auto fail = [&](const hidpp::Hidpp20Error& error) {
        return Result(std::unexpected(CaptureError::hidpp(error.debug())));
    };

    auto device = co_await hidpp::Device::open(channel, index);
    if (!device) co_return Result(std::unexpected(CaptureError::device_unreachable(index)));
    const auto root = device->feature_by_type<hidpp::Root>();

    auto controls = co_await hidpp::root_get_feature(*root, kReprogControlsFeature);
    // Two levels: a failed request ends the set-up, while a feature the device simply lacks is
    // skipped below.
    if (!controls) co_return fail(controls.error());
    if (*controls) {
        auto handle =
            std::make_shared<const hidpp::ReprogControls5>(channel, index, (*controls)->index);
        auto table = co_await read_control_table(*handle);
        if (!table) co_return fail(table.error());
        // Stored before the first diversion, because give_back needs this handle if a later step
        // fails.
        plan.controls = handle;
        // Swipes are made of raw movement, so a gesture button that cannot report it is left to
        // the OS.
        if (capture_gesture && find_control(*table, kGestureButtonControl, kControlRawXy)) {
            auto set = co_await set_control_reporting(*handle, kGestureButtonControl, true, true);
            if (!set) co_return fail(set.error());
            plan.gesture = true;
        }
        for (auto id : kDpiButtonControls) {
            if (!find_control(*table, id, kControlDivertable)) continue;
            auto set = co_await set_control_reporting(*handle, id, true, false);
            if (!set) co_return fail(set.error());
            plan.dpi_buttons.push_back(id);
        }
    }

    if (capture_thumbwheel) {
        auto wheel = co_await hidpp::root_get_feature(*root, kThumbwheelFeature);
        if (!wheel) co_return fail(wheel.error());
        if (*wheel) {
            auto handle =
                std::make_shared<const hidpp::Thumbwheel>(channel, index, (*wheel)->index);
            // Stays 0 when the query fails, so the wheel is treated as having no single tap and
            // the session goes on without it.
            std::uint8_t capabilities = 0;
            auto info = co_await thumbwheel_capabilities(*handle);
            if (info) {
                capabilities = *info;
            } else {
                VLOG_WARN(kTarget, "thumb wheel getInfo failed",
                          log::field("error", info.error().debug()));
            }
            // A wheel without single tap is not diverted, so its rotation is not captured either.
            if ((capabilities & kThumbwheelSingleTapCapability) != 0) {
                auto set = co_await set_thumbwheel_reporting(*handle, kThumbwheelDiverted, 0);
                if (!set) co_return fail(set.error());
                plan.thumbwheel = handle;
            } else {
                VLOG_DEBUG(kTarget, "thumb wheel reports no single tap — click not capturable");
            }
        }
    }
    co_return Result();
}

}  // namespace

// Runs one session from set-up to give-back. A stop request and a cancellation both end in
// success; a channel that closes ends in an error. The arguments are taken by value because the
// coroutine uses them across suspensions.
asio::awaitable<std::expected<void, CaptureError>> run_control_capture(
    DeviceRoute route, CaptureStopReceiver stop, base::QueueSender<CaptureEvent> events,
    std::shared_ptr<CaptureChannelSlot> slot, bool capture_thumbwheel, bool capture_gesture,
    CaptureOptions options) {
    const hidpp::DeviceIndex index = route.device_index();

    std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError> resolved = nullptr;
    if (options.resolve)
        resolved = co_await options.resolve(route);
    else
        resolved = co_await resolve_route(route);
    if (!resolved)
        co_return Result(std::unexpected(CaptureError::hid(std::move(resolved.error()))));
    // Resolving succeeded but found no device, which is kept apart from a transport failure.
    if (!*resolved) co_return Result(std::unexpected(CaptureError::device_not_found()));
    const std::shared_ptr<hidpp::HidppChannel> channel = std::move(*resolved);

    CapturePlan plan;
    // The plan lives out here so that it survives a failed set-up with whatever was diverted until
    // then.
    auto taken = co_await take_over(channel, index, capture_thumbwheel, capture_gesture, plan);
    if (!taken) {
        // Leaving controls diverted would leave those buttons dead for the OS.
        co_await give_back(plan);
        co_return taken;
    }

    if (!plan.gesture && plan.dpi_buttons.empty() && !plan.thumbwheel)
        VLOG_DEBUG(kTarget, "no capturable controls — idle session", log::field("slot", index));

    swap_slot(slot.get(), CaptureTarget{route, channel});  // the previous pair is released here

    CaptureListenerConfig config;
    config.device_index = index;
    // Copied, not moved: give_back still needs the ids in the plan.
    config.dpi_buttons = plan.dpi_buttons;
    // A feature that was not taken over keeps an empty index, and the listener then ignores its
    // messages.
    if (plan.controls) config.controls_index = plan.controls->feature_index();
    if (plan.thumbwheel) config.thumbwheel_index = plan.thumbwheel->feature_index();
    CaptureListener listener(std::move(config), std::move(events), std::move(options.clock));
    auto guard = channel->add_listener(listener.callback());

    VLOG_INFO(kTarget, "control capture active", log::field("index", index),
              log::field("gesture", plan.gesture),
              log::field("dpi_buttons", plan.dpi_buttons.size()),
              log::field("thumbwheel", plan.thumbwheel != nullptr));

    // Both flags carry the outcome out of the try block, because a catch handler may not contain
    // co_await.
    bool cancelled = false;
    bool closed = false;
    try {
        // A value or a dropped sender both mean stop. A channel that closes (the receiver or
        // device was unplugged) ends the session too: holding on to it would keep a dead
        // interface open and the controls of the returning device undiverted.
        auto ended = co_await (stop.receive() || channel->wait_closed());
        // Index 1 is the second operand, wait_closed; index 0 is the stop request.
        closed = ended.index() == 1;
    } catch (const std::system_error&) {
        cancelled = true;  // the task itself was cancelled: still give the device back
    }
    // Without the reset the pending cancellation would make the next co_await throw, and give_back
    // could not send its requests.
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();

    { CaptureStopReceiver dropped = std::move(stop); }
    // From here on the order matters: events stop first, then the callback is removed and the slot
    // emptied. The local channel pointer keeps the channel alive for the give-back.
    listener.shut_down();
    guard.reset();
    swap_slot(slot.get(), std::nullopt);
    if (closed) {
        const bool gone = interface_gone(*channel);
        VLOG_DEBUG(kTarget, "control capture ended: its channel closed", log::field("index", index),
                   log::field("gone", gone));
        if (gone) {
            // A device that went away took its diverted state with it.
            co_return Result(std::unexpected(
                CaptureError::hid(TransportError::hid(platform::HidError::disconnected()))));
        }
        // The channel closed but the interface is still present, so the device may still have its
        // controls diverted and restoring them is attempted.
        co_await give_back(plan);
        const auto why = channel->close_reason().value_or(hidpp::ChannelError::closed());
        co_return Result(std::unexpected(CaptureError::hidpp(why.debug())));
    }
    // Reached after a stop and after a cancellation alike.
    co_await give_back(plan);
    VLOG_DEBUG(kTarget, "control capture stopped", log::field("index", index));
    co_return Result();
}

}  // namespace velmora::hid
