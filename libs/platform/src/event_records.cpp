/*
 * Builds events as plain data and wraps them for the InputEvent interface. The record functions
 * set the kind and their arguments on a default EventRecord, and RecordSource hands the result to
 * a RecordEvent, where flags and integer fields can be added before posting. Nothing here reaches
 * the system, and no argument is checked or adjusted.
 */
#include "event_records.hpp"

namespace velmora::platform::detail {

// The type keeps EventRecord's default; the kind alone marks a plain event.
EventRecord plain_record(Point pointer) {
    EventRecord r;
    r.kind = EventKind::Plain;
    r.location = pointer;
    return r;
}

// The type comes from the caller, since a button number alone does not tell a press from a release
// or a move.
EventRecord mouse_record(std::int32_t type, Point location, std::uint32_t button) {
    EventRecord r;
    r.kind = EventKind::Mouse;
    r.type = type;
    r.location = location;
    r.mouse_button = button;
    return r;
}

EventRecord keyboard_record(std::uint16_t key_code, bool key_down) {
    EventRecord r;
    r.kind = EventKind::Keyboard;
    // The direction is held in both type and key_down, which must agree: key_down false goes with
    // kKeyUp.
    r.type = key_down ? event_type::kKeyDown : event_type::kKeyUp;
    r.key_code = key_code;
    r.key_down = key_down;
    return r;
}

EventRecord scroll_record(ScrollUnit unit, std::uint32_t wheel_count, std::int32_t wheel1,
                          std::int32_t wheel2, std::int32_t wheel3) {
    EventRecord r;
    r.kind = EventKind::Scroll;
    r.type = event_type::kScrollWheel;
    r.unit = unit;
    r.wheel_count = wheel_count;
    // All three wheels are stored whatever wheel_count is: a count of 1 with wheels 3, 0, 0 still
    // keeps three values.
    r.wheels = {wheel1, wheel2, wheel3};
    return r;
}

EventRecord system_defined_record(std::int16_t subtype, std::int64_t data1, std::int64_t data2) {
    EventRecord r;
    r.kind = EventKind::SystemDefined;
    r.type = event_type::kSystemDefined;
    r.subtype = subtype;
    r.data1 = data1;
    r.data2 = data2;
    return r;
}

// The location is the one given at construction, not a live pointer position.
std::unique_ptr<InputEvent> RecordSource::create_event() {
    return std::make_unique<RecordEvent>(plain_record(pointer_));
}

std::unique_ptr<InputEvent> RecordSource::create_mouse_event(std::int32_t type, Point location,
                                                             std::uint32_t button) {
    return std::make_unique<RecordEvent>(mouse_record(type, location, button));
}

std::unique_ptr<InputEvent> RecordSource::create_keyboard_event(std::uint16_t key_code,
                                                                bool key_down) {
    return std::make_unique<RecordEvent>(keyboard_record(key_code, key_down));
}

std::unique_ptr<InputEvent> RecordSource::create_scroll_event(ScrollUnit unit,
                                                              std::uint32_t wheel_count,
                                                              std::int32_t wheel1,
                                                              std::int32_t wheel2,
                                                              std::int32_t wheel3) {
    return std::make_unique<RecordEvent>(scroll_record(unit, wheel_count, wheel1, wheel2, wheel3));
}

// to_json sends these strings as "kind", so renaming one changes the wire form.
const char* event_kind_name(EventKind kind) {
    switch (kind) {
        case EventKind::Plain:
            return "Plain";
        case EventKind::Mouse:
            return "Mouse";
        case EventKind::Keyboard:
            return "Keyboard";
        case EventKind::Scroll:
            return "Scroll";
        case EventKind::SystemDefined:
            return "SystemDefined";
    }
    return "Unknown";
}

}  // namespace velmora::platform::detail
