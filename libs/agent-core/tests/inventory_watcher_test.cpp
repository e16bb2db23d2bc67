// The inventory watcher with a scripted scanner, wall clock and hot-plug stream.

#include "velmora/agent_core/watchers/inventory_watcher.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "velmora/base/log.hpp"
#include "watcher_test_support.hpp"

namespace velmora::agent_core {
namespace {

using namespace std::chrono_literals;
using testing::next;
using ScanResult = std::expected<hid::InventorySnapshot, hid::TransportError>;
using WallTime = std::chrono::system_clock::time_point;

// No devices, and nothing opened: the scanner's state needs an access layer, never used.
class NullHidAccess final : public platform::HidAccess {
  public:
    std::expected<std::vector<platform::HidDeviceInfo>, platform::HidError> enumerate() override {
        return std::vector<platform::HidDeviceInfo>{};
    }
    std::expected<platform::HidOpened, platform::HidError> open(
        const platform::HidDeviceInfo&) override {
        return std::unexpected(platform::HidError::not_connected());
    }
    base::QueueReceiver<platform::HotplugEvent> watch_hotplug() override { return {}; }
};

// One entry whose name tells the scans apart in the reports.
hid::InventorySnapshot snapshot(std::string name) {
    hid::InventorySnapshot s;
    s.entries.push_back(hid::InventoryEntry{std::move(name), {}});
    return s;
}
// A failed scan as the scanner would return it; its message is what the warning is later checked
// for.
ScanResult failure() {
    return std::unexpected(hid::TransportError::hid(platform::HidError::message("gone")));
}
InventoryReport snapshot_report(std::string name) {
    return {InventoryReport::Snapshot{snapshot(std::move(name)).entries}};
}
const InventoryReport kWake{InventoryReport::Wake{}};
const InventoryReport kUnavailable{InventoryReport::Unavailable{}};

// Each scan waits for the test to hand it its result; each call is announced.
struct Scripted {
    // The scan state is given a bare pointer to this, so the Scripted has to outlive the runtime.
    // The tests declare it first for that reason.
    NullHidAccess access;
    base::QueueSender<ScanResult> results;
    base::QueueSender<int> scan_called;
    base::QueueReceiver<int> scans;  // the test's end of scan_called
    // Shared so that a scan still waiting for its result keeps the receiver alive by itself.
    std::shared_ptr<base::QueueReceiver<ScanResult>> pending;
    std::mutex clock_mutex;
    std::deque<WallTime> clock;  // the last value repeats
    // Left empty, the watch fails and the watcher polls only. A test that wants a stream fills
    // this before the loop starts.
    std::optional<base::QueueReceiver<platform::HotplugEvent>> hotplug;

    // Creates the queues behind results and scans, so it has to be called before a test sends a
    // result or waits for a scan. The hooks capture this, so the object must stay where it is
    // afterwards.
    InventoryWatcherOptions options(std::chrono::steady_clock::duration period = 2s) {
        auto [r_tx, r_rx] = base::make_unbounded_queue<ScanResult>();
        auto [c_tx, c_rx] = base::make_unbounded_queue<int>();
        results = std::move(r_tx);
        pending = std::make_shared<base::QueueReceiver<ScanResult>>(std::move(r_rx));
        scan_called = std::move(c_tx);
        scans = std::move(c_rx);

        InventoryWatcherOptions o;
        o.period = period;
        o.hotplug_settle = 1ms;
        o.hooks.make_state = [this] {
            return std::make_unique<hid::ScanState>(hid::ScanOptions{}, &access);
        };
        o.hooks.scan = [this](hid::ScanState&) { return scan(pending, scan_called); };
        o.hooks.watch_hotplug = [this] { return watch(this); };
        o.hooks.wall_clock = [this] {
            std::lock_guard lock(clock_mutex);
            auto now = clock.empty() ? WallTime{} : clock.front();
            // Each reading uses up one value until the last, which stays, so a loop that reads
            // more often than scripted sees time stand still instead of an empty queue.
            if (clock.size() > 1) clock.pop_front();
            return now;
        };
        return o;
    }

