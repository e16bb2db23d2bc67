/*
 * Builds expected values for comparison with what an injection test recorded. The small builders
 * wrap one event record in a Posted, and the larger ones string those together in posting order,
 * down before up, so a test can compare whole vectors. The pointer and marker constants are shared
 * by the builders and have to match what the code under test posts. Writes meant for a device take
 * another path: RecordingWrites turns them into WriteCall values that are compared the same way.
 */
#pragma once
// Fixtures of the injection tests: the records a primitive is expected to post, and a
// device-write layer that records the requests.

#include <mutex>
#include <vector>

#include "velmora/agent_core/write_requests.hpp"
#include "velmora/inject/synthetic_events.hpp"
#include "velmora/platform/recording_synthetic_input.hpp"

namespace inject_test {

using velmora::platform::EventKind;
using velmora::platform::EventRecord;
using velmora::platform::Posted;
using velmora::platform::TapLocation;
namespace type = velmora::platform::event_type;

inline constexpr velmora::platform::Point kPointer{100, 200};
inline constexpr std::int64_t kMarker = velmora::inject::SYNTHETIC_EVENT_MARKER;
inline constexpr std::uint64_t kFlag = velmora::inject::kFlagCommand;

// Sets only the event and its location; the Posted's kind keeps its default, unlike in dock() and
// hotkey_enabled(), which choose another kind.
inline Posted event(EventRecord r, TapLocation at = TapLocation::Hid) {
    Posted p;
    p.event = std::move(r);
    p.location = at;
    return p;
}

// Passing `fields` replaces the default map as a whole, so a caller that adds a field must list
// the marker under 42 again, as extra() does.
inline Posted mouse(std::int32_t t, std::uint32_t button,
                    std::map<std::uint32_t, std::int64_t> fields = {{42, kMarker}}) {
    EventRecord r;
    r.kind = EventKind::Mouse;
    r.type = t;
    r.location = kPointer;
    r.mouse_button = button;
    r.fields = std::move(fields);
    return event(std::move(r));
}

// The button indexes both tables, so it must be 0, 1 or 2. For example, click(1) gives a right
// down and a right up, each with button number 1.
inline std::vector<Posted> click(std::uint32_t button) {
    static constexpr std::int32_t kDown[] = {type::kLeftMouseDown, type::kRightMouseDown,
                                             type::kOtherMouseDown};
    static constexpr std::int32_t kUp[] = {type::kLeftMouseUp, type::kRightMouseUp,
                                           type::kOtherMouseUp};
    return {mouse(kDown[button], button), mouse(kUp[button], button)};
}

// The button number stays 2 whatever `number` is; the actual number travels in field 3, on the
// down and the up alike.
inline std::vector<Posted> extra(std::int64_t number) {
    return {mouse(type::kOtherMouseDown, 2, {{3, number}, {42, kMarker}}),
            mouse(type::kOtherMouseUp, 2, {{3, number}, {42, kMarker}})};
}

// Leaves `fields` untouched, so unlike the mouse and scroll records a key record is expected
// without the marker there.
inline Posted key(std::uint16_t code, bool down, std::uint64_t flags,
                  TapLocation at = TapLocation::Hid) {
    EventRecord r;
    r.kind = EventKind::Keyboard;
    r.type = down ? type::kKeyDown : type::kKeyUp;
    r.key_code = code;
    r.key_down = down;
    r.flags = flags;
    return event(std::move(r), at);
}

// The flags are expected on the release as well as on the press.
inline std::vector<Posted> chord(std::uint16_t code, std::uint64_t flags,
                                 TapLocation at = TapLocation::Hid) {
    return {key(code, true, flags, at), key(code, false, flags, at)};
}

inline std::vector<Posted> media(std::int64_t k) {
    std::vector<Posted> out;
    for (std::int64_t state : {0x0A, 0x0B}) {
        EventRecord r;
        r.kind = EventKind::SystemDefined;
        r.type = type::kSystemDefined;
        r.subtype = 8;
        // The key sits from bit 16 up and the state in bits 8 to 15. With k = 16 the two records
        // carry 0x100A00 and then 0x100B00.
        r.data1 = k << 16 | state << 8;
        out.push_back(event(std::move(r)));
    }
    return out;
}

inline Posted scroll_event(velmora::platform::ScrollUnit unit, std::int32_t w1, std::int32_t w2) {
    EventRecord r;
    r.kind = EventKind::Scroll;
    r.type = type::kScrollWheel;
    r.unit = unit;
    r.wheel_count = 2;
    // The first wheel is the vertical one and the second the horizontal, as scroll() passes them;
    // the third stays 0 to agree with a wheel count of 2.
    r.wheels = {w1, w2, 0};
    r.fields = {{42, kMarker}};
    return event(std::move(r));
}

inline std::vector<Posted> scroll(std::int32_t vertical, std::int32_t horizontal) {
    return {scroll_event(velmora::platform::ScrollUnit::Pixel, vertical, horizontal)};
}

inline std::vector<Posted> dock(std::string name) {
    Posted p;
    p.kind = Posted::Kind::DockNotification;
    p.name = std::move(name);
    return {p};
}

inline Posted hotkey_enabled(std::int32_t hotkey, bool enabled) {
    Posted p;
    p.kind = Posted::Kind::HotKeyEnabled;
    p.hotkey = hotkey;
    p.enabled = enabled;
    return p;
}

// The system's desktop-switch hot keys as the recording layer plays them.
inline velmora::platform::RecordingSyntheticInput::Knobs desktop_knobs() {
    velmora::platform::RecordingSyntheticInput::Knobs knobs;
    knobs.pointer = kPointer;
    // The modifiers combine to 0x01840101, while hot key 81 below has only 0x840000, so the two
    // entries differ in more than their virtual key.
    knobs.hotkeys[79] = {.value = {.status = 0,
                                   .key_equivalent = 0xFFFF,
                                   .virtual_key = 123,
                                   .modifiers = 0x840000 | 0x0100 | 0x01000001},
                         .enabled = true};
    knobs.hotkeys[81] = {
        .value = {.status = 0, .key_equivalent = 0xFFFF, .virtual_key = 124, .modifiers = 0x840000},
        .enabled = true};
    return knobs;
}

// Equality covers all three members. A call recorded by name alone therefore equals
// `WriteCall{"lighting"}` or the like, whatever route the caller had passed.
struct WriteCall {
    WriteCall(std::string what_, std::optional<velmora::hid::DeviceRoute> route_ = {},
              std::uint32_t dpi_ = 0)
        : what(std::move(what_)), route(std::move(route_)), dpi(dpi_) {}
    std::string what;  // "dpi", "smartshift_toggle", ...
    std::optional<velmora::hid::DeviceRoute> route;
    std::uint32_t dpi = 0;
    bool operator==(const WriteCall&) const = default;
};

// Stands in for the device layer and performs no write. Only dpi() and smartshift_toggle() keep
// the route, and only dpi() keeps its value; for the others a test can check that the call came
// and in which order, but not its arguments.
class RecordingWrites : public velmora::agent_core::DeviceWrites {
  public:
    using Route = std::optional<velmora::hid::DeviceRoute>;
    using Target = velmora::agent_core::TargetRouteHandle;
    void dpi(const Target&, Route route, std::uint32_t dpi) override {
        add(WriteCall{"dpi", std::move(route), dpi});
    }
    void smartshift(const Target&, Route, velmora::hid::SmartShiftSettings) override {
        add(WriteCall{"smartshift"});
    }
    void smartshift_toggle(const Target&, Route route) override {
        add(WriteCall{"smartshift_toggle", std::move(route)});
    }
    void wheel_mode(const Target&, Route, std::optional<velmora::hid::WheelResolution>,
                    std::optional<bool>) override {
        add(WriteCall{"wheel_mode"});
    }
    void lighting(velmora::hid::DeviceRoute, velmora::hid::Rgb) override {
        add(WriteCall{"lighting"});
    }

    // Returns a copy made under the lock, so the caller can go through it while another thread is
    // still adding calls.
    std::vector<WriteCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void add(WriteCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable so that the const calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<WriteCall> calls_;
};

}  // namespace inject_test
