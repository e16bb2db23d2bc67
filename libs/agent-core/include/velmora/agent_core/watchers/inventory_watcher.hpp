#pragma once
// The inventory watcher: scans the device inventory every period, and soon after a hot-plug
// event, and sends every successful scan to the core. A wall-clock jump ahead (the machine
// slept) is reported as a wake before the next scan; the third failed scan of the watcher's
// life reports enumeration unavailable.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "velmora/agent_core/watchers/thread_spawn.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/hid/inventory.hpp"
#include "velmora/hid/transport.hpp"

namespace velmora::agent_core {

struct InventoryReport {
    struct Snapshot {
        std::vector<hid::InventoryEntry> entries;  // one successful scan's
        bool operator==(const Snapshot&) const = default;
    };
    struct Unavailable {
        bool operator==(const Unavailable&) const = default;
    };
    struct Wake {
        bool operator==(const Wake&) const = default;
    };

    bool operator==(const InventoryReport&) const = default;

    std::variant<Snapshot, Unavailable, Wake> value;
};

// What the watcher calls out to; every empty member takes the device library's (or the
// system's) own. Tests script them.
struct InventoryWatcherHooks {
    std::function<std::unique_ptr<hid::ScanState>()> make_state;
    std::function<asio::awaitable<std::expected<hid::InventorySnapshot, hid::TransportError>>(
        hid::ScanState&)>
        scan;
    std::function<asio::awaitable<
        std::expected<base::QueueReceiver<platform::HotplugEvent>, hid::TransportError>>()>
        watch_hotplug;
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // A cancellable wait on the calling coroutine's executor.
    std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

struct InventoryWatcherOptions {
    std::chrono::steady_clock::duration period = std::chrono::seconds(2);
    // How long events after a hot-plug event are gathered before the early scan.
    std::chrono::steady_clock::duration hotplug_settle = std::chrono::milliseconds(400);
    InventoryWatcherHooks hooks;
};

// A wall-clock gap of more than this between two passes is taken for a wake from sleep.
inline std::chrono::steady_clock::duration wake_gap(std::chrono::steady_clock::duration period) {
    return period + std::chrono::seconds(60);
}

// The loop, on a single-threaded executor (or a strand); resolves once a send finds the
// receiver gone.
asio::awaitable<void> inventory_watch_loop(base::QueueSender<InventoryReport> sender,
                                           InventoryWatcherOptions options);

// The thread body: builds its own runtime and runs the loop on it.
void inventory_watcher(base::QueueSender<InventoryReport> sender, InventoryWatcherOptions options);

// Starts the thread velmora-inventory-watcher, detached. When it cannot be started: a WARN,
// one Unavailable report, and the sender is dropped.
void spawn_inventory_watcher(base::QueueSender<InventoryReport> sender,
                             InventoryWatcherOptions options = {},
                             const ThreadSpawner& spawner = {});

}  // namespace velmora::agent_core
