// The primitives' failure handling: nothing half-posted, the system's texts logged.

#include <gtest/gtest.h>

#include "support.hpp"
#include "velmora/base/log.hpp"

namespace {

using namespace inject_test;
using velmora::log::CaptureSink;
using velmora::platform::RecordingSyntheticInput;
using velmora::platform::SystemEventFailure;
namespace inject = velmora::inject;

constexpr std::string_view kMac = "velmora_inject::inject::macos";
constexpr std::string_view kDock = "velmora_inject::inject::macos::dock";
constexpr std::string_view kHotKey = "velmora_inject::inject::macos::symbolic_hotkey";

// Refuses events of one type (a key's up or down by its key_down flag).
RecordingSyntheticInput::Knobs refusing(std::int32_t event_type) {
    // Starts from the ordinary desktop setup, so the refused event type is the only difference.
    auto knobs = desktop_knobs();
    // Captures the type by value, because the predicate outlives this function's parameter.
    knobs.refuse_event = [event_type](const EventRecord& r) { return r.type == event_type; };
    return knobs;
}

// One failing half of one primitive. The run member is a plain function pointer, so its lambdas
// cannot capture and get the injector as an argument.
struct HalfCase {
    const char* name;
    std::int32_t refused;
    void (*run)(inject::Injector&);
    const char* message;
    std::string_view target;
    const char* phase;  // nullptr: no phase field
};

TEST(Primitives, NothingIsPostedWhenEitherHalfCannotBeMadeDecisionNoStuckButtons) {
    // The cases come in pairs, refusing first the down half and then the up half. The up cases
    // matter most: the down event already exists by then and must still not be posted. The refused
    // type has to match the button, so click(2) is paired with the "other" mouse type.
    const HalfCase cases[] = {
        {"click down", type::kLeftMouseDown, [](inject::Injector& i) { i.click(0); },
         "CGEvent::new_mouse_event failed", kMac, "down"},
        {"click up", type::kOtherMouseUp, [](inject::Injector& i) { i.click(2); },
         "CGEvent::new_mouse_event failed", kMac, "up"},
        {"extra down", type::kOtherMouseDown, [](inject::Injector& i) { i.extra_button(3); },
         "CGEvent::new_mouse_event failed for extra button", kMac, "down"},
        {"extra up", type::kOtherMouseUp, [](inject::Injector& i) { i.extra_button(4); },
         "CGEvent::new_mouse_event failed for extra button", kMac, "up"},
        {"chord down", type::kKeyDown,
         [](inject::Injector& i) {
             i.key_chord({8, kFlag});
         },
         "CGEvent::new_keyboard_event(down) failed", kMac, nullptr},
        {"chord up", type::kKeyUp,
         [](inject::Injector& i) {
             i.key_chord({8, kFlag});
         },
         "CGEvent::new_keyboard_event(up) failed", kMac, nullptr},
        {"hot-key chord down", type::kKeyDown,
         [](inject::Injector& i) { i.post_hotkey_chord(123, 0); },
         "CGEvent::new_keyboard_event(down) failed", kHotKey, nullptr},
        {"hot-key chord up", type::kKeyUp, [](inject::Injector& i) { i.post_hotkey_chord(123, 0); },
         "CGEvent::new_keyboard_event(up) failed", kHotKey, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSink logs;
        // The refusal is set per case, so the other half of the pair can still be made.
        RecordingSyntheticInput input(refusing(c.refused));
        inject::Injector injector(input);
        c.run(injector);
        EXPECT_TRUE(input.posted().empty());
        auto warned = logs.find(c.message, c.target);
        // Exactly one warning: the other half either succeeds or, for a chord whose down failed,
        // is never tried.
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, velmora::log::Level::Warn);
        // The keyboard messages name the half in their text and carry no phase field, so there is
        // nothing to compare.
        if (c.phase) {
            EXPECT_EQ(warned[0].get("phase"), c.phase);
        }
    }
}

TEST(Primitives, MediaKeyPostsNothingWhenItsUpEventFails) {
    // Runs both ways in which creating a media event can fail, since media_key picks its message
    // by the error value.
    for (auto failure : {SystemEventFailure::NoEvent, SystemEventFailure::NoStreamEvent}) {
        CaptureSink logs;
        auto knobs = desktop_knobs();
        knobs.system_event_failure = failure;
        // Equals 0x100B00, the data1 of key 16 going up. The down event has 0x100A00, so it is
        // made normally and the failure strikes only the second half.
        knobs.system_event_failure_data1 = std::int64_t{16} << 16 | 0x0B00;
        RecordingSyntheticInput input(knobs);
        inject::Injector injector(input);
        injector.media_key(16);
        EXPECT_TRUE(input.posted().empty());
        // The expected text follows the same mapping as in media_key: NoEvent blames the event
        // itself, the other value its conversion.
        auto warned =
            logs.find(failure == SystemEventFailure::NoEvent ? "NSEvent::otherEventWithType failed"
                                                             : "NSEvent::CGEvent failed",
                      kMac);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].get("nx_key"), "16");
        EXPECT_EQ(warned[0].get("phase"), "up");
    }
}

