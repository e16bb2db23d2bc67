/*
 * Shares one receiver between capture and pairing through a single permit, with pairing given
 * precedence. Pairing raises a flag before it waits, which turns away new captures until the
 * current holder lets go. The state is shared by the lease and its permits, so a permit can still
 * be released after the lease is gone.
 */
#include "velmora/agent_core/receiver_lease.hpp"

#include <atomic>

#include "velmora/base/semaphore.hpp"

namespace velmora::agent_core {

struct ReceiverLease::State {
    std::atomic<bool> in_use{false};
    base::Semaphore permit{1};
};

ReceiverLease::Permit& ReceiverLease::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The permit already held goes back first; overwriting the state would lose it.
        release();
        state_ = std::move(other.state_);
        pairing_ = other.pairing_;
    }
    return *this;
}

ReceiverLease::Permit::~Permit() {
    release();
}

void ReceiverLease::Permit::release() {
    // Moving the state out makes a second release do nothing.
    auto state = std::move(state_);
    if (!state) return;
    // The flag drops before the permit returns, so a capture that gets the permit at once is not
    // refused because of this finished pairing.
    if (pairing_) state->in_use.store(false);
    state->permit.release();
}

ReceiverLease::ReceiverLease() : state_(std::make_shared<State>()) {}
ReceiverLease::~ReceiverLease() = default;

bool ReceiverLease::in_use() const {
    return state_->in_use.load();
}

std::optional<ReceiverLease::Permit> ReceiverLease::try_take_for_capture() {
    if (!state_->permit.try_acquire()) return std::nullopt;
    Permit permit(state_, false);
    // The permit may be free while a pairing is about to wait for it, so the flag is checked after
    // taking it.
    if (state_->in_use.load()) return std::nullopt;  // the permit goes back with `permit`
    return permit;
}

asio::awaitable<std::optional<ReceiverLease::Permit>> ReceiverLease::take_for_pairing(
    std::chrono::steady_clock::duration timeout) {
    // This copy keeps the state alive across the wait.
    auto state = state_;
    state->in_use.store(true);
    // A wait abandoned by cancellation gives the receiver back to capture, as a timed-out one.
    struct ClearUnlessTaken {
        State& state;
        bool taken = false;
        ~ClearUnlessTaken() {
            if (!taken) state.in_use.store(false);
        }
    } clear{*state};
    bool taken = co_await state->permit.acquire_for(timeout);
    clear.taken = taken;
    if (!taken) {
        state->in_use.store(false);
        co_return std::nullopt;
    }
    co_return Permit(std::move(state), true);
}

}  // namespace velmora::agent_core
