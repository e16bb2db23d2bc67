/*
 * Passes items from counted senders to a receiver that may wait as a parked coroutine operation,
 * block a thread or poll, with one mutex guarding the store, the counts and the wait list. A send
 * stores the item and only wakes a waiter; the item leaves the store later, when the woken side
 * takes the mutex again in settle() or a blocking receive. An item can therefore be gone by the
 * time a woken operation runs, which then parks again. Resumptions are posted after the mutex is
 * released.
 */
#pragma once
// Shared state of the one-shot and the queue: items, sender count, receiver state, waiters.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "velmora/base/detail/park.hpp"

namespace velmora::base::detail {

template <class T>
class SlotStore {
  public:
    bool empty() const { return !value_; }
    void push(T&& v) { value_.emplace(std::move(v)); }
    // Needs a stored value. Moving out of an optional leaves it engaged, so without the reset
    // empty() would still report an item.
    T pop() {
        T v = std::move(*value_);
        value_.reset();
        return v;
    }
    void clear_into(SlotStore& out) { std::swap(value_, out.value_); }

  private:
    std::optional<T> value_;
};

template <class T>
class DequeStore {
  public:
    bool empty() const { return items_.empty(); }
    void push(T&& v) { items_.push_back(std::move(v)); }
    T pop() {
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    void clear_into(DequeStore& out) { std::swap(items_, out.items_); }

  private:
    std::deque<T> items_;
};

// Store supplies empty, push, pop and clear_into; Error must have a Closed value, plus Timeout
// where the timed receive is used.
template <class T, class Store, class Error>
class ChannelCore {
  public:
    using Result = std::expected<T, Error>;
    using Op = ParkedOp<Result>;
    using Outcome = typename Op::Outcome;

    ~ChannelCore() {
        // Nobody can reach these waits any more: let them finish.
        for (auto& op : parked_) {
            op->phase = ParkPhase::woken;
            // The core's weak references have already expired here, so the posted resumption
            // cannot lock the core and completes with gone().
            op->schedule();
        }
    }

    bool send(T&& item, bool consumes_sender) {
        std::shared_ptr<Op> wake;
        {
            std::lock_guard lock(mutex_);
            // Counted down even when the send is refused, since the sender is used up either way.
            if (consumes_sender) --senders_;
            if (!receiver_open_) return false;
            items_.push(std::move(item));
            wake = take_parked();
            // The count changes only under the mutex, so zero proves that no thread is waiting and
            // the notify can be skipped.
            if (blocking_ != 0) cv_.notify_one();
        }
        if (wake) wake->schedule();
        return true;
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::vector<std::shared_ptr<Op>> wake;
        {
            std::lock_guard lock(mutex_);
            // Only the last sender ends the channel: with two senders the first drop leaves 1 and
            // returns, the second reaches 0 and wakes every waiter.
            if (--senders_ != 0) return;
            wake = take_all_parked();
            cv_.notify_all();
        }
        for (auto& op : wake) op->schedule();
    }

    // Refuses further sends; queued items stay receivable unless `discard` is set.
    void close_receiver(bool discard) {
        std::vector<std::shared_ptr<Op>> wake;
        Store dropped;  // destroyed outside the lock: an item may own other primitives
        {
            std::lock_guard lock(mutex_);
            receiver_open_.store(false, std::memory_order_release);
            if (discard) items_.clear_into(dropped);
            wake = take_all_parked();
            cv_.notify_all();
        }
        for (auto& op : wake) op->schedule();
    }

    bool receiver_closed() const { return !receiver_open_.load(std::memory_order_acquire); }

    Result try_receive(Error empty_error) {
        std::lock_guard lock(mutex_);
        // Items are checked before closure, so what was queued before the last sender left is
        // still delivered.
        if (!items_.empty()) return items_.pop();
        if (closed()) return std::unexpected(Error::Closed);
        return std::unexpected(empty_error);
    }

    Result blocking_receive() {
        std::unique_lock lock(mutex_);
        ++blocking_;
        cv_.wait(lock, [&] { return ready(); });
        --blocking_;
        return take_ready();
    }

    Result blocking_receive_for(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        ++blocking_;
        // The predicate is tested once more at the deadline, so an item that arrives just in time
        // is returned instead of Timeout.
        bool ok = cv_.wait_for(lock, timeout, [&] { return ready(); });
        --blocking_;
        if (!ok) return std::unexpected(Error::Timeout);
        return take_ready();
    }

    // --- parking interface ---

    void park(std::shared_ptr<Op> op) {
        {
            std::lock_guard lock(mutex_);
            // Testing and parking under one lock leaves no gap in which a send could miss this
            // operation.
            if (!ready()) {
                parked_.push_back(std::move(op));
                return;
            }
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
            if (op.cancelled) {
                // The wake-up this operation may have taken belongs to the next waiter.
                if (ready()) next = take_parked();
                outcome.emplace(aborted(), std::unexpected(Error::Closed));
            } else if (ready()) {
                // An empty error code means the wait itself finished; closure is reported inside
                // the Result.
                outcome.emplace(std::error_code{}, take_ready());
            } else {
                // Woken but the item was taken elsewhere: wait again, first in line.
                op.phase = ParkPhase::parked;
                // For example, try_receive() may take the item between the wake-up and this call.
                // Going to the front keeps the operation's turn.
                parked_.insert(parked_.begin(), op.shared_from_this());
            }
        }
        if (next) next->schedule();
        return outcome;
    }

    void cancel_park(Op& op) {
        std::shared_ptr<Op> wake;
        {
            std::lock_guard lock(mutex_);
            // An operation that is already woken is only flagged and yields null here; its pending
            // settle() then reports the abort.
            wake = cancel_in_list(parked_, op);
        }
        if (wake) wake->schedule();
    }

    static Outcome gone() { return {std::error_code{}, std::unexpected(Error::Closed)}; }

  private:
    // Relaxed is enough because callers hold the mutex, under which the flag is written;
    // receiver_closed() reads it without the lock.
    bool closed() const { return senders_ == 0 || !receiver_open_.load(std::memory_order_relaxed); }
    bool ready() const { return !items_.empty() || closed(); }

    // Call only when ready() holds: an empty store is then taken to mean closed.
    Result take_ready() {
        if (!items_.empty()) return items_.pop();
        return std::unexpected(Error::Closed);
    }

    std::shared_ptr<Op> take_parked() {
        if (parked_.empty()) return nullptr;
        auto op = std::move(parked_.front());
        parked_.erase(parked_.begin());
        op->phase = ParkPhase::woken;
        return op;
    }

    std::vector<std::shared_ptr<Op>> take_all_parked() {
        std::vector<std::shared_ptr<Op>> all;
        all.swap(parked_);
        for (auto& op : all) op->phase = ParkPhase::woken;
        return all;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    Store items_;
    // Starts at 1 for the first sender, so add_sender() is needed only for further ones.
    std::size_t senders_ = 1;
    std::atomic<bool> receiver_open_{true};
    std::size_t blocking_ = 0;                 // threads in blocking_receive*
    std::vector<std::shared_ptr<Op>> parked_;  // single consumer: rarely more than one
};

}  // namespace velmora::base::detail
