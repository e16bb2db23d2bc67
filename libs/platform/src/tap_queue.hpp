#pragma once
// The run loop of a tap whose events are handed over from another thread (the simulator's
// reader, a test): a queue served by run_for on the tap's thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "velmora/platform/scripted_event_tap.hpp"

namespace velmora::platform::detail {

struct TapDelivery {
    TapInput event;
    // Called once: on the tap's thread with the verdict, or with Untapped when the tap is
    // gone first.
    std::function<void(TapOutcome)> done;
};

class TapQueue {
  public:
    // False (and done(Untapped) called) when the tap is gone.
    bool push(TapDelivery delivery);
    // Makes the running (or the next) run return Stopped.
    void request_stop();
    // Makes the runs return Finished from now on.
    void finish();
    // The tap is gone: answers everything still queued with Untapped.
    void close();

    RunResult run_for(std::chrono::duration<double> duration, const TapCallback& callback);

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<TapDelivery> queue_;
    bool stop_ = false;
    bool finished_ = false;
    bool closed_ = false;
};

class QueueRunLoop final : public RunLoop {
  public:
    explicit QueueRunLoop(std::shared_ptr<TapQueue> queue) : queue_(std::move(queue)) {}
    void stop() override { queue_->request_stop(); }

  private:
    std::shared_ptr<TapQueue> queue_;
};

// A tap over a queue; `on_enable` and `on_close` tell its owner.
class QueuedEventTap final : public EventTap {
  public:
    QueuedEventTap(std::shared_ptr<TapQueue> queue, TapCallback callback,
                   std::function<void(bool)> on_enable, std::function<void()> on_close);
    ~QueuedEventTap() override;
    void set_enabled(bool enabled) override;
    RunResult run_for(std::chrono::duration<double> duration) override;
    std::shared_ptr<RunLoop> run_loop() override;

  private:
    std::shared_ptr<TapQueue> queue_;
    TapCallback callback_;
    std::function<void(bool)> on_enable_;
    std::function<void()> on_close_;
    std::shared_ptr<RunLoop> run_loop_;
};

}  // namespace velmora::platform::detail
