#pragma once
// The RPC side of receiver pairing: the four pairing methods, the receiver lease they take
// from control capture, and the bridge that turns the pairing watcher's events into the
// client's. The session itself runs on the pairing watcher's thread.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velmora/agent/client_events.hpp"
#include "velmora/agent_core/handles.hpp"
#include "velmora/agent_core/watchers/pairing_watcher.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/hid/pairing.hpp"
#include "velmora/ipc/envelope.hpp"
#include "velmora/ipc/messages.hpp"

namespace velmora::agent {

struct PairingServiceOptions {
    // How long start_pairing waits for control capture to give the receiver up.
    std::chrono::steady_clock::duration lease_wait = std::chrono::seconds(5);
    // The longest next_pairing waits for an event...
    std::chrono::steady_clock::duration next_wait = std::chrono::seconds(20);
    // ...and how long before the request's own deadline it stops waiting, so that its answer
    // still reaches the client in time.
    std::chrono::steady_clock::duration deadline_margin = std::chrono::milliseconds(250);
};

class PairingContext {
  public:
    PairingContext(base::QueueSender<agent_core::PairingCommand> commands,
                   agent_core::ReceiverLeaseHandle receiver_lease,
                   PairingServiceOptions options = {})
        : commands(std::move(commands)),
          receiver_lease(std::move(receiver_lease)),
          options(options) {}

    base::QueueSender<agent_core::PairingCommand> commands;
    agent_core::ReceiverLeaseHandle receiver_lease;
    PairingServiceOptions options;

    std::mutex discovered_mutex;
    std::map<ipc::DeviceAddress, hid::DiscoveredDevice> discovered;

    // 0 while no session runs, 1 from a successful claim until the session's end is seen.
    std::atomic<std::uint64_t> session_counter{0};
    // The number of the latest session whose Start went out; events carry it.
    std::atomic<std::uint64_t> session_number{0};

    std::mutex lease_mutex;
    std::optional<agent_core::ReceiverLease::Permit> lease_slot;

    // A claimed start that has not yet sent its Start, and a cancel that arrived meanwhile.
    std::mutex start_mutex;
    bool starting = false;
    bool cancel_before_start = false;

    ClientEvents client_events;
};

// Errors of the pairing methods travel in their answers.
using PairingAnswer = std::expected<void, ipc::PairingRequestError>;

asio::awaitable<PairingAnswer> start_pairing(std::shared_ptr<PairingContext> context,
                                             std::optional<std::string> receiver_id);
PairingAnswer pair_device(PairingContext& context, const ipc::DeviceAddress& address);
PairingAnswer cancel_pairing(PairingContext& context);

// The next event for the client, and the way back for it should its answer be dropped.
struct NextPairing {
    std::optional<ipc::AgentPairingEvent> event;
    Reclaim reclaim;
};
// Waits at most the smaller of next_wait and the time left until `deadline` minus the margin.
asio::awaitable<NextPairing> next_pairing(std::shared_ptr<PairingContext> context,
                                          ipc::Clock::time_point deadline);

// The bridge task: records discovered devices, stamps and queues every event for the client,
// and ends the RPC side of a session on its Paired or Failed event. Runs until the pairing
// watcher's event channel closes; then the session is over for good.
asio::awaitable<void> bridge_pairing_notifications(base::QueueReceiver<hid::PairingEvent> events,
                                                   std::shared_ptr<PairingContext> context);

}  // namespace velmora::agent