    // Static, with its arguments by value, so the suspended coroutine depends on neither the
    // object nor the lambda that started it.
    static asio::awaitable<ScanResult> scan(std::shared_ptr<base::QueueReceiver<ScanResult>> rx,
                                            base::QueueSender<int> called) {
        called.send(1);
        auto result = co_await rx->receive();
        // The queue is closed once the test has dropped its sender; the scan then fails instead of
        // waiting for ever.
        if (!result) co_return failure();
        co_return std::move(*result);
    }
    static asio::awaitable<
        std::expected<base::QueueReceiver<platform::HotplugEvent>, hid::TransportError>>
    watch(Scripted* self) {
        // Only the error is taken from failure(), because the two expected types carry different
        // values.
        if (!self->hotplug) co_return std::unexpected(failure().error());
        // The stream is moved out, so it can be watched once per Scripted.
        co_return std::move(*self->hotplug);
    }
};

// Without a hot-plug stream the period is not waited for in earnest: scans are paced by
// their scripted results.
InventoryWatcherOptions polling_only(Scripted& s) {
    auto o = s.options();
    o.hooks.sleep = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; };
    return o;
}

TEST(InventoryWatcher, AGapOfExactlyThePeriodPlusSixtySecondsIsNoWake) {
    log::CaptureSink logs;
    Scripted s;
    const WallTime t0 = WallTime{} + std::chrono::hours(1000);
    // Six readings for five scans, as one is taken before the first and each later one is compared
    // with its predecessor. With the period of 2 s the limit is 2 + 60 = 62 s. The gaps are 0, 62
    // s, 62 s and 1 ns, a step backwards, and 600 s, so only the third and the fifth are wakes.
    s.clock = {t0, t0, t0 + 62s, t0 + 124s + 1ns, t0 + 10s, t0 + 10s + 10min};
    auto [tx, rx] = base::make_unbounded_queue<InventoryReport>();
    testing::RuntimeThread runtime;
    runtime.spawn(inventory_watch_loop(std::move(tx), polling_only(s)));

    // All results are queued up front, so the loop runs through them without pause and the order
    // of the reports is what the test checks.
    for (const char* name : {"a", "b", "c", "d", "e"}) s.results.send(snapshot(name));
    EXPECT_EQ(next(rx), snapshot_report("a"));
    EXPECT_EQ(next(rx), snapshot_report("b"));  // exactly 62 s later: no wake
    EXPECT_EQ(next(rx), kWake);                 // 62 s and 1 ns: a wake, ahead of the scan
    EXPECT_EQ(next(rx), snapshot_report("c"));
    EXPECT_EQ(next(rx), snapshot_report("d"));  // the clock went backwards: no wake
    EXPECT_EQ(next(rx), kWake);                 // ten minutes asleep
    EXPECT_EQ(next(rx), snapshot_report("e"));

    auto wakes = logs.find("wall-clock gap — assuming a system wake",
                           "velmora_agent_core::watchers::inventory");
    ASSERT_EQ(wakes.size(), 2u);
    EXPECT_EQ(wakes[0].level, log::Level::Info);
    // The elapsed time is logged to the nanosecond, which shows that the gap was not rounded
    // before it was compared.
    EXPECT_EQ(wakes[0].get("elapsed"), "62.000000001s");
    EXPECT_EQ(wakes[1].get("elapsed"), "600s");
    EXPECT_EQ(logs.find("hotplug watch unavailable — polling only").size(), 1u);
}

TEST(InventoryWatcher, TheThirdFailedScanReportsUnavailableAndLaterScansRecover) {
    log::CaptureSink logs;
    Scripted s;
    auto [tx, rx] = base::make_unbounded_queue<InventoryReport>();
    testing::RuntimeThread runtime;
    runtime.spawn(inventory_watch_loop(std::move(tx), polling_only(s)));

    // The count is over the watcher's life: successes in between do not reset it.
    for (auto result : {failure(), ScanResult(snapshot("a")), failure(), failure(),
                        ScanResult(snapshot("b")), failure(), ScanResult(snapshot("b"))})
        s.results.send(result);
    // The results are fail, a, fail, fail, b, fail, b. The first two failures send nothing, the
    // third sends Unavailable after a, and the fourth is silent again, so the two b reports follow
    // each other directly.
    EXPECT_EQ(next(rx), snapshot_report("a"));
    EXPECT_EQ(next(rx), kUnavailable);
    EXPECT_EQ(next(rx), snapshot_report("b"));
    EXPECT_EQ(next(rx), snapshot_report("b"));  // unchanged entries are sent again
    EXPECT_EQ(logs.find("enumerate failed during watch tick — keeping last snapshot").size(), 4u);
    auto warned = logs.find("enumerate failed during watch tick — keeping last snapshot");
    EXPECT_EQ(warned[0].get("error"), "Hid(Message(\"gone\"))");
}

TEST(InventoryWatcher, HotplugBurstsCostOneEarlyScanAndAnEndedStreamFallsBackToPolling) {
    log::CaptureSink logs;
    Scripted s;
    auto [hp_tx, hp_rx] = base::make_unbounded_queue<platform::HotplugEvent>();
    s.hotplug = std::move(hp_rx);
    auto [tx, rx] = base::make_unbounded_queue<InventoryReport>();
    testing::RuntimeThread runtime;
    // A period that never runs out in the test: every scan after the first is a reaction.
    runtime.spawn(inventory_watch_loop(std::move(tx), s.options(std::chrono::hours(1))));

    // The first scan has begun and waits for its result. The three events below are thus queued
    // while it is busy and are found together once it is done.
    ASSERT_EQ(next(s.scans), 1);
    const platform::HotplugEvent connected{platform::HotplugEvent::Connected{}};
    const platform::HotplugEvent disconnected{platform::HotplugEvent::Disconnected{7}};
    hp_tx.send(connected);
    hp_tx.send(disconnected);
    hp_tx.send(connected);
    s.results.send(snapshot("a"));
    EXPECT_EQ(next(rx), snapshot_report("a"));
    // The period is an hour, so this scan can only come from the events.
    ASSERT_EQ(next(s.scans), 1);  // the early scan
    s.results.send(snapshot("b"));
    EXPECT_EQ(next(rx), snapshot_report("b"));
    auto early = logs.find("hotplug event — enumerating early");
    // Three events, one early scan and one log line, which names the first of them.
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].get("event"), "Connected");

    // The stream ends: a scan at once, without waiting for the period.
    hp_tx = {};
    ASSERT_EQ(next(s.scans), 1);
    EXPECT_EQ(logs.find("hotplug stream ended — falling back to pure polling").size(), 1u);
    EXPECT_EQ(s.scans.try_receive().error(), base::RecvError::Empty);
}

