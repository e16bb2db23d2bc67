/*
 * Carries tapped events from the thread that pushes them to the one in run_for, which calls the
 * callback and returns a verdict through each delivery's done function. One mutex guards the queue
 * and its flags, and callback and done run outside it. The callback sees the original fields with
 * its own changes laid over them, and those changes decide between passed and replaced. Destroying
 * the tap closes the queue, which answers waiting deliveries with a default outcome.
 */
#include "tap_queue.hpp"

#include <cmath>

namespace velmora::platform::detail {

namespace {

// Holds the input by reference, so it is valid only while the delivery it came from lives, which
// run_for ensures for the length of the callback.
class DeliveredEvent final : public TappedEvent {
  public:
    explicit DeliveredEvent(const TapInput& input) : input_(input) {}
    // A changed value wins over the original. A missing or non-finite field reads as 0, and
    // fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
    std::int64_t integer_field(std::uint32_t field) const override {
        if (auto it = changed.find(field); it != changed.end()) return it->second;
        auto it = input_.fields.find(field);
        if (it == input_.fields.end() || !std::isfinite(it->second)) return 0;
        // Out-of-range values saturate, as a conversion of the system's would.
        if (it->second >= 9.2233720368547758e18) return INT64_MAX;
        // The bounds are 2^63 either way; casting a double beyond the range of int64 would be
        // undefined behaviour.
        if (it->second <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<std::int64_t>(it->second);
    }
    double double_field(std::uint32_t field) const override {
        if (auto it = changed.find(field); it != changed.end())
            return static_cast<double>(it->second);
        auto it = input_.fields.find(field);
        return it == input_.fields.end() ? 0.0 : it->second;
    }
    std::optional<std::uint64_t> hid_sender_id() const override { return input_.sender; }
    // Any write counts as a change, even one that repeats the original value, and turns the
    // verdict into Replaced.
    void set_integer_field(std::uint32_t field, std::int64_t value) override {
        changed[field] = value;
    }

    std::map<std::uint32_t, std::int64_t> changed;

  private:
    const TapInput& input_;
};

}  // namespace

// On a closed queue the delivery is answered right here, on the pushing thread and after the lock
// is released, so its sender is not left waiting.
bool TapQueue::push(TapDelivery delivery) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back(std::move(delivery));
            wake_.notify_all();
            return true;
        }
    }
    if (delivery.done) delivery.done({});
    return false;
}

// The request is kept until a run_for consumes it, so one made between runs ends the next run at
// once.
void TapQueue::request_stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_all();
}

void TapQueue::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    wake_.notify_all();
}

// The deliveries are swapped out so that done runs without the lock and may call back into the
// queue.
void TapQueue::close() {
    std::deque<TapDelivery> left;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        left.swap(queue_);
    }
    for (auto& d : left)
        if (d.done) d.done({});
}

RunResult TapQueue::run_for(std::chrono::duration<double> duration, const TapCallback& callback) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    for (;;) {
        TapDelivery next;
        {
            std::unique_lock lock(mutex_);
            // The predicate is checked even past the deadline, so queued events are still handled
            // and a run times out only once the queue is empty.
            wake_.wait_until(lock, deadline, [&] { return stop_ || finished_ || !queue_.empty(); });
            if (stop_) {
                stop_ = false;
                return RunResult::Stopped;
            }
            // Finished outranks waiting events, which stay queued until close answers them. The
            // flag is never cleared, so later runs end here too.
            if (finished_) return RunResult::Finished;
            if (queue_.empty()) return RunResult::TimedOut;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        DeliveredEvent event(next.event);
        bool deliver = true;
        try {
            deliver = callback(next.event.type, event);
        } catch (...) {
            // A throwing callback must not take the run loop down; the event passes.
        }
        TapOutcome outcome;
        if (!deliver) {
            outcome.verdict = TapVerdict::Swallowed;
        } else if (event.changed.empty()) {
            outcome.verdict = TapVerdict::Passed;
        } else {
            outcome.verdict = TapVerdict::Replaced;
            outcome.changed = std::move(event.changed);
        }
        if (next.done) next.done(std::move(outcome));
    }
}

// The run loop is built from the member queue_, as the parameter has been moved from by then.
QueuedEventTap::QueuedEventTap(std::shared_ptr<TapQueue> queue, TapCallback callback,
                               std::function<void(bool)> on_enable, std::function<void()> on_close)
    : queue_(std::move(queue)),
      callback_(std::move(callback)),
      on_enable_(std::move(on_enable)),
      on_close_(std::move(on_close)),
      run_loop_(std::make_shared<QueueRunLoop>(queue_)) {}

// The queue closes first, so pending events are answered and new ones refused before on_close_
// runs.
QueuedEventTap::~QueuedEventTap() {
    queue_->close();
    if (on_close_) on_close_();
}

void QueuedEventTap::set_enabled(bool enabled) {
    if (on_enable_) on_enable_(enabled);
}

RunResult QueuedEventTap::run_for(std::chrono::duration<double> duration) {
    return queue_->run_for(duration, callback_);
}

std::shared_ptr<RunLoop> QueuedEventTap::run_loop() {
    return run_loop_;
}

}  // namespace velmora::platform::detail
