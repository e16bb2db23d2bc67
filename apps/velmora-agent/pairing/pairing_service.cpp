#include "velmora/agent/pairing_service.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "velmora/base/log.hpp"
#include "velmora/ipc/pairing_events.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view kTarget = "velmora_agent::pairing";

using agent_core::PairingCommand;
using agent_core::ReceiverLease;
using ipc::PairingRequestError;

std::string address_text(const ipc::DeviceAddress& address) {
    return fmt::format("{:02x}", fmt::join(address, ":"));
}

// Takes the permit out of the lease slot; releasing it happens outside the slot's mutex.
std::optional<ReceiverLease::Permit> take_lease(PairingContext& context) {
    std::lock_guard lock(context.lease_mutex);
    return std::exchange(context.lease_slot, std::nullopt);
}

void release_receiver_lease(std::optional<ReceiverLease::Permit> permit) {
    if (permit) permit->release();
}

// Undoes a claim that never became a running session: the counter goes back to 0 on every
// way out, cancellation of the request included.
class ClaimGuard {
  public:
    explicit ClaimGuard(std::shared_ptr<PairingContext> context) : context_(std::move(context)) {}
    ~ClaimGuard() {
        if (!context_) return;
        {
            std::lock_guard lock(context_->start_mutex);
            context_->starting = false;
            context_->cancel_before_start = false;
        }
        context_->session_counter.store(0);
    }
    ClaimGuard(const ClaimGuard&) = delete;
    ClaimGuard& operator=(const ClaimGuard&) = delete;
    void disarm() { context_.reset(); }

  private:
    std::shared_ptr<PairingContext> context_;
};

// The session's end as the RPC side sees it. The counter never goes below 0: an end seen
// after a failed start already stored 0 must not wrap it.
void end_session(PairingContext& context) {
    std::uint64_t current = context.session_counter.load();
    while (current != 0 && !context.session_counter.compare_exchange_weak(current, current - 1)) {
    }
    if (current == 1) release_receiver_lease(take_lease(context));
}

bool ends_session(const hid::PairingEvent& event) {
    return event.get_if<hid::PairingEvent::Paired>() || event.get_if<hid::PairingEvent::Failed>();
}

}  // namespace

asio::awaitable<PairingAnswer> start_pairing(std::shared_ptr<PairingContext> context,
                                             std::optional<std::string> receiver_id) {
    std::uint64_t idle = 0;
    if (!context->session_counter.compare_exchange_strong(idle, 1)) {
        VLOG_WARN(kTarget, "pairing start requested while a session is already active");
        co_return std::unexpected(PairingRequestError::AlreadyActive);
    }
    ClaimGuard claim(context);
    {
        std::lock_guard lock(context->start_mutex);
        context->starting = true;
        context->cancel_before_start = false;
    }
    {
        std::lock_guard lock(context->discovered_mutex);
        context->discovered.clear();
    }

    auto permit = co_await context->receiver_lease->take_for_pairing(context->options.lease_wait);
    if (!permit) {
        VLOG_WARN(kTarget, "timed out waiting for receiver capture to stop; pairing not started");
        co_return std::unexpected(PairingRequestError::CaptureBusy);
    }
    // Into the slot before Start goes out: the session may end, and the bridge look for the
    // lease, before this task runs again.
    std::optional<ReceiverLease::Permit> previous;
    {
        std::lock_guard lock(context->lease_mutex);
        previous = std::exchange(context->lease_slot, std::move(permit));
    }
    release_receiver_lease(std::move(previous));

    bool cancelled = false;
    bool sent = false;
    const std::uint64_t number = context->session_number.load() + 1;
    {
        std::lock_guard lock(context->start_mutex);
        cancelled = context->cancel_before_start;
        context->session_number.store(number);
        if (!cancelled) sent = context->commands.send(PairingCommand::start(receiver_id));
        context->starting = false;
        context->cancel_before_start = false;
    }
    if (cancelled) {
        // The user cancelled while capture still held the receiver: it never enters pairing
        // mode, and the client sees the session end as a cancelled one would.
        release_receiver_lease(take_lease(*context));
        context->client_events.push(
            {number, ipc::AgentPairingEvent{ipc::AgentPairingEvent::Failed{
                         ipc::AgentPairingError{ipc::AgentPairingError::Cancelled{}}}}});
        co_return PairingAnswer{};
    }
    if (!sent) {
        release_receiver_lease(take_lease(*context));
        VLOG_WARN(kTarget, "could not start pairing session; pairing watcher is unavailable",
                  log::field("error", "sending on a closed channel"));
        co_return std::unexpected(PairingRequestError::WatcherUnavailable);
    }
    claim.disarm();
    co_return PairingAnswer{};
}

PairingAnswer pair_device(PairingContext& context, const ipc::DeviceAddress& address) {
    std::optional<hid::DiscoveredDevice> device;
    {
        std::lock_guard lock(context.discovered_mutex);
        if (auto it = context.discovered.find(address); it != context.discovered.end())
            device = it->second;
    }
    if (!device) {
        VLOG_WARN(kTarget, "pair requested for an unknown device",
                  log::field("address", address_text(address)));
        return std::unexpected(PairingRequestError::UnknownDevice);
    }
    if (!context.commands.send(PairingCommand::pair(std::move(*device))))
        return std::unexpected(PairingRequestError::WatcherUnavailable);
    return {};
}

PairingAnswer cancel_pairing(PairingContext& context) {
    if (context.session_counter.load() == 0) return {};
    {
        std::lock_guard lock(context.start_mutex);
        if (context.starting) {
            // Start has not gone out yet; the start sees this once it holds the lease.
            context.cancel_before_start = true;
            return {};
        }
    }
    if (!context.commands.send(PairingCommand::cancel()))
        return std::unexpected(PairingRequestError::WatcherUnavailable);
    return {};
}

asio::awaitable<NextPairing> next_pairing(std::shared_ptr<PairingContext> context,
                                          ipc::Clock::time_point deadline) {
    auto order = co_await context->client_events.order().lock();
    const auto now = ipc::Clock::now();
    auto until = now + context->options.next_wait;
    if (deadline - now < context->options.next_wait + context->options.deadline_margin)
        until = deadline - context->options.deadline_margin;
    for (;;) {
        const auto left = std::max(until - ipc::Clock::now(), ipc::Clock::duration::zero());
        auto taken = co_await context->client_events.take(left);
        if (!taken) co_return NextPairing{};
        // An earlier session's leftovers never reach the client of a newer one.
        if (taken->session != context->session_number.load()) continue;
        ipc::AgentPairingEvent event = taken->event;
        Reclaim reclaim([context, back = std::move(*taken)]() mutable {
            context->client_events.push_front(std::move(back));
        });
        co_return NextPairing{std::move(event), std::move(reclaim)};
    }
}

asio::awaitable<void> bridge_pairing_notifications(base::QueueReceiver<hid::PairingEvent> events,
                                                   std::shared_ptr<PairingContext> context) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) break;
        const std::uint64_t number = context->session_number.load();
        if (const auto* found = event->get_if<hid::PairingEvent::Discovered>()) {
            std::lock_guard lock(context->discovered_mutex);
            context->discovered.insert_or_assign(found->device.address, found->device);
        }
        auto client = ipc::to_agent_pairing_event(*event);
        if (ends_session(*event)) end_session(*context);
        context->client_events.push({number, std::move(client)});
    }
    // The pairing watcher has ended: no session can run again.
    context->session_counter.store(0);
    release_receiver_lease(take_lease(*context));
    context->client_events.close();
}

}  // namespace velmora::agent
