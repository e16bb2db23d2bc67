/*
 * Turns clicks, key chords, media keys and scrolling into system events and posts them at the HID
 * tap. Apart from media keys, which need no source, a method first creates an event source and
 * then its events from it. Where an action has a down and an up half, both must exist before
 * either is posted. Mouse and scroll events also get SYNTHETIC_EVENT_MARKER in their user data,
 * while keyboard and media events do not. A creation failure is logged and the action dropped,
 * with no retry and no result for the caller. The process shares one Injector, which is built on
 * first use.
 */
#include "velmora/inject/synthetic_events.hpp"

#include "velmora/base/log.hpp"

namespace velmora::inject {

namespace {

using platform::InputEvent;
using platform::TapLocation;
namespace type = platform::event_type;
namespace field = platform::event_field;

constexpr std::string_view kLog = "velmora_inject::inject::macos";

struct MouseTypes {
    std::int32_t down;
    std::int32_t up;
};
// Indexed by the button number given to click: 0 left, 1 right, 2 other. The order of the rows is
// therefore part of the contract.
constexpr MouseTypes kClickTypes[] = {
    {type::kLeftMouseDown, type::kLeftMouseUp},
    {type::kRightMouseDown, type::kRightMouseUp},
    {type::kOtherMouseDown, type::kOtherMouseUp},
};

// The pointer's location, or (0, 0) when no event can tell it.
platform::Point pointer_location(platform::EventSource& source) {
    auto probe = source.create_event();
    return probe ? probe->location() : platform::Point{};
}

// Code that reads this field can tell the injected event from one made by hardware, so it must be
// set before posting.
void mark(InputEvent& event) {
    event.set_integer_field(field::kSourceUserData, SYNTHETIC_EVENT_MARKER);
}

// Takes references, so callers must have ruled out null for both halves. Down has to be posted
// before up.
void post_pair(platform::SyntheticInput& input, InputEvent& down, InputEvent& up,
               TapLocation location) {
    input.post(down, location);
    input.post(up, location);
}

}  // namespace

void Injector::click(std::uint8_t button) {
    // Numbers of 3 and above are dropped without a log line, which also keeps the table index in
    // range. Higher buttons go through extra_button.
    if (button >= std::size(kClickTypes)) return;
    auto source = input_.create_source();
    if (!source) {
        VLOG_WARN(kLog, "CGEventSource::new failed for click");
        return;
    }
    const auto at = pointer_location(*source);
    const auto types = kClickTypes[button];
    auto down = source->create_mouse_event(types.down, at, button);
    // No return here: the up half is still tried, so one call can log both phases before giving
    // up.
    if (!down) VLOG_WARN(kLog, "CGEvent::new_mouse_event failed", log::field("phase", "down"));
    auto up = source->create_mouse_event(types.up, at, button);
    if (!up) VLOG_WARN(kLog, "CGEvent::new_mouse_event failed", log::field("phase", "up"));
    // Half a click would leave the button held system-wide.
    if (!down || !up) return;
    mark(*down);
    mark(*up);
    post_pair(input_, *down, *up, TapLocation::Hid);
}

// The number is written into the events as given, with no range check.
void Injector::extra_button(std::int64_t number) {
    auto source = input_.create_source();
    if (!source) {
        VLOG_WARN(kLog, "CGEventSource::new failed for extra mouse button");
        return;
    }
    const auto at = pointer_location(*source);
    // Both halves are created as button 2 of the "other" type. The real number replaces it in the
    // loop below, before posting.
    auto down = source->create_mouse_event(type::kOtherMouseDown, at, 2);
    if (!down)
        VLOG_WARN(kLog, "CGEvent::new_mouse_event failed for extra button",
                  log::field("phase", "down"));
    auto up = source->create_mouse_event(type::kOtherMouseUp, at, 2);
    if (!up)
        VLOG_WARN(kLog, "CGEvent::new_mouse_event failed for extra button",
                  log::field("phase", "up"));
    if (!down || !up) return;
    for (InputEvent* e : {down.get(), up.get()}) {
        e->set_integer_field(field::kMouseButtonNumber, number);
        mark(*e);
    }
    post_pair(input_, *down, *up, TapLocation::Hid);
}

void Injector::key_chord(KeyChord chord) {
    auto source = input_.create_source();
    if (!source) {
        VLOG_WARN(kLog, "CGEventSource::new failed");
        return;
    }
    auto down = source->create_keyboard_event(chord.key_code, true);
    if (!down) {
        VLOG_WARN(kLog, "CGEvent::new_keyboard_event(down) failed");
        return;
    }
    auto up = source->create_keyboard_event(chord.key_code, false);
    if (!up) {
        VLOG_WARN(kLog, "CGEvent::new_keyboard_event(up) failed");
        return;
    }
    // The modifiers travel as flags on both halves. No separate events are posted for the modifier
    // keys themselves.
    down->set_flags(chord.modifiers);
    up->set_flags(chord.modifiers);
    post_pair(input_, *down, *up, TapLocation::Hid);
}

void Injector::media_key(std::int32_t key) {
    // Auxiliary control buttons: data1 = key << 16 | key state (0x0A down, 0x0B up) << 8.
    constexpr std::int16_t kAuxControlButtons = 8;
    // For key 16, down gives 0x100A00 and up gives 0x100B00. The key is widened to 64 bits before
    // the shift.
    const auto data1 = [key](std::int64_t state) {
        return static_cast<std::int64_t>(key) << 16 | state << 8;
    };
    // Logs its own failure and returns null, so the callers below only need to stop. The error
    // value tells which of the two creation steps failed.
    auto make = [&](std::int64_t state, const char* phase) -> std::unique_ptr<InputEvent> {
        auto event = input_.create_system_defined_event(kAuxControlButtons, data1(state), 0);
        if (event) return std::move(*event);
        VLOG_WARN(kLog,
                  event.error() == platform::SystemEventFailure::NoEvent
                      ? "NSEvent::otherEventWithType failed"
                      : "NSEvent::CGEvent failed",
                  log::field("nx_key", key), log::field("phase", phase));
        return nullptr;
    };
    auto down = make(0x0A, "down");
    // Unlike click, a failed down ends the call at once, so at most one warning is logged.
    if (!down) return;
    auto up = make(0x0B, "up");
    if (!up) return;
    post_pair(input_, *down, *up, TapLocation::Hid);
}

void Injector::scroll(std::int32_t vertical, std::int32_t horizontal) {
    auto source = input_.create_source();
    if (!source) {
        VLOG_WARN(kLog, "CGEventSource::new failed for scroll");
        return;
    }
    // Amounts are pixels on two axes, vertical first; the third value is unused and stays 0.
    auto event =
        source->create_scroll_event(platform::ScrollUnit::Pixel, 2, vertical, horizontal, 0);
    if (!event) {
        VLOG_WARN(kLog, "CGEvent::new_scroll_event failed");
        return;
    }
    mark(*event);
    input_.post(*event, TapLocation::Hid);
}

void Injector::thumbwheel_scroll(std::int32_t lines) {
    auto source = input_.create_source();
    if (!source) {
        VLOG_WARN(kLog, "CGEventSource::new failed for thumbwheel scroll");
        return;
    }
    // The amount goes to the second, horizontal axis and counts lines, not pixels as in scroll.
    auto event = source->create_scroll_event(platform::ScrollUnit::Line, 2, 0, lines, 0);
    if (!event) {
        VLOG_WARN(kLog, "CGEvent::new_scroll_event failed for thumbwheel");
        return;
    }
    mark(*event);
    input_.post(*event, TapLocation::Hid);
}

// The instance is never deleted, so it remains usable by code that runs during process exit.
// Initialisation of the local static is thread-safe.
Injector& injector() {
    static Injector* const instance = new Injector(platform::synthetic_input());
    return *instance;
}

}  // namespace velmora::inject
