// The hook thread over a scripted tap: installing, the ready handshake, slices, re-enabling,
// trust withdrawn, the run loop ending, and stopping.

#include <gtest/gtest.h>

#include <atomic>

#include "runtime_support.hpp"
#include "velmora/base/log.hpp"
#include "velmora/platform/scripted_event_tap.hpp"

namespace {

using namespace hook_test;
using namespace std::chrono_literals;
using velmora::hook::HookEnd;
using velmora::platform::ScriptedEventTapService;
using velmora::platform::TapInput;
using velmora::platform::TapVerdict;
namespace type = velmora::platform::event_type;
constexpr std::string_view kRuntimeLog = "velmora_agent_core::hook_runtime";
// The hook thread logs under this target and the code that starts it under kRuntimeLog. A failed
// start can leave a line in each, so the tests look them up separately.
constexpr std::string_view kTapLog = "velmora_hook::macos";
constexpr auto kWait = 10s;  // for events that do come; never reached when all is well

// The handle is declared last and so destroyed first: its thread is stopped before the scripted
// taps, the maps and the injector that it uses go away.
struct Hook {
    ScriptedEventTapService taps;
    std::shared_ptr<std::atomic<bool>> trust = std::make_shared<std::atomic<bool>>(true);
    Runtime r;  // for its maps and recording layer
    std::optional<velmora::hook::HookHandle> handle;

    velmora::hook::HookRuntimeOptions options(std::chrono::milliseconds slice = 20ms) {
        velmora::hook::HookRuntimeOptions o;
        o.tap.service = &taps;
        // The lambda keeps its own share of the flag, so it stays valid however long the options
        // are held. The flag is atomic because a test changes it while the hook thread reads it.
        o.tap.trusted = [trust = trust] { return trust->load(); };
        // The slice is how long the run loop runs before the thread looks again at trust and at a
        // disabled tap. At 20 ms those tests finish quickly; an hour rules the periodic check out.
        o.tap.slice = slice;
        o.injector = &r.injector;
        return o;
    }
    bool start(std::chrono::milliseconds slice = 20ms) {
        handle =
            velmora::hook::start_hook_runtime(r.maps, r.dpi, nullptr, r.monitor, options(slice));
        return handle.has_value();
    }
    // Left and right buttons have event types of their own. For the "other button" types the
    // button number must be given in field 3.
    TapVerdict feed(std::int32_t t, std::map<std::uint32_t, double> fields = {}) {
        return taps.feed(TapInput{t, std::move(fields), std::nullopt}).verdict;
    }
};

TEST(HookThread, NotTrustedInstallsNothing) {
    velmora::log::CaptureSink logs;
    Hook h;
    // Trust is already missing at the first check, so no tap is made and the user gets the hint
    // about the system setting.
    h.trust->store(false);
    EXPECT_FALSE(h.start());
    EXPECT_FALSE(h.taps.installed());
    EXPECT_EQ(logs.find("Accessibility not granted — events will not be captured. Open System "
                        "Settings → Privacy & Security → Accessibility.",
                        kRuntimeLog)
                  .size(),
              1u);
}

TEST(HookThread, TrustLostBetweenTheTwoChecksIsAccessibilityDenied) {
    velmora::log::CaptureSink logs;
    Hook h;
    auto o = h.options();
    auto calls = std::make_shared<int>(0);
    // True on the first call and false from the second on, which lets the start pass its first
    // check and fail the next one. The counter is shared, so copies of the function keep one
    // count.
    o.tap.trusted = [calls] { return ++*calls == 1; };
    EXPECT_FALSE(velmora::hook::start_hook_runtime(h.r.maps, h.r.dpi, nullptr, h.r.monitor, o));
    auto warned =
        logs.find("could not install OS mouse hook — events will not be captured", kRuntimeLog);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].get("error"),
              "macOS Accessibility permission is required to capture mouse events; grant it in "
              "System Settings → Privacy & Security → Accessibility");
}

TEST(HookThread, ATapThatCannotBeMadeEndsTheThreadBeforeItIsReady) {
    using velmora::platform::TapCreateError;
    // The precise cause is logged only by the hook thread. The starting side sees a thread that
    // ended before it reported ready, so its message is the same for both errors.
    const std::pair<TapCreateError, const char*> cases[] = {
        {TapCreateError::TapUnavailable,
         "CGEventTapCreate returned null — Accessibility may have been revoked"},
        {TapCreateError::RunLoopSourceFailed, "CFRunLoopSourceCreate failed for event tap"},
    };
    for (const auto& [error, message] : cases) {
        velmora::log::CaptureSink logs;
        Hook h;
        h.taps.create_error = error;
        EXPECT_FALSE(h.start());
        EXPECT_EQ(logs.find(message, kTapLog).size(), 1u);
        auto warned =
            logs.find("could not install OS mouse hook — events will not be captured", kRuntimeLog);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].get("error"),
                  "CGEventTap setup failed: background thread exited before the run loop "
                  "started; CGEventTapCreate likely returned null");
    }
}

