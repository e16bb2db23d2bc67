#pragma once
// Where the simulator's delayed work runs. Replies with a delay, and anything else the models
// do later, go through a Scheduler: a timer thread for the server, a manually driven clock
// for in-process tests (no sleeping, no real time).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora::sim {

using Duration = std::chrono::nanoseconds;

class Scheduler {
  public:
    virtual ~Scheduler() = default;
    // Runs `task` once, `delay` from now, on the scheduler's own terms (its thread, or the
    // caller of ManualScheduler::advance). Tasks due at the same time run in posting order.
    virtual void schedule(Duration delay, std::function<void()> task) = 0;
};

// Virtual time, driven by the test: nothing runs until advance() or run_all().
class ManualScheduler final : public Scheduler {
  public:
    void schedule(Duration delay, std::function<void()> task) override;
    // Moves virtual time forward by `by` and runs every task due by then, in due order
    // (tasks that schedule more tasks inside the window run too). Returns how many ran.
    std::size_t advance(Duration by);
    // Runs every pending task, moving time to the last one's due time.
    std::size_t run_all();
    std::size_t pending() const;
    Duration now() const;

  private:
    std::size_t run_until(Duration limit, bool all);
    mutable std::mutex mutex_;
    Duration now_{0};
    std::uint64_t seq_ = 0;
    std::map<std::pair<Duration, std::uint64_t>, std::function<void()>> tasks_;
};

// Real time: one timer thread, started on first use and stopped on shutdown()/destruction
// (joined, unless that happens on the timer thread itself). After shutdown() new tasks are
// dropped.
class ThreadScheduler final : public Scheduler {
  public:
    ThreadScheduler();
    ~ThreadScheduler() override;
    ThreadScheduler(const ThreadScheduler&) = delete;
    ThreadScheduler& operator=(const ThreadScheduler&) = delete;

    void schedule(Duration delay, std::function<void()> task) override;
    void shutdown();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
