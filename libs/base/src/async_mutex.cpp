/*
 * Implements a mutex that coroutines and blocking threads share through one first-in, first-out
 * queue. The state lives in a reference-counted core, which guards also hold, so a guard can still
 * unlock after the mutex object is destroyed. Unlocking passes ownership straight to the oldest
 * waiter; a coroutine waiter is then scheduled and gets its guard in settle. The internal
 * std::mutex protects the flag, the queue and the ops' phases, and is released before an op is
 * scheduled.
 */
#include "velmora/base/async_mutex.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "velmora/base/detail/park.hpp"

namespace velmora::base {
namespace detail {

class MutexCore : public std::enable_shared_from_this<MutexCore> {
  public:
    using Guard = AsyncMutex::Guard;
    using Op = ParkedOp<Guard>;
    using Outcome = Op::Outcome;

    ~MutexCore() {
        for (auto& entry : queue_) {
            if (!entry.op) continue;  // blocking waiters hold the core; none can be here
            entry.op->phase = ParkPhase::woken;
            entry.op->schedule();
        }
    }

    bool try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    void lock_blocking() {
        std::unique_lock lock(mutex_);
        if (!locked_) {
            locked_ = true;
            return;
        }
        // The waiter lives on this stack while the queue holds a bare pointer to it. That is sound
        // because hand_on removes the entry before setting handed, and this wait ends only on
        // handed. locked_ is already true by then, so it is not set again.
        BlockingWaiter self;
        queue_.push_back(Entry{nullptr, &self});
        self.cv.wait(lock, [&] { return self.handed; });
    }

    void unlock() {
        std::shared_ptr<Op> wake;
        {
            std::lock_guard lock(mutex_);
            wake = hand_on();
        }
        if (wake) wake->schedule();
    }

    std::size_t waiters() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    // --- parking interface ---

    void park(std::shared_ptr<Op> op) {
        {
            std::lock_guard lock(mutex_);
            // The flag is tested again here because the holder may have unlocked after lock()
            // failed its quick try; queuing without this test could leave the op waiting with
            // nobody to wake it.
            if (locked_) {
                queue_.push_back(Entry{std::move(op), nullptr});
                return;
            }
            locked_ = true;
            op->handed = true;
            op->keep_core = shared_from_this();
            op->phase = ParkPhase::woken;
        }
        op->schedule();
    }

    std::optional<Outcome> settle(Op& op) {
        std::shared_ptr<Op> next;
        std::optional<Outcome> outcome;
        {
            std::lock_guard lock(mutex_);
            op.phase = ParkPhase::done;
            // A cancelled op gets an empty guard, so ownership it was already handed must go to
            // the next waiter, or the mutex would stay locked for good.
            if (op.cancelled) {
                // Ownership handed to us while the cancel was on its way: pass it on.
                if (op.handed) next = hand_on();
                outcome.emplace(aborted(), Guard());
            } else {
                // Moving a guard empties its source, so the temporaries destroyed here do not call
                // unlock while mutex_ is held.
                outcome.emplace(std::error_code{}, Guard(shared_from_this()));
            }
        }
        if (next) next->schedule();
        return outcome;
    }

    void cancel_park(Op& op) {
        std::shared_ptr<Op> wake;
        {
            std::lock_guard lock(mutex_);
            // Once woken, the op has left the queue and is already scheduled, so it is only marked
            // and settle sorts out ownership. A parked op is taken out of the queue here and
            // scheduled without ownership.
            if (op.phase == ParkPhase::woken) {
                op.cancelled = true;
            } else if (op.phase == ParkPhase::parked) {
                for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                    if (it->op.get() == &op) {
                        wake = std::move(it->op);
                        queue_.erase(it);
                        wake->cancelled = true;
                        wake->phase = ParkPhase::woken;
                        break;
                    }
                }
            }
        }
        if (wake) wake->schedule();
    }

    static Outcome gone() { return {aborted(), Guard()}; }

  private:
    struct BlockingWaiter {
        std::condition_variable cv;
        bool handed = false;
    };
    struct Entry {
        std::shared_ptr<Op> op;
        BlockingWaiter* blocking;
    };

    // Gives the mutex to the oldest waiter, or frees it. Returns a coroutine to resume.
    std::shared_ptr<Op> hand_on() {
        if (queue_.empty()) {
            locked_ = false;
            return nullptr;
        }
        Entry next = std::move(queue_.front());
        queue_.pop_front();
        if (next.blocking) {
            next.blocking->handed = true;
            // Notifying under mutex_ keeps the waiter from returning and destroying its condition
            // variable before this call is done.
            next.blocking->cv.notify_one();
            return nullptr;
        }
        next.op->handed = true;
        next.op->keep_core = shared_from_this();
        next.op->phase = ParkPhase::woken;
        return std::move(next.op);
    }

    mutable std::mutex mutex_;
    bool locked_ = false;  // stays set while ownership passes from one holder to the next
    std::deque<Entry> queue_;
};

}  // namespace detail

// Adopts a lock already held for the caller; it does not take one. A null core gives a guard that
// unlocks nothing.
AsyncMutex::Guard::Guard(std::shared_ptr<detail::MutexCore> core) : core_(std::move(core)) {}

AsyncMutex::Guard::Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (core_) core_->unlock();
        core_ = std::move(other.core_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    if (core_) core_->unlock();
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}

AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    co_return co_await detail::async_park<Guard>(core_, asio::use_awaitable);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
    auto core = core_;
    core->lock_blocking();
    return Guard(std::move(core));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (!core_->try_lock()) return std::nullopt;
    return Guard(core_);
}

std::size_t AsyncMutex::waiters() const {
    return core_->waiters();
}

}  // namespace velmora::base
