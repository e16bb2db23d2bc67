#include "velmora/base/semaphore.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "velmora/base/detail/park.hpp"

namespace velmora::base {
namespace detail {

class SemaphoreCore {
  public:
    using Op = ParkedOp<bool>;
    using Outcome = Op::Outcome;

    explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}

    ~SemaphoreCore() {
        for (auto& op : waiters_) {
            op->phase = ParkPhase::woken;
            op->schedule();
        }
    }

    bool try_acquire() {
        std::lock_guard lock(mutex_);
        if (permits_ == 0) return false;
        --permits_;
        return true;
    }

    void release(std::size_t permits) {
        std::vector<std::shared_ptr<Op>> wake;
        {
            std::lock_guard lock(mutex_);
            while (permits != 0 && !waiters_.empty()) {
                wake.push_back(hand_to_front());
                --permits;
            }
            permits_ += permits;
        }
        for (auto& op : wake) op->schedule();
    }

    std::size_t available() const {
        std::lock_guard lock(mutex_);
        return permits_;
    }

    // --- parking interface ---

    void park(std::shared_ptr<Op> op) {
        {
            std::lock_guard lock(mutex_);
            if (permits_ == 0) {
                waiters_.push_back(std::move(op));
                return;
            }
            --permits_;
            op->handed = true;
            op->phase = ParkPhase::woken;
        }
        op->schedule();
    }

    std::optional<Outcome> settle(Op& op) {
        std::shared_ptr<Op> next;
        {
            std::lock_guard lock(mutex_);
            op.phase = ParkPhase::done;
            if (!op.cancelled) return Outcome{std::error_code{}, !op.expired};
            // A permit handed over while the cancel was on its way goes to the next waiter.
            if (op.handed) {
                if (waiters_.empty()) {
                    ++permits_;
                } else {
                    next = hand_to_front();
                }
            }
        }
        if (next) next->schedule();
        return Outcome{aborted(), false};
    }

    void cancel_park(Op& op) {
        std::shared_ptr<Op> wake;
        {
            std::lock_guard lock(mutex_);
            wake = cancel_in_list(waiters_, op);
        }
        if (wake) wake->schedule();
    }

    // The deadline of a waiting acquire passed. A permit already handed over is kept: it
    // was taken before the deadline was seen.
    void expire(Op& op) {
        std::shared_ptr<Op> wake;
        {
            std::lock_guard lock(mutex_);
            wake = unpark(waiters_, op);
            if (wake) wake->expired = true;
        }
        if (wake) wake->schedule();
    }

    static Outcome gone() { return {std::error_code{}, false}; }

  private:
    std::shared_ptr<Op> hand_to_front() {
        auto op = std::move(waiters_.front());
        waiters_.pop_front();
        op->handed = true;
        op->phase = ParkPhase::woken;
        return op;
    }

    mutable std::mutex mutex_;
    std::size_t permits_;
    std::deque<std::shared_ptr<Op>> waiters_;
};

}  // namespace detail

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

Semaphore::~Semaphore() = default;

bool Semaphore::try_acquire() {
    return core_->try_acquire();
}

asio::awaitable<bool> Semaphore::acquire_for(std::chrono::steady_clock::duration timeout) {
    // Even a free permit is taken through the parked operation: completing without suspending
    // would post the result, and an awaitable operator around this call could discard it
    // with the permit. For the same reason the deadline lives inside the one operation
    // rather than racing a timer with an awaitable operator.
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    auto arm = [&deadline, weak_core = std::weak_ptr(core_)](
                   const std::shared_ptr<detail::SemaphoreCore::Op>& op) {
        deadline.async_wait([weak_op = std::weak_ptr(op), weak_core](std::error_code ec) {
            if (ec) return;
            auto op = weak_op.lock();
            auto core = weak_core.lock();
            if (op && core) core->expire(*op);
        });
    };
    // Built first: a temporary inside the co_await expression is mishandled by g++ 12.
    auto acquire = detail::async_park<bool>(core_, asio::use_awaitable, std::move(arm));
    co_return co_await std::move(acquire);
}

void Semaphore::release(std::size_t permits) {
    core_->release(permits);
}

std::size_t Semaphore::available() const {
    return core_->available();
}

}  // namespace velmora::base
