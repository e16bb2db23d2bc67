#pragma once
// Helpers for the watcher tests: a runtime thread for loops under test, bounded waits on
// queues, and waiting for a condition that another thread makes true.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "velmora/agent_core/watchers/capture_watcher.hpp"
#include "velmora/base/queue.hpp"

namespace velmora::agent_core::testing {

// Bounds waits that should end quickly; it only turns a hang into a failure.
inline constexpr auto kPatience = std::chrono::seconds(10);

// A single-threaded runtime on its own thread. Destroying it cancels the work spawned on it,
// waits for that to end, then stops the runtime (whatever else runs there is dropped).
class RuntimeThread {
  public:
    RuntimeThread() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
    ~RuntimeThread() {
        asio::post(ctx_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (spawned_ && !done_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ctx_.stop();
        thread_.join();
    }
    RuntimeThread(const RuntimeThread&) = delete;
    RuntimeThread& operator=(const RuntimeThread&) = delete;

    // Runs `work` on the runtime (once per runtime); done() turns true once it has finished.
    template <class Awaitable>
    void spawn(Awaitable work) {
        spawned_ = true;
        asio::co_spawn(ctx_, std::move(work),
                       asio::bind_cancellation_slot(cancel_.slot(),
                                                    [this](std::exception_ptr) { done_ = true; }));
    }
    bool done() const { return done_; }

  private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::cancellation_signal cancel_;
    std::atomic<bool> spawned_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The next item, or nothing within the patience.
template <class T>
std::optional<T> next(base::QueueReceiver<T>& rx) {
    auto item = rx.blocking_receive_for(kPatience);
    if (!item) return std::nullopt;
    return std::move(*item);
}

// Waits until `condition` holds (another thread makes it true); false after the patience.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Takes the receiver lease as a pairing start does (5 s at most), on a runtime of its own.
class PairingStart {
  public:
    explicit PairingStart(ReceiverLeaseHandle lease) {
        auto [tx, rx] = base::make_unbounded_queue<bool>();
        taken_ = std::move(rx);
        runtime_.spawn(take(std::move(lease), std::move(tx), &permit_));
    }
    // Whether the permit came (nothing within the patience).
    std::optional<bool> taken() { return next(taken_); }
    // Ends the pairing's lease (call after taken()).
    void release() { permit_.reset(); }

  private:
    static asio::awaitable<void> take(ReceiverLeaseHandle lease, base::QueueSender<bool> got,
                                      std::optional<ReceiverLease::Permit>* out) {
        *out = co_await lease->take_for_pairing(std::chrono::seconds(5));
        got.send(out->has_value());
    }

    base::QueueReceiver<bool> taken_;
    std::optional<ReceiverLease::Permit> permit_;
    RuntimeThread runtime_;  // last: gone before the permit it fills
};

// Fresh shared state as the core creates it, with every button at its default action.
inline OrchestratorHandles default_capture_handles() {
    return {std::make_shared<Shared<HookMaps>>(HookMaps{default_button_actions(), {}}),
            std::make_shared<Shared<GestureMap>>(),
            std::make_shared<Shared<DpiCycle>>(),
            std::make_shared<hid::CaptureChannelSlot>(),
            std::make_shared<std::atomic<std::int32_t>>(14),
            std::make_shared<ReceiverLease>()};
}

}  // namespace velmora::agent_core::testing