// A plain function and not a coroutine lambda: its parameter lives in the coroutine frame, whereas
// a lambda's captures would be gone once the lambda is destroyed.
asio::awaitable<void> wait_for_gate(std::shared_ptr<base::QueueReceiver<int>> gate) {
    (void)co_await gate->receive();
}

TEST(InventoryWatcher, EndsAtTheFirstSendThatFindsTheReceiverGone) {
    // The loop has two places that can meet a missing receiver, the wake report and the snapshot.
    // Each round steers it to one of them.
    for (bool wake_first : {false, true}) {
        log::CaptureSink logs;
        Scripted s;
        const WallTime t0 = WallTime{} + std::chrono::hours(1000);
        // The third reading belongs to the second scan. An hour's jump makes the wake the first
        // thing sent after the pause; without it the snapshot is.
        s.clock = {t0, t0, wake_first ? t0 + 1h : t0};
        auto [tx, rx] = base::make_unbounded_queue<InventoryReport>();
        // The pause after the first scan lasts until the receiver is gone.
        auto [gate_tx, gate_rx] = base::make_unbounded_queue<int>();
        auto gate = std::make_shared<base::QueueReceiver<int>>(std::move(gate_rx));
        auto options = s.options();
        // Holds the loop between its two scans, so the receiver is surely gone before the second
        // round begins.
        options.hooks.sleep = [gate](std::chrono::steady_clock::duration) {
            return wait_for_gate(gate);
        };
        testing::RuntimeThread runtime;
        runtime.spawn(inventory_watch_loop(std::move(tx), std::move(options)));
        s.results.send(snapshot("a"));
        EXPECT_EQ(next(rx), snapshot_report("a"));
        rx = {};
        // Queued before the gate opens, so the second scan has its result ready and cannot hold
        // the loop up.
        s.results.send(snapshot("b"));
        gate_tx.send(1);
        ASSERT_TRUE(testing::eventually([&] { return runtime.done(); }));
        // Only a failed snapshot send logs this line. When the wake report finds no receiver the
        // loop ends without it, so zero is expected there.
        EXPECT_EQ(logs.find("inventory watcher receiver dropped — exiting").size(),
                  wake_first ? 0u : 1u);
    }
}

TEST(InventoryWatcher, AThreadThatCannotStartReportsUnavailableAndCloses) {
    log::CaptureSink logs;
    auto [tx, rx] = base::make_unbounded_queue<InventoryReport>();
    spawn_inventory_watcher(
        std::move(tx), {},
        [](std::string, std::function<void()>) -> std::expected<std::thread, std::string> {
            return std::unexpected(std::string("no threads left"));
        });
    // The report is queued before the sender goes, and a closed queue still hands out what it
    // holds. The receiver therefore learns that scanning is unavailable first and sees Closed
    // afterwards.
    EXPECT_EQ(rx.try_receive(), kUnavailable);
    EXPECT_EQ(rx.try_receive().error(), base::RecvError::Closed);
    auto warned = logs.find("could not spawn inventory watcher — device scanning unavailable");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].get("error"), "no threads left");
}

TEST(InventoryWatcher, DefaultsAreTwoSecondsAndFourHundredMilliseconds) {
    InventoryWatcherOptions o;
    EXPECT_EQ(o.period, 2s);
    EXPECT_EQ(o.hotplug_settle, 400ms);
    // The period plus sixty seconds: 2 + 60 = 62. The clock readings in the wake test are built on
    // this value and must change with it.
    EXPECT_EQ(wake_gap(o.period), 62s);
}

}  // namespace
}  // namespace velmora::agent_core
