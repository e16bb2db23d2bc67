#pragma once
// The pairing watcher: runs receiver pairing sessions one at a time on the RPC service's
// commands, forwards pair and cancel requests to the running session, and passes the
// sessions' events on to the pairing bridge. It ends when its command channel closes.

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "velmora/agent_core/watchers/thread_spawn.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/hid/pairing.hpp"

namespace velmora::agent_core {

struct PairingCommand {
    struct Start {
        std::optional<std::string> receiver;  // none: the session picks the receiver
        bool operator==(const Start&) const = default;
    };
    struct Pair {
        hid::DiscoveredDevice device;
        bool operator==(const Pair&) const = default;
    };
    struct Cancel {
        bool operator==(const Cancel&) const = default;
    };

    static PairingCommand start(std::optional<std::string> receiver = std::nullopt) {
        return {Start{std::move(receiver)}};
    }
    static PairingCommand pair(hid::DiscoveredDevice device) { return {Pair{std::move(device)}}; }
    static PairingCommand cancel() { return {Cancel{}}; }

    bool operator==(const PairingCommand&) const = default;

    std::variant<Start, Pair, Cancel> value;
};

// One session, as run_pairing_session runs it.
using PairingSessionRunner = std::function<asio::awaitable<std::expected<void, hid::PairingError>>(
    std::optional<std::string> receiver, base::QueueReceiver<hid::PairingControl> control,
    base::QueueSender<hid::PairingEvent> events)>;

struct PairingWatcherOptions {
    PairingSessionRunner run_session;  // empty: hid::run_pairing_session
};

// The loop, on a single-threaded executor (or a strand); resolves once the command channel
// is closed, with no session left running.
asio::awaitable<void> pairing_watch_loop(base::QueueReceiver<PairingCommand> commands,
                                         base::QueueSender<hid::PairingEvent> events,
                                         PairingWatcherOptions options = {});

// The thread body: builds its own runtime and runs the loop on it.
void pairing_watcher(base::QueueReceiver<PairingCommand> commands,
                     base::QueueSender<hid::PairingEvent> events, PairingWatcherOptions options);

// Starts the thread velmora-pairing-watcher, detached. When it cannot be started: a WARN, and
// both channel ends are dropped, so later commands find the channel closed.
void spawn_pairing_watcher(base::QueueReceiver<PairingCommand> commands,
                           base::QueueSender<hid::PairingEvent> events,
                           PairingWatcherOptions options = {}, const ThreadSpawner& spawner = {});

}  // namespace velmora::agent_core