TEST(HookThread, InstalledHookMapsEventsAndPassesItsOwnMarkedEvents) {
    velmora::log::CaptureSink logs;
    Hook h;
    h.r.bind(BindableButton::RightClick, Action::of(ActionKind::MiddleClick));
    ASSERT_TRUE(h.start());
    EXPECT_EQ(logs.find("OS mouse hook installed", kRuntimeLog).size(), 1u);
    // One bit per event type: 0xFE is types 1 to 7 (left and right buttons, moves and drags),
    // 0x00400000 is type 22 (scroll), and 0x0E000000 is types 25 to 27 (other buttons and their
    // drags).
    EXPECT_EQ(h.taps.mask(), 0x0E4000FEu);
    ASSERT_TRUE(h.taps.wait_enabled(kWait));
    EXPECT_EQ(h.feed(type::kRightMouseDown), TapVerdict::Swallowed);
    EXPECT_EQ(h.feed(type::kRightMouseUp), TapVerdict::Swallowed);
    // The middle click it posted comes back through the tap with the marker.
    const auto posted = h.r.input.posted();
    ASSERT_EQ(posted.size(), 2u);
    for (const auto& p : posted)
        EXPECT_EQ(h.feed(p.event.type, {{3, 2}, {42, static_cast<double>(p.event.field(42))}}),
                  TapVerdict::Passed);
    // Button 6 lies above the bindable buttons and passes, and so does plain motion.
    EXPECT_EQ(h.feed(type::kOtherMouseDown, {{3, 6}}), TapVerdict::Passed);
    EXPECT_EQ(h.feed(type::kMouseMoved, {{4, 3}}), TapVerdict::Passed);
    EXPECT_EQ(h.r.input.posted().size(), 2u) << "the marked events ran no action";
}

TEST(HookThread, ADisabledTapIsEnabledAgainAfterTheSliceAndTheHoldIsCancelled) {
    Hook h;
    h.r.own_gestures(BindableButton::MiddleClick, {});
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.taps.wait_enabled(kWait));
    EXPECT_EQ(h.feed(type::kOtherMouseDown, {{3, 2}}), TapVerdict::Swallowed);
    h.taps.disable(/*by_timeout=*/true);
    // Returns once the hook thread has noticed the disabled tap and enabled it again, so the
    // events below reach a live tap.
    ASSERT_TRUE(h.taps.wait_enabled(kWait));
    // One call from the start and at least one after the disabling. The test sets only a lower
    // bound, as the exact number depends on timing.
    EXPECT_GE(h.taps.enable_calls(), 2);
    // The hold was cancelled: the release is a plain one that follows its swallowed press,
    // without the click; the next press and release are a click of the owner.
    EXPECT_EQ(h.feed(type::kOtherMouseUp, {{3, 2}}), TapVerdict::Swallowed);
    EXPECT_TRUE(h.r.actions().empty());
    EXPECT_EQ(h.feed(type::kOtherMouseDown, {{3, 2}}), TapVerdict::Swallowed);
    EXPECT_EQ(h.feed(type::kOtherMouseUp, {{3, 2}}), TapVerdict::Swallowed);
    EXPECT_EQ(h.r.actions(), (std::vector<std::string>{"click2"}));
}

TEST(HookThread, DroppingTheHandleStopsWithinTheRunningSlice) {
    Hook h;
    // With a slice of an hour, the periodic check cannot be what ends the thread during the test.
    ASSERT_TRUE(h.start(/*slice=*/std::chrono::hours(1)));
    ASSERT_TRUE(h.taps.wait_enabled(kWait));
    // Must be taken before the handle is reset. The notice then finds its channel closed with no
    // value in it, which is how a requested stop differs from the thread ending by itself.
    auto notice = h.handle->take_end_notice();
    h.handle.reset();  // would hang for the hour if the run loop were not stopped at once
    EXPECT_FALSE(h.taps.installed());
    EXPECT_EQ(notice.try_receive().error(), velmora::base::RecvError::Closed)
        << "a stop asked for needs no report";
}

TEST(HookThread, TrustWithdrawnEndsTheThreadAndItReportsItsEndDecisionHookDiedUnnoticed) {
    velmora::log::CaptureSink logs;
    Hook h;
    ASSERT_TRUE(h.start());
    auto notice = h.handle->take_end_notice();
    // The thread finds this out at its next check, at most about one 20 ms slice later, and gives
    // up the tap instead of keeping it enabled without permission.
    h.trust->store(false);
    EXPECT_EQ(notice.blocking_receive_for(kWait), HookEnd::TrustRevoked);
    EXPECT_TRUE(h.taps.wait_removed(kWait));
    EXPECT_EQ(logs.find("Accessibility revoked while the event tap was live — disabling the tap "
                        "to avoid wedging system input",
                        kTapLog)
                  .size(),
              1u);
    h.handle.reset();  // joins a thread that has already ended
}

TEST(HookThread, ARunLoopThatEndsByItselfIsReported) {
    Hook h;
    ASSERT_TRUE(h.start(/*slice=*/std::chrono::hours(1)));
    auto notice = h.handle->take_end_notice();
    // Neither trust nor the handle has changed, and the slice is far from over, so the reported
    // reason can come only from the run loop's own end.
    h.taps.end_run_loop();
    EXPECT_EQ(notice.blocking_receive_for(kWait), HookEnd::RunLoopFinished);
}

}  // namespace

namespace {

TEST(HookThread, OnLinuxInstallingFailsCleanly) {
    velmora::log::CaptureSink logs;
    // Takes the place of the scripted taps in the options. Creating a tap fails here in the same
    // way as TapUnavailable does, so the same two log lines are expected, one for each target.
    auto linux_taps = velmora::platform::make_linux_event_tap_service();
    Hook h;
    auto o = h.options();
    o.tap.service = linux_taps.get();
    EXPECT_FALSE(velmora::hook::start_hook_runtime(h.r.maps, h.r.dpi, nullptr, h.r.monitor, o));
    EXPECT_EQ(
        logs.find("CGEventTapCreate returned null — Accessibility may have been revoked", kTapLog)
            .size(),
        1u);
    EXPECT_EQ(
        logs.find("could not install OS mouse hook — events will not be captured", kRuntimeLog)
            .size(),
        1u);
}

}  // namespace
