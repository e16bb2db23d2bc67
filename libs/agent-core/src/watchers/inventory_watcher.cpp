/*
 * Scans for devices again and again and sends the results to a queue, along with notes about
 * system wakes and about scanning that does not work. Each pass checks the wall clock for a gap,
 * scans, reports, then waits for the period or an earlier hotplug event. Without a hotplug stream,
 * or once it has ended, the same loop goes on by period alone. It ends when a send it checks finds
 * the receiver gone. Scanning, clock and sleep go through hooks, which get real defaults only
 * where the caller left them empty.
 */
#include "velmora/agent_core/watchers/inventory_watcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "own_runtime.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/text.hpp"

namespace velmora::agent_core {

namespace {

using namespace asio::experimental::awaitable_operators;
using Hotplug = base::QueueReceiver<platform::HotplugEvent>;

constexpr std::string_view kTarget = "velmora_agent_core::watchers::inventory";

// Must run before the loop uses the hooks, since they are called without a check.
void fill_defaults(InventoryWatcherHooks& hooks) {
    if (!hooks.make_state) hooks.make_state = [] { return std::make_unique<hid::ScanState>(); };
    if (!hooks.scan) hooks.scan = [](hid::ScanState& state) { return hid::scan_inventory(state); };
    if (!hooks.watch_hotplug) hooks.watch_hotplug = [] { return hid::watch_hotplug(); };
    // A wall clock moves on while the system sleeps, where a steady clock may stand still; the
    // wake check in the loop relies on that.
    if (!hooks.wall_clock) hooks.wall_clock = [] { return std::chrono::system_clock::now(); };
    if (!hooks.sleep)
        hooks.sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, d);
            co_await timer.async_wait(asio::use_awaitable);
        };
}

enum class Wait { Period, Event, StreamEnded };

// Waits for the period or the stream's next event; after an event, gathers what else comes
// within the settle time, so a burst of events costs one early scan. An event that arrives
// just as the period runs out may go unseen: the scan it asks for runs anyway.
asio::awaitable<Wait> wait_for_next_scan(Hotplug& hotplug, const InventoryWatcherOptions& options) {
    auto period = options.hooks.sleep(options.period);
    auto next = hotplug.receive();
    // The first of the two to finish cancels the other; index 0 is the sleep, index 1 the received
    // event.
    auto woke = co_await (std::move(period) || std::move(next));
    if (woke.index() == 0) co_return Wait::Period;
    const auto& event = std::get<1>(woke);
    if (!event) co_return Wait::StreamEnded;
    VLOG_DEBUG(kTarget, "hotplug event — enumerating early",
               log::field("event", hid::hotplug_event_name(*event)));
    co_await options.hooks.sleep(options.hotplug_settle);
    // Empties the queue without waiting. Events from the settle time are dropped unread, as one
    // scan answers them all, and a stream found closed is reported at once.
    for (;;) {
        auto more = hotplug.try_receive();
        if (more) continue;
        if (more.error() == base::RecvError::Closed) co_return Wait::StreamEnded;
        co_return Wait::Event;
    }
}

}  // namespace

asio::awaitable<void> inventory_watch_loop(base::QueueSender<InventoryReport> sender,
                                           InventoryWatcherOptions options) {
    fill_defaults(options.hooks);
    auto& hooks = options.hooks;
    // One state serves all scans of this loop, so it has to live as long as the loop does.
    auto state = hooks.make_state();
    auto last_wall = hooks.wall_clock();

    std::optional<Hotplug> hotplug;
    if (auto watch = co_await hooks.watch_hotplug(); watch) {
        hotplug = std::move(*watch);
    } else {
        VLOG_WARN(kTarget, "hotplug watch unavailable — polling only",
                  log::field("error", watch.error().debug()));
    }

    std::uint8_t failed_scans = 0;  // over the watcher's life, saturating
    const auto gap = wake_gap(options.period);
    for (;;) {
        const auto now = hooks.wall_clock();
        // A clock that was set back is not taken for a wake: the first test rules out a negative
        // difference.
        if (now >= last_wall && now - last_wall > gap) {
            VLOG_INFO(kTarget, "wall-clock gap — assuming a system wake",
                      log::field("elapsed", base::duration_text(now - last_wall)));
            // Sent before the scan, so the receiver hears of the wake ahead of the snapshot taken
            // after it.
            if (!sender.send(InventoryReport{InventoryReport::Wake{}})) co_return;
        }

        auto scanned = co_await hooks.scan(*state);
        bool delivered = true;
        if (scanned) {
            delivered = sender.send(
                InventoryReport{InventoryReport::Snapshot{std::move(scanned->entries)}});
        } else {
            VLOG_WARN(kTarget, "enumerate failed during watch tick — keeping last snapshot",
                      log::field("error", scanned.error().debug()));
            if (failed_scans < 255) ++failed_scans;
            // Successful scans do not reset the count, so failures in passes 2, 5 and 9 send
            // Unavailable in pass 9. The exact comparison keeps the fourth and later failures from
            // sending it again.
            if (failed_scans == 3)
                delivered = sender.send(InventoryReport{InventoryReport::Unavailable{}});
        }
        if (!delivered) {
            VLOG_DEBUG(kTarget, "inventory watcher receiver dropped — exiting");
            co_return;
        }

        // After an event or the stream's end, the next scan follows without waiting out the rest
        // of the period.
        if (!hotplug) {
            co_await hooks.sleep(options.period);
        } else if (co_await wait_for_next_scan(*hotplug, options) == Wait::StreamEnded) {
            hotplug.reset();
            VLOG_WARN(kTarget, "hotplug stream ended — falling back to pure polling");
        }
        // This time was read at the top of the pass, so the next comparison spans the whole pass,
        // scan and wait included.
        last_wall = now;
    }
}

void inventory_watcher(base::QueueSender<InventoryReport> sender, InventoryWatcherOptions options) {
    detail::run_on_own_runtime(inventory_watch_loop(std::move(sender), std::move(options)), kTarget,
                               "inventory watcher: async runtime failed to initialise — exiting",
                               "inventory watcher failed");
}

void spawn_inventory_watcher(base::QueueSender<InventoryReport> sender,
                             InventoryWatcherOptions options, const ThreadSpawner& spawner) {
    // The closure gets a copy of the sender, so if no thread starts, the one kept here can still
    // report Unavailable.
    auto started = spawn_detached(spawner, "velmora-inventory-watcher",
                                  [sender, options = std::move(options)]() mutable {
                                      inventory_watcher(std::move(sender), std::move(options));
                                  });
    if (!started) {
        VLOG_WARN(kTarget, "could not spawn inventory watcher — device scanning unavailable",
                  log::field("error", started.error()));
        sender.send(InventoryReport{InventoryReport::Unavailable{}});
    }
}

}  // namespace velmora::agent_core
