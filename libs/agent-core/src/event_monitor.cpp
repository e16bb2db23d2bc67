/*
 * Keeps a bounded queue of recent input events for a reader that polls, and records only while
 * someone is polling. poll_event_monitor switches recording on and drains the queue; the periodic
 * tick switches it off again once a full period passes without a poll. The enabled flag is checked
 * before the lock is taken, so recording costs little when nobody reads.
 */
#include "velmora/agent_core/event_monitor.hpp"

#include <asio/this_coro.hpp>

#include "velmora/base/interval.hpp"
#include "velmora/core/bindings.hpp"
#include "velmora/core/labels.hpp"

namespace velmora::agent_core {

void record_monitor_event(EventMonitor& monitor, MonitorEvent event) {
    if (!monitor.enabled()) return;
    std::lock_guard lock(monitor.mutex_);
    // At capacity the oldest event makes room, so a slow reader loses old events, not new ones.
    if (monitor.queue_.size() >= kEventMonitorCapacity) monitor.queue_.pop_front();
    monitor.queue_.push_back(std::move(event));
}

void record_monitor_button(EventMonitor& monitor, std::uint8_t os_button, bool pressed) {
    if (!monitor.enabled() || os_button > 4) return;
    auto button = core::button_from_index(os_button);
    if (!button) return;
    record_monitor_event(monitor, MonitorButton{std::string(core::button_label(*button)), pressed});
}

void record_monitor_scroll(EventMonitor& monitor, float dx, float dy) {
    if (!monitor.enabled()) return;
    record_monitor_event(monitor, MonitorScroll{dx, dy});
}

void record_monitor_tap_disabled(EventMonitor& monitor) {
    if (!monitor.enabled()) return;
    record_monitor_event(monitor, MonitorTapDisabled{});
}

std::vector<MonitorEvent> poll_event_monitor(EventMonitor& monitor) {
    monitor.polled_.store(true, std::memory_order_relaxed);
    monitor.enabled_.store(true, std::memory_order_relaxed);
    std::deque<MonitorEvent> taken;
    {
        std::lock_guard lock(monitor.mutex_);
        // Swapping keeps the lock short: the events are moved into the result after recorders can
        // run again.
        taken.swap(monitor.queue_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void event_monitor_tick(EventMonitor& monitor) {
    if (!monitor.enabled_.load(std::memory_order_relaxed)) return;
    // The exchange uses up the poll mark, so one poll covers one tick and the next tick without a
    // poll stops recording.
    if (monitor.polled_.exchange(false, std::memory_order_relaxed)) return;
    monitor.enabled_.store(false, std::memory_order_relaxed);
    // Declared before the lock so that it is destroyed after it, which frees the old events
    // outside the mutex.
    std::deque<MonitorEvent> dropped;
    std::lock_guard lock(monitor.mutex_);
    dropped.swap(monitor.queue_);
}

asio::awaitable<void> tick_event_monitor(EventMonitorHandle monitor,
                                         std::chrono::steady_clock::duration period) {
    base::IntervalTimer interval(co_await asio::this_coro::executor, period);
    co_await interval.tick();  // the interval's first tick is immediate; ours is one period on
    for (;;) {
        co_await interval.tick();
        event_monitor_tick(*monitor);
    }
}

}  // namespace velmora::agent_core