// Covers the primitives that need an event source. media_key is absent because it makes its events
// without one.
TEST(Primitives, NoSourceMeansNothingPosted) {
    struct Case {
        void (*run)(inject::Injector&);
        const char* message;
        std::string_view target;
    };
    const Case cases[] = {
        {[](inject::Injector& i) { i.click(1); }, "CGEventSource::new failed for click", kMac},
        {[](inject::Injector& i) { i.extra_button(3); },
         "CGEventSource::new failed for extra mouse button", kMac},
        {[](inject::Injector& i) {
             i.key_chord({1, 0});
         },
         "CGEventSource::new failed", kMac},
        {[](inject::Injector& i) { i.scroll(3, 0); }, "CGEventSource::new failed for scroll", kMac},
        {[](inject::Injector& i) { i.thumbwheel_scroll(1); },
         "CGEventSource::new failed for thumbwheel scroll", kMac},
        {[](inject::Injector& i) { i.post_hotkey_chord(1, 0); },
         "CGEventSource::new failed for symbolic hotkey", kHotKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CaptureSink logs;
        auto knobs = desktop_knobs();
        // Refuses the source itself, so the primitives must stop before they try to make an event.
        knobs.refuse_source = true;
        RecordingSyntheticInput input(knobs);
        inject::Injector injector(input);
        c.run(injector);
        EXPECT_TRUE(input.posted().empty());
        // The texts differ per primitive, so this also proves that the right one reported the
        // failure.
        EXPECT_EQ(logs.find(c.message, c.target).size(), 1u);
    }
}

TEST(Primitives, ScrollEventThatCannotBeMadeIsLogged) {
    CaptureSink logs;
    // scroll and thumbwheel_scroll produce the same event type, so one refusal stops both.
    RecordingSyntheticInput input(refusing(type::kScrollWheel));
    inject::Injector injector(input);
    injector.scroll(0, 3);
    injector.thumbwheel_scroll(-1);
    EXPECT_TRUE(input.posted().empty());
    // This text is the beginning of the thumbwheel message. A count of 1 therefore also relies on
    // find matching whole messages.
    EXPECT_EQ(logs.find("CGEvent::new_scroll_event failed", kMac).size(), 1u);
    EXPECT_EQ(logs.find("CGEvent::new_scroll_event failed for thumbwheel", kMac).size(), 1u);
}

TEST(Primitives, ClicksGoToTheOriginWhenThePointerCannotBeRead) {
    auto knobs = desktop_knobs();
    // Refuses the probe event that pointer_location reads, while mouse events can still be made.
    // The fallback is a default Point.
    knobs.refuse_plain_event = true;
    RecordingSyntheticInput input(knobs);
    inject::Injector injector(input);
    injector.click(0);
    injector.extra_button(3);
    auto posted = input.posted();
    // Two calls with a down and an up each. Losing the pointer position does not cancel the click.
    ASSERT_EQ(posted.size(), 4u);
    for (const auto& p : posted) EXPECT_EQ(p.event.location, (velmora::platform::Point{0, 0}));
}

TEST(Primitives, ExtraButtonNumbersAreWrittenUnchanged) {
    RecordingSyntheticInput input(desktop_knobs());
    inject::Injector injector(input);
    injector.extra_button(7);
    injector.extra_button(-1);
    // Does not fit in 32 bits, so a narrowing anywhere on the way would turn it into 0 and fail
    // the comparison.
    injector.extra_button(std::int64_t{1} << 40);
    auto expected = extra(7);
    // Appends the pairs in call order, because the comparison below is order-sensitive.
    for (auto more : {extra(-1), extra(std::int64_t{1} << 40)})
        expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(input.posted(), expected);
}

// Only the mouse and scroll paths call mark. The three calls here cover the paths that do not: key
// chord, media key and hot-key chord.
TEST(Primitives, KeyboardAndMediaEventsCarryNoMarker) {
    RecordingSyntheticInput input(desktop_knobs());
    inject::Injector injector(input);
    injector.key_chord({8, kFlag});
    injector.media_key(0);
    injector.trigger_symbolic_hotkey(81);
    for (const auto& p : input.posted()) EXPECT_FALSE(p.event.fields.contains(42));
}

TEST(Primitives, AnEnabledHotKeyIsPostedWithoutTogglingIt) {
    RecordingSyntheticInput input(desktop_knobs());
    inject::Injector injector(input);
    injector.trigger_symbolic_hotkey(81);
    // Enable and disable calls are recorded in the same list as events, so equality with the bare
    // chord proves that neither was made.
    EXPECT_EQ(input.posted(), chord(124, 0x840000, TapLocation::Session));
}

TEST(Primitives, ADisabledHotKeyIsEnabledPostedAndDisabledAgain) {
    auto knobs = desktop_knobs();
    // The only change from the previous test, so the extra entries come from the disabled state
    // alone.
    knobs.hotkeys[81].enabled = false;
    RecordingSyntheticInput input(knobs);
    inject::Injector injector(input);
    injector.trigger_symbolic_hotkey(81);
    // The expected order is enable, key down, key up, disable. Posting before the enable or after
    // the disable would fail here.
    std::vector<Posted> expected{hotkey_enabled(81, true)};
    for (auto p : chord(124, 0x840000, TapLocation::Session)) expected.push_back(p);
    expected.push_back(hotkey_enabled(81, false));
    EXPECT_EQ(input.posted(), expected);
}

TEST(Primitives, AHotKeyThatCannotBeEnabledIsPostedAnyway) {
    CaptureSink logs;
    auto knobs = desktop_knobs();
    knobs.hotkeys[79].enabled = false;
    // The setter answers 1001 for this hot key, on the enable and on the later disable.
    knobs.hotkeys[79].set_status = 1001;
    RecordingSyntheticInput input(knobs);
    inject::Injector injector(input);
    injector.trigger_symbolic_hotkey(79);
    auto posted = input.posted();
    // Two setter calls plus two key events: the recording layer lists a setter call even when it
    // fails. The key down is therefore at position 1.
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[1], key(123, true, 0x840100, TapLocation::Session));
    auto on = logs.find("CGSSetSymbolicHotKeyEnabled(true) failed", kHotKey);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].get("hotkey"), "79");
    EXPECT_EQ(on[0].get("err"), "1001");
    // The disable is attempted although the enable failed, and it logs its own warning.
    EXPECT_EQ(logs.find("CGSSetSymbolicHotKeyEnabled(false) failed", kHotKey).size(), 1u);
}

