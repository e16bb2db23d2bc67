// The capture watcher's road of one diverted button press: from the HID++ notification, as
// the channel's reader thread hands it to the session's listener, to the bound action's call
// on the watcher's thread. Reports the p50 and p99 of that latency.

#include "velmora/agent_core/watchers/capture_watcher.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Measures the time from handing a button report to a capture listener until the bound action runs
// on another thread. A substitute session gives its listener to the benchmark thread through a
// promise; that thread then plays the reader, passing in a press and waiting on an atomic counter
// until the action has stamped the time and raised the count. The watch loop runs on an io_context
// with its own thread, and is cancelled and finished before the context stops.
constexpr std::uint8_t kDevice = 1;
constexpr std::uint8_t kControlsIndex = 5;
constexpr std::uint16_t kDpiButton = 0x00FD;

// Writes each control id as two bytes, high byte first: 0x00FD becomes 0x00, 0xFD. The list is the
// full set of buttons held, so an empty one reports a release.
hidpp::HidppMessage diverted_buttons(std::vector<std::uint16_t> held) {
    std::vector<std::uint8_t> params;
    for (auto cid : held) {
        params.push_back(static_cast<std::uint8_t>(cid >> 8));
        params.push_back(static_cast<std::uint8_t>(cid));
    }
    return hidpp::HidppMessage(hidpp::MessageType::Long, kDevice, kControlsIndex, 0x00, params);
}

// A session that only listens: what the real one does once the controls are diverted.
asio::awaitable<std::expected<void, hid::CaptureError>> listening_session(
    std::shared_ptr<std::promise<hid::CaptureListener>> listener, hid::CaptureStopReceiver stop,
    base::QueueSender<hid::CaptureEvent> events) {
    hid::CaptureListenerConfig config;
    config.device_index = kDevice;
    config.dpi_buttons = {kDpiButton};
    config.controls_index = kControlsIndex;
    // A promise takes one value, so this relies on the loop starting a single session per
    // benchmark run; a second set_value would throw. The event sender moves into the listener,
    // which the benchmark thread then owns.
    listener->set_value(hid::CaptureListener(config, std::move(events)));
    (void)co_await stop.receive();
    co_return std::expected<void, hid::CaptureError>{};
}

void BM_CaptureButtonToAction(benchmark::State& state) {
    agent_core::OrchestratorHandles handles{
        std::make_shared<agent_core::Shared<agent_core::HookMaps>>(
            agent_core::HookMaps{agent_core::default_button_actions(), {}}),
        std::make_shared<agent_core::Shared<agent_core::GestureMap>>(),
        std::make_shared<agent_core::Shared<agent_core::DpiCycle>>(),
        std::make_shared<hid::CaptureChannelSlot>(),
        std::make_shared<std::atomic<std::int32_t>>(14),
        std::make_shared<agent_core::ReceiverLease>()};
    handles.dpi_cycle->write(
        [](agent_core::DpiCycle& c) { c.route = hid::DeviceRoute::bolt(kDevice, "bench"); });

    std::atomic<Clock::rep> acted_at{0};
    std::atomic<int> acted{0};
    agent_core::CaptureActions actions{[&](const core::Action&) {
                                           // The stamp is stored before the release increment, so
                                           // a thread that reads the new count with acquire also
                                           // sees this stamp.
                                           acted_at = Clock::now().time_since_epoch().count();
                                           acted.fetch_add(1, std::memory_order_release);
                                           acted.notify_one();
                                       },
                                       {}};
    auto promise = std::make_shared<std::promise<hid::CaptureListener>>();
    auto listener_future = promise->get_future();
    agent_core::CaptureWatcherOptions options;
    options.run_session = [promise](hid::DeviceRoute, hid::CaptureStopReceiver stop,
                                    base::QueueSender<hid::CaptureEvent> events,
                                    agent_core::TargetRouteHandle, bool, bool) {
        return listening_session(promise, std::move(stop), std::move(events));
    };

    asio::io_context ctx;
    auto guard = asio::make_work_guard(ctx);
    asio::cancellation_signal cancel;
    std::atomic<bool> loop_done{false};
    asio::co_spawn(
        ctx, agent_core::capture_watch_loop(handles, actions, std::move(options)),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { loop_done = true; }));
    std::thread watcher([&] { ctx.run(); });
    // Blocks until the session has started on the watcher thread, so no report is sent before
    // there is a listener.
    const hid::CaptureListener listener = listener_future.get();

    const auto press = diverted_buttons({kDpiButton});
    const auto release = diverted_buttons({});
    std::vector<double> latencies_us;
    latencies_us.reserve(1 << 16);
    for (auto _ : state) {
        // Read before the press goes in: read afterwards, the count might already include this
        // press and the wait would never end.
        const int before = acted.load(std::memory_order_acquire);
        const auto start = Clock::now();
        listener.handle(press, false);
        while (acted.load(std::memory_order_acquire) == before)
            acted.wait(before, std::memory_order_acquire);
        // Ends at the action's own stamp, not at this thread's wake-up, so the time to notify and
        // reschedule the waiter is left out.
        const auto latency = Clock::duration(acted_at.load()) - start.time_since_epoch();
        state.SetIterationTime(std::chrono::duration<double>(latency).count());
        latencies_us.push_back(std::chrono::duration<double, std::micro>(latency).count());
        // Clears the held button, so the next press is again a change from released to held; it
        // falls outside the reported time.
        listener.handle(release, false);
    }

    // Posted because a cancellation signal isn't thread-safe: the emit has to happen on the thread
    // that runs the loop.
    asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
    while (!loop_done) std::this_thread::yield();
    guard.reset();
    // Stopping the context before the loop had completed could keep its completion handler from
    // running, and the wait on loop_done would not end.
    ctx.stop();
    watcher.join();

    std::sort(latencies_us.begin(), latencies_us.end());
    // Takes the sample at the truncated rank of the sorted list: with 1000 samples, p = 0.99 gives
    // 0.99 * 999 = 989.01, so index 989. No samples gives 0.
    auto percentile = [&](double p) {
        return latencies_us.empty()
                   ? 0.0
                   : latencies_us[static_cast<std::size_t>(p * (latencies_us.size() - 1))];
    };
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
}
BENCHMARK(BM_CaptureButtonToAction)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
