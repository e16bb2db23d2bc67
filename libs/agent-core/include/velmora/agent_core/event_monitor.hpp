#pragma once
// The event monitor: the mouse events the agent's event tap sees, kept (at most 256, oldest
// dropped) only while an RPC client keeps polling; a ticker switches it off when polls stop.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace velmora::agent_core {

struct MonitorButton {
    std::string button;  // the button's label: "Left Click", ..., "Forward"
    bool pressed = false;
    bool operator==(const MonitorButton&) const = default;
};
struct MonitorScroll {
    float dx = 0;
    float dy = 0;
    bool operator==(const MonitorScroll&) const = default;
};
struct MonitorTapDisabled {
    bool operator==(const MonitorTapDisabled&) const = default;
};

// The variant index is the event's index on the wire.
using MonitorEvent = std::variant<MonitorButton, MonitorScroll, MonitorTapDisabled>;

inline constexpr std::size_t kEventMonitorCapacity = 256;
inline constexpr std::chrono::seconds kEventMonitorTick{3};

class EventMonitor {
  public:
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  private:
    friend void record_monitor_event(EventMonitor&, MonitorEvent);
    friend std::vector<MonitorEvent> poll_event_monitor(EventMonitor&);
    friend void event_monitor_tick(EventMonitor&);

    std::mutex mutex_;
    std::deque<MonitorEvent> queue_;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> polled_{false};
};

using EventMonitorHandle = std::shared_ptr<EventMonitor>;

// Appends the event while the monitor is on (dropping the oldest at capacity); else nothing.
void record_monitor_event(EventMonitor& monitor, MonitorEvent event);
// The hook's events, built only while the monitor is on. An OS button number outside 0..4
// has no label and is not recorded.
void record_monitor_button(EventMonitor& monitor, std::uint8_t os_button, bool pressed);
void record_monitor_scroll(EventMonitor& monitor, float dx, float dy);
void record_monitor_tap_disabled(EventMonitor& monitor);

// Turns the monitor on and takes every event recorded since the previous poll, oldest first.
std::vector<MonitorEvent> poll_event_monitor(EventMonitor& monitor);

// One tick: a monitor that is on and saw no poll since the previous tick goes off and drops
// what it holds; one that saw a poll only forgets it.
void event_monitor_tick(EventMonitor& monitor);

// Ticks every `period`, the first one `period` after the start; never completes (cancellable).
// On a multi-threaded runtime, spawn it on a strand.
asio::awaitable<void> tick_event_monitor(
    EventMonitorHandle monitor, std::chrono::steady_clock::duration period = kEventMonitorTick);

}  // namespace velmora::agent_core
