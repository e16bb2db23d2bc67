/*
 * Runs delayed tasks in two ways: on a virtual clock that moves when the caller advances it, and
 * on one background thread that follows the steady clock. Both keep tasks in a map keyed by due
 * time and a running sequence number, so tasks due at the same moment run in the order they were
 * scheduled. The threaded form starts its thread at the first schedule call, and its shutdown
 * discards tasks that have not started.
 */
#include "velmora/sim/scheduler.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

namespace velmora::sim {

void ManualScheduler::schedule(Duration delay, std::function<void()> task) {
    if (delay < Duration::zero()) delay = Duration::zero();
    std::lock_guard lock(mutex_);
    tasks_.emplace(std::pair{now_ + delay, seq_++}, std::move(task));
}

// With `all` set the limit is ignored and the clock jumps from task to task until none is left, so
// a task that keeps rescheduling itself keeps this loop going. Example: from 0 with tasks at 10 ms
// and 30 ms, a limit of 20 ms runs the first at 10, sets the clock to 20 and returns 1.
std::size_t ManualScheduler::run_until(Duration limit, bool all) {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty() || (!all && tasks_.begin()->first.first > limit)) {
                if (!all && now_ < limit) now_ = limit;
                return ran;
            }
            auto it = tasks_.begin();
            if (it->first.first > now_) now_ = it->first.first;
            task = std::move(it->second);
            tasks_.erase(it);
        }
        // Outside the lock: a task may schedule more.
        task();
        ++ran;
    }
}

std::size_t ManualScheduler::advance(Duration by) {
    Duration limit;
    {
        std::lock_guard lock(mutex_);
        limit = now_ + by;
    }
    return run_until(limit, false);
}

std::size_t ManualScheduler::run_all() {
    return run_until(Duration::zero(), true);
}

std::size_t ManualScheduler::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

Duration ManualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

struct ThreadScheduler::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool started = false;
    std::uint64_t seq = 0;
    std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>>
        tasks;
    std::thread thread;

    // The thread holds its own reference: the scheduler may be destroyed from inside a task.
    static void run(const std::shared_ptr<State>& self) {
        std::unique_lock lock(self->mutex);
        while (!self->stopping) {
            if (self->tasks.empty()) {
                self->wake.wait(lock);
                continue;
            }
            auto it = self->tasks.begin();
            const auto due = it->first.first;  // a copy: the entry may go while we wait
            // A wait can end early, through a spurious wake, a newly added task or a stop, so the
            // loop starts over and looks at the map again.
            if (std::chrono::steady_clock::now() < due) {
                self->wake.wait_until(lock, due);
                continue;
            }
            auto task = std::move(it->second);
            self->tasks.erase(it);
            lock.unlock();
            try {
                task();
            } catch (...) {
                // Model tasks do not throw on purpose; keep the timer alive regardless.
            }
            task = nullptr;  // drop captures outside the lock
            lock.lock();
        }
    }
};

ThreadScheduler::ThreadScheduler() : state_(std::make_shared<State>()) {}

ThreadScheduler::~ThreadScheduler() {
    shutdown();
}

void ThreadScheduler::schedule(Duration delay, std::function<void()> task) {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) return;
    if (!state_->started) {
        try {
            state_->thread = std::thread([s = state_] { State::run(s); });
            state_->started = true;
        } catch (...) {
            // No timer thread to be had: run late work at once rather than never.
            lock.unlock();
            task();
            return;
        }
    }
    auto due = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    state_->tasks.emplace(std::pair{due, state_->seq++}, std::move(task));
    state_->wake.notify_all();
}

void ThreadScheduler::shutdown() {
    // The tasks are swapped out so that their captures are destroyed after the mutex is released;
    // a destructor that calls into the scheduler would otherwise block on it.
    std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>>
        dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->tasks);
        state_->wake.notify_all();
    }
    dropped.clear();
    if (state_->thread.joinable()) {
        // A thread cannot join itself, so a shutdown from inside a task detaches; once that task
        // returns, the loop sees `stopping` and ends.
        if (state_->thread.get_id() == std::this_thread::get_id())
            state_->thread.detach();
        else
            state_->thread.join();
    }
}

}  // namespace velmora::sim
