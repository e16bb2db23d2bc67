/*
 * Exercises a monitor that buffers recent input events only while somebody keeps polling it. A
 * poll hands over what is held, empties the buffer and keeps recording on; a tick that finds no
 * poll since the tick before it turns recording off and drops the buffer. The order of poll,
 * record and tick is therefore what the tests vary, and those that expect events poll once before
 * recording.
 */
#include "velmora/agent_core/event_monitor.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

namespace velmora::agent_core {
namespace {

TEST(EventMonitor, RecordsNothingUntilPolled) {
    EventMonitor monitor;
    record_monitor_button(monitor, 0, true);
    record_monitor_scroll(monitor, 1, 2);
    EXPECT_TRUE(poll_event_monitor(monitor).empty());  // the first poll starts recording
    // Recording is on by now, and the two events from before the first poll are still not
    // delivered late.
    EXPECT_TRUE(poll_event_monitor(monitor).empty());
}

TEST(EventMonitor, RecordsButtonsScrollsAndTapDisabledButNoOtherButtons) {
    EventMonitor monitor;
    poll_event_monitor(monitor);
    record_monitor_button(monitor, 2, true);
    // Dropped without leaving a gap: the events around it come out in the order they were
    // recorded.
    record_monitor_button(monitor, 5, true);  // not an OS mouse button we label
    record_monitor_scroll(monitor, -1.5f, 3.25f);
    record_monitor_button(monitor, 2, false);
    record_monitor_tap_disabled(monitor);
    EXPECT_EQ(
        poll_event_monitor(monitor),
        (std::vector<MonitorEvent>{MonitorButton{"Middle Click", true}, MonitorScroll{-1.5f, 3.25f},
                                   MonitorButton{"Middle Click", false}, MonitorTapDisabled{}}));
    // The poll above took the events out, so none is delivered twice.
    EXPECT_TRUE(poll_event_monitor(monitor).empty());
}

TEST(EventMonitor, KeepsTheLast256OldestFirst) {
    EventMonitor monitor;
    poll_event_monitor(monitor);
    for (int i = 0; i < 300; ++i) record_monitor_scroll(monitor, static_cast<float>(i), 0);
    auto events = poll_event_monitor(monitor);
    ASSERT_EQ(events.size(), 256u);
    // Of 300 events numbered from 0 the oldest 300 - 256 = 44 are pushed out, so the first one
    // left carries 44.
    EXPECT_EQ(std::get<MonitorScroll>(events.front()).dx, 44.0f);
    EXPECT_EQ(std::get<MonitorScroll>(events.back()).dx, 299.0f);
}

TEST(EventMonitor, TurnsOffOnTheSecondTickWithoutAPoll) {
    EventMonitor monitor;
    poll_event_monitor(monitor);
    record_monitor_button(monitor, 0, true);
    event_monitor_tick(monitor);  // a poll happened: it stays on
    EXPECT_TRUE(monitor.enabled());
    record_monitor_button(monitor, 1, true);
    event_monitor_tick(monitor);  // none since: off, and what it held is gone
    EXPECT_FALSE(monitor.enabled());
    // Recorded while the monitor is off, so it is lost. The poll that follows returns nothing but
    // turns recording on again.
    record_monitor_button(monitor, 1, false);
    EXPECT_TRUE(poll_event_monitor(monitor).empty());
    EXPECT_TRUE(monitor.enabled());

    // Polling between every pair of ticks keeps it on indefinitely.
    for (int i = 0; i < 5; ++i) {
        record_monitor_button(monitor, 3, true);
        EXPECT_EQ(poll_event_monitor(monitor).size(), 1u);
        event_monitor_tick(monitor);
        EXPECT_TRUE(monitor.enabled());
    }
    // Polls rarer than two ticks always come back empty.
    for (int i = 0; i < 3; ++i) {
        // Two ticks are needed to be sure it is off: the first may only use up the poll made in
        // the round before.
        event_monitor_tick(monitor);
        event_monitor_tick(monitor);
        record_monitor_button(monitor, 3, true);
        EXPECT_TRUE(poll_event_monitor(monitor).empty());
    }
}

TEST(EventMonitor, TickerSwitchesOffAfterPollsStop) {
    auto monitor = std::make_shared<EventMonitor>();
    asio::io_context io;
    asio::co_spawn(io, tick_event_monitor(monitor, std::chrono::milliseconds(20)), asio::detached);
    // The ticker does not run until the io_context does, so this poll and the event below come
    // before its first tick and the loop starts with the monitor on.
    poll_event_monitor(*monitor);
    record_monitor_tap_disabled(*monitor);
    // Runs the ticker until it has turned the monitor off.
    while (monitor->enabled()) io.run_one();
    EXPECT_TRUE(poll_event_monitor(*monitor).empty());
    io.stop();
}

TEST(EventMonitor, RecordsFromAnotherThreadWhilePolled) {
    EventMonitor monitor;
    poll_event_monitor(monitor);
    std::atomic<bool> done{false};
    std::thread hook([&] {
        for (int i = 0; i < 1000; ++i) record_monitor_button(monitor, 4, i % 2 == 0);
        done = true;
    });
    std::size_t seen = 0;
    while (!done) seen += poll_event_monitor(monitor).size();
    hook.join();
    // Collects what was recorded after the last poll of the loop; the join guarantees that no more
    // will follow.
    seen += poll_event_monitor(monitor).size();
    // If the buffer ever overflowed it was full at that moment, so at least 256 events are seen;
    // if it never did, all 1000 are. The upper bound shows that no event is handed out twice.
    EXPECT_GE(seen, 256u);
    EXPECT_LE(seen, 1000u);
}

}  // namespace
}  // namespace velmora::agent_core
