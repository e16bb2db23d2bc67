/*
 * Lets a test drive a real HookRuntime without a device. feed() passes an event at the fixture's
 * own time, which moves only through wait_ms(), and returns whether the event was swallowed.
 * bind() and own_gestures() edit the same maps the runtime reads, so a change counts from the next
 * event. Executed actions end up in the recording input, and actions() turns them into words to
 * compare.
 */
#pragma once
// A hook runtime over recording layers, fed scripted events at chosen times.

#include <string>
#include <vector>

#include "velmora/hook/hook_runtime.hpp"
#include "velmora/platform/input_event.hpp"
#include "velmora/platform/recording_synthetic_input.hpp"

namespace hook_test {

namespace ac = velmora::agent_core;
using velmora::core::Action;
using velmora::core::ActionKind;
using velmora::core::BindableButton;
using velmora::core::GestureDirection;
using velmora::hook::HookButton;
using velmora::hook::HookMotion;
using velmora::hook::HookScroll;
using velmora::hook::HookTapDisabled;

// Each button is bound to its own action and no gestures are set, so clicks pass through until a
// test changes a binding.
inline ac::HookMaps identity_maps() {
    ac::HookMaps maps;
    maps.buttons = {{BindableButton::LeftClick, Action::of(ActionKind::LeftClick)},
                    {BindableButton::RightClick, Action::of(ActionKind::RightClick)},
                    {BindableButton::MiddleClick, Action::of(ActionKind::MiddleClick)},
                    {BindableButton::Back, Action::of(ActionKind::MouseBack)},
                    {BindableButton::Forward, Action::of(ActionKind::MouseForward)}};
    return maps;
}

// The order of the members matters: injector is built on input, and runtime on the handles above
// it.
struct Runtime {
    velmora::platform::RecordingSyntheticInput input;
    velmora::inject::Injector injector{input};
    ac::HookMapsHandle maps = std::make_shared<ac::Shared<ac::HookMaps>>(identity_maps());
    ac::DpiCycleHandle dpi = std::make_shared<ac::Shared<ac::DpiCycle>>();
    ac::EventMonitorHandle monitor = std::make_shared<ac::EventMonitor>();
    // The null handle is the target route, so these tests run without one.
    velmora::hook::HookRuntime runtime{maps, dpi, nullptr, monitor, injector};
    // The real clock gives only the starting point.
    velmora::hid::MonotonicInstant now = velmora::hid::MonotonicClock::now();

    bool press(std::uint8_t b) { return feed(HookButton{b, true}); }
    bool release(std::uint8_t b) { return feed(HookButton{b, false}); }
    bool move(std::int32_t dx, std::int32_t dy) { return feed(HookMotion{dx, dy}); }
    bool feed(const velmora::hook::HookEvent& e) { return runtime.handle_hook_event(e, now); }
    void wait_ms(int ms) { now += std::chrono::milliseconds(ms); }

    // Replaces the button's binding, if it has one.
    void bind(BindableButton b, Action a) {
        maps->write([&](ac::HookMaps& m) { m.buttons[b] = a; });
    }
    // Replaces the owner's whole gesture map. Even an empty map makes the button an owner, and its
    // clicks and swipes then use the default action.
    void own_gestures(BindableButton owner, ac::GestureMap gestures) {
        maps->write([&](ac::HookMaps& m) { m.gestures[owner] = std::move(gestures); });
    }

    // What was posted, one word per event: key codes of key-downs, "click<b>" per mouse
    // down, Dock names.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& p : input.posted()) {
            using velmora::platform::EventKind;
            using velmora::platform::Posted;
            // Posts that match no branch, such as key-ups and mouse-ups, are left out, so one
            // click or key press gives one word.
            if (p.kind == Posted::Kind::DockNotification) {
                out.push_back(p.name);
            } else if (p.event.kind == EventKind::Keyboard && p.event.key_down) {
                out.push_back("key" + std::to_string(p.event.key_code));
            } else if (p.event.kind == EventKind::Mouse &&
                       (p.event.type == 1 || p.event.type == 3 || p.event.type == 25)) {
                // A button number of 0 in field 3 can't be told from a field that was never set,
                // so mouse_button is used then.
                out.push_back("click" + std::to_string(p.event.field(3) ? p.event.field(3)
                                                                        : p.event.mouse_button));
            }
        }
        return out;
    }
};

}  // namespace hook_test