TEST(Primitives, AHotKeyWithoutValueIsNotPosted) {
    CaptureSink logs;
    RecordingSyntheticInput input(desktop_knobs());
    inject::Injector injector(input);
    injector.trigger_symbolic_hotkey(12345);  // the recording layer answers -1
    // An empty list also shows that the enabled state was left alone, since setter calls would be
    // recorded here.
    EXPECT_TRUE(input.posted().empty());
    auto failed = logs.find("CGSGetSymbolicHotKeyValue failed", kHotKey);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].get("err"), "-1");
}

TEST(Primitives, WithoutTheLibraryEveryCallSaysUnavailableAndItIsOpenedOnce) {
    CaptureSink logs;
    auto knobs = desktop_knobs();
    knobs.library_available = false;
    RecordingSyntheticInput input(knobs);
    inject::Injector injector(input);
    // Six calls on one injector, alternating between the two users of the library, so the open is
    // shared between them as well as across rounds.
    for (int i = 0; i < 3; ++i) {
        injector.dock_notification("com.apple.expose.awake");
        injector.trigger_symbolic_hotkey(79);
    }
    EXPECT_TRUE(input.posted().empty());
    // A failed open is remembered and not tried again, while the warning is repeated on every
    // call.
    EXPECT_EQ(input.library_opens(), 1);
    auto dock = logs.find("CoreDockSendNotification unavailable", kDock);
    ASSERT_EQ(dock.size(), 3u);
    EXPECT_EQ(dock[0].get("notification"), "com.apple.expose.awake");
    EXPECT_EQ(logs.find("CGS symbolic hotkey API unavailable", kHotKey).size(), 3u);
}

TEST(Primitives, AMissingFunctionIsUnavailable) {
    CaptureSink logs;
    auto knobs = desktop_knobs();
    // One missing function out of the three is enough to refuse the hot key. The value getter and
    // the setter are still there, and neither may be used.
    knobs.missing_symbols = {"CGSIsSymbolicHotKeyEnabled", "CoreDockSendNotification"};
    RecordingSyntheticInput input(knobs);
    inject::Injector injector(input);
    injector.dock_notification("com.apple.launchpad.toggle");
    injector.trigger_symbolic_hotkey(81);
    // The check comes before any call into the library, so no half-finished sequence is recorded.
    EXPECT_TRUE(input.posted().empty());
    EXPECT_EQ(logs.find("CoreDockSendNotification unavailable", kDock).size(), 1u);
    auto hotkey = logs.find("CGS symbolic hotkey API unavailable", kHotKey);
    ASSERT_EQ(hotkey.size(), 1u);
    EXPECT_EQ(hotkey[0].get("hotkey"), "81");
}

TEST(Primitives, ADockFailureStatusIsLogged) {
    CaptureSink logs;
    auto knobs = desktop_knobs();
    knobs.dock_status = -25204;
    RecordingSyntheticInput input(knobs);
    inject::Injector injector(input);
    injector.dock_notification("com.apple.showdesktop.awake");
    // The notification is recorded although the status is an error: the request did reach the
    // layer. The status is only logged, and nothing is sent a second time.
    EXPECT_EQ(input.posted(), dock("com.apple.showdesktop.awake"));
    auto failed = logs.find("CoreDockSendNotification failed", kDock);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].get("err"), "-25204");
}

}  // namespace
