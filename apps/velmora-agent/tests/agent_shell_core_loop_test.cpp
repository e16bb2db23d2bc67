// The core loop over channels the test feeds, a scripted event tap behind the real hook
// runtime and a recording write layer: what each inventory report, frontmost-application
// report and trust report does to the agent state and to the OS mouse hook, the hook's own
// end and its reinstall, and the loop's end.

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "velmora/agent/core_loop.hpp"
#include "velmora/agent_core/write_requests.hpp"
#include "velmora/base/log.hpp"
#include "velmora/inject/synthetic_events.hpp"
#include "velmora/platform/recording_synthetic_input.hpp"
#include "velmora/platform/scripted_event_tap.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using agent_core::InventoryReport;
using agent_core::InventoryStatus;
using core::Action;
using core::ActionKind;
using B = core::BindableButton;

constexpr auto kWait = 10s;  // for what does come; never reached when all is well
constexpr std::string_view kLog = "velmora_agent";
constexpr std::string_view kInstalling = "accessibility granted — installing OS mouse hook";
constexpr std::string_view kNotGranted =
    "Accessibility not granted — events will not be captured. Open System Settings → Privacy & "
    "Security → Accessibility.";
constexpr std::string_view kPanicked = "hook thread panicked on shutdown: injected failure";
constexpr std::string_view kInventoryClosed =
    "inventory watcher channel closed — marking enumeration unavailable";
const std::string kMouse = "receiver:abc:slot:1";

// A Bolt receiver with one online mouse in slot 1 (key kMouse).
hid::InventoryEntry bolt_mouse() {
    hid::PairedDevice mouse;
    mouse.slot = 1;
    mouse.online = true;
    hid::DeviceModelInfo info;
    info.unit_id = {1, 2, 3, 4};
    info.model_ids = {0x4082, 0, 0};
    mouse.model_info = info;
    hid::InventoryEntry entry;
    entry.name = "USB Receiver";
    entry.receiver.vendor_id = 0x046D;
    entry.receiver.product_id = 0xC548;
    entry.receiver.receiver_uid = "ABC";
    entry.receiver.devices.push_back(mouse);
    return entry;
}

InventoryReport snapshot(std::vector<hid::InventoryEntry> entries) {
    return {InventoryReport::Snapshot{std::move(entries)}};
}
const InventoryReport kMouseScan = snapshot({bolt_mouse()});
const InventoryReport kEmptyScan = snapshot({});
const InventoryReport kUnavailable{InventoryReport::Unavailable{}};
const InventoryReport kWake{InventoryReport::Wake{}};

// Counts the DPI writes the snapshots push; the other writes are not of interest here.
class DpiPushes final : public agent_core::DeviceWrites {
  public:
    void dpi(const agent_core::TargetRouteHandle&, std::optional<hid::DeviceRoute>,
             std::uint32_t) override {
        ++count;
    }
    void smartshift(const agent_core::TargetRouteHandle&, std::optional<hid::DeviceRoute>,
                    hid::SmartShiftSettings) override {}
    void smartshift_toggle(const agent_core::TargetRouteHandle&,
                           std::optional<hid::DeviceRoute>) override {}
    void wheel_mode(const agent_core::TargetRouteHandle&, std::optional<hid::DeviceRoute>,
                    std::optional<hid::WheelResolution>, std::optional<bool>) override {}
    void lighting(hid::DeviceRoute, hid::Rgb) override {}

    std::atomic<int> count = 0;
};

bool on_hook_thread() {
    char name[16] = {};
    return ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 &&
           std::string_view(name) == "velmora-hook";
}

// The real hook runtime over a scripted tap whose trust the test sets; records whether each
// start gave a handle, and counts the loop's own reads of the trust.
class Hooks {
  public:
    platform::ScriptedEventTapService taps;
    std::atomic<bool> tap_trusted = true;

    // The hook thread's next trust check throws; the trust reads `trusted_after` from then on.
    void throw_in_hook_thread(bool trusted_after) {
        trusted_after_ = trusted_after;
        throw_next_ = true;
    }

    // The loop's read of the trust as it stands.
    bool read_trust() {
        std::lock_guard lock(mutex_);
        ++trust_reads_;
        changed_.notify_all();
        return tap_trusted.load();
    }
    bool wait_trust_reads(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return trust_reads_ >= n; });
    }

    std::optional<hook::HookHandle> start(const agent_core::OrchestratorHandles& handles,
                                          const agent_core::EventMonitorHandle& monitor) {
        hook::HookRuntimeOptions options;
        options.tap.service = &taps;
        options.tap.trusted = [this] {
            if (on_hook_thread() && throw_next_.exchange(false)) {
                tap_trusted = trusted_after_.load();
                throw std::runtime_error("injected failure");
            }
            return tap_trusted.load();
        };
        options.tap.slice = 20ms;
        options.injector = &injector_;
        auto handle = hook::start_hook_runtime(handles.hook_maps, handles.dpi_cycle,
                                               handles.target_route, monitor, options);
        std::lock_guard lock(mutex_);
        starts_.push_back(handle.has_value());
        changed_.notify_all();
        return handle;
    }

    // Whether each start so far succeeded.
    std::vector<bool> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    bool wait_starts(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return starts_.size() >= n; });
    }
    // Waits for a successful start after the first `after` starts.
    bool wait_success_after(std::size_t after) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] {
            for (std::size_t i = after; i < starts_.size(); ++i)
                if (starts_[i]) return true;
            return false;
        });
    }

  private:
    platform::RecordingSyntheticInput input_;
    inject::Injector injector_{input_};
    std::atomic<bool> throw_next_ = false;
    std::atomic<bool> trusted_after_ = true;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> starts_;
    int trust_reads_ = 0;
};

// For values that have no event of their own (written by the loop right after a start or a
// stop returns): true once `done` holds, false after kWait.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The runtime (two workers, as the agent has), the state, the three channels and the loop on
// a thread of its own, as velmora-agent-core runs it.
class Core {
  public:
    explicit Core(core::Config config = mouse_config())
        : state_(std::make_shared<agent_core::Guarded<agent_core::AgentState>>(
              agent_core::make_orchestrator(std::move(config)))) {
        std::tie(inventory, inventory_rx_) = base::make_unbounded_queue<InventoryReport>();
        std::tie(app, app_rx_) = base::make_unbounded_queue<std::optional<std::string>>();
        std::tie(trust, trust_rx_) = base::make_unbounded_queue<bool>();
        options.start_hook = [this](const auto& handles, const auto& monitor) {
            return hooks.start(handles, monitor);
        };
        options.trusted = [this] { return hooks.read_trust(); };
        options.accessibility.period = 1ms;  // the reinstall retry's
        for (auto& w : workers_) w = std::thread([this] { io_.run(); });
    }
    ~Core() {
        close_all();
        join();
        work_.reset();
        io_.stop();
        for (auto& w : workers_) w.join();
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The mouse's DPI, and one per-app binding.
    static core::Config mouse_config() {
        core::DeviceConfig mouse;
        mouse.dpi = 1600;
        mouse.per_app_bindings["com.app"] = {{B::Back, Action::of(ActionKind::Find)}};
        core::Config config;
        config.devices.emplace(kMouse, mouse);
        return config;
    }

    void start() {
        CoreLoopInputs inputs{state_, std::make_shared<agent_core::EventMonitor>(),
                              std::move(inventory_rx_), std::move(app_rx_), std::move(trust_rx_)};
        loop_ = std::thread([this, inputs = std::move(inputs)]() mutable {
            run_core_loop(io_, std::move(inputs), options);
        });
    }
    void close_all() {
        inventory = {};
        app = {};
        trust = {};
    }
    void join() {
        if (loop_.joinable()) loop_.join();
    }
    // Runs the loop over what was sent, with every channel closed, to its end.
    void run_to_end() {
        close_all();
        start();
        join();
    }

    agent_core::Guarded<agent_core::AgentState>::Access state() { return state_->lock_blocking(); }
    bool hook_active() { return state()->hook_active->load(); }
    std::size_t logged(std::string_view message) const { return logs_.find(message, kLog).size(); }
    std::size_t logged_anywhere(std::string_view message) const {
        return logs_.find(message).size();
    }

    Hooks hooks;
    CoreOptions options;
    std::shared_ptr<DpiPushes> writes = std::make_shared<DpiPushes>();
    base::QueueSender<InventoryReport> inventory;
    base::QueueSender<std::optional<std::string>> app;
    base::QueueSender<bool> trust;

  private:
    log::CaptureSink logs_{"info"};
    agent_core::ScopedDeviceWrites scope_{writes};
    AgentStateHandle state_;
    base::QueueReceiver<InventoryReport> inventory_rx_;
    base::QueueReceiver<std::optional<std::string>> app_rx_;
    base::QueueReceiver<bool> trust_rx_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread workers_[2];
    std::thread loop_;
};

// --- inventory reports --------------------------------------------------------------------

TEST(CoreLoopInventory, ReportsThenTheChannelsEnd) {
    struct Case {
        const char* name;
        std::vector<InventoryReport> reports;  // then the channel closes
        InventoryStatus status;
        std::size_t entries;
        bool force_push;
        int dpi_pushes;
    };
    const Case cases[] = {
        {"closed before any report", {}, InventoryStatus::Unavailable, 0, false, 0},
        {"unavailable", {kUnavailable}, InventoryStatus::Unavailable, 0, false, 0},
        {"one scan", {kMouseScan}, InventoryStatus::Enumerated, 1, false, 1},
        {"scan, then unavailable",
         {kMouseScan, kUnavailable},
         InventoryStatus::Enumerated,
         1,
         false,
         1},
        {"unavailable, then a scan",
         {kUnavailable, kMouseScan},
         InventoryStatus::Enumerated,
         1,
         false,
         1},
        {"the last scan's entries stay",
         {kMouseScan, kEmptyScan},
         InventoryStatus::Enumerated,
         0,
         false,
         1},
        // A device seen for the first time is pushed once more, at the next scan only.
        {"three scans",
         {kMouseScan, kMouseScan, kMouseScan},
         InventoryStatus::Enumerated,
         1,
         false,
         2},
        {"a wake makes the next scan push again",
         {kMouseScan, kMouseScan, kMouseScan, kWake, kMouseScan, kMouseScan},
         InventoryStatus::Enumerated,
         1,
         false,
         3},
        {"a wake waits for the next scan",
         {kMouseScan, kWake},
         InventoryStatus::Enumerated,
         1,
         true,
         1},
        {"a wake before any scan", {kWake}, InventoryStatus::Unavailable, 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        for (const auto& r : c.reports) core.inventory.send(r);
        core.run_to_end();
        auto state = core.state();
        EXPECT_EQ(state->inventory.status, c.status);
        EXPECT_EQ(state->inventory.entries.size(), c.entries);
        EXPECT_EQ(state->force_push, c.force_push);
        EXPECT_EQ(core.writes->count.load(), c.dpi_pushes);
        EXPECT_EQ(core.logged(kInventoryClosed), 1u);
        EXPECT_EQ(core.logged(kInstalling), 0u);
    }
}

TEST(CoreLoopInventory, AppliedScanNamesTheLiveDevice) {
    Core core;
    core.inventory.send(kMouseScan);
    core.run_to_end();
    auto state = core.state();
    ASSERT_EQ(state->live_devices.size(), 1u);
    EXPECT_EQ(state->live_devices[0].key, kMouse);
    EXPECT_EQ(state->inventory.entries, std::vector{bolt_mouse()});
}

TEST(CoreLoop, AClosedChannelLeavesTheOthersServed) {
    Core core;
    core.inventory = {};
    core.trust = {};
    core.start();
    ASSERT_TRUE(eventually([&] { return core.logged(kInventoryClosed) == 1; }));
    core.app.send("com.app");
    core.app = {};
    core.join();
    EXPECT_EQ(core.state()->frontmost_app, "com.app");
}

// --- frontmost application ----------------------------------------------------------------

TEST(CoreLoopFrontmostApp, PerAppBindingsFollowTheLastReport) {
    struct Case {
        std::vector<std::optional<std::string>> reports;
        std::optional<std::string> frontmost;
        bool per_app;  // Back runs the per-app action
    };
    const Case cases[] = {
        {{"com.app"}, "com.app", true},
        {{"com.app", "com.other"}, "com.other", false},
        {{"com.app", std::nullopt}, std::nullopt, false},
        {{"com.other", "com.app", "com.app"}, "com.app", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frontmost.value_or("none"));
        Core core;
        core.inventory.send(kMouseScan);
        for (const auto& a : c.reports) core.app.send(a);
        core.run_to_end();
        auto state = core.state();
        EXPECT_EQ(state->frontmost_app, c.frontmost);
        const auto back = state->hook_maps->snapshot().buttons.at(B::Back);
        EXPECT_EQ(back == Action::of(ActionKind::Find), c.per_app);
    }
}

TEST(CoreLoopFrontmostApp, WithoutADeviceAChangeStillRebuildsTheMapsAndAnEqualReportNothing) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},  // equal to the start value
        {"com.app", true},
    };
    for (const auto& [report, rebuilt] : cases) {
        SCOPED_TRACE(report.value_or("none"));
        Core core;
        agent_core::store_hook_maps(core.state()->hook_maps, {});  // no button bound at all
        core.app.send(report);
        core.run_to_end();
        auto state = core.state();
        EXPECT_EQ(state->active_device(), nullptr);
        EXPECT_EQ(state->hook_maps->snapshot().buttons.empty(), !rebuilt);
    }
}

// --- Accessibility trust and the OS mouse hook --------------------------------------------

TEST(CoreLoopTrust, ReportsStartAndStopTheHookAndTheLoopsEndStopsIt) {
    struct Case {
        const char* name;
        std::vector<bool> reports;
        bool tap_trusted;
        std::vector<bool> starts;  // whether each start gave a hook
    };
    const Case cases[] = {
        {"the watcher could not start", {}, true, {}},
        {"granted", {true}, true, {true}},
        {"granted twice", {true, true}, true, {true}},
        {"not trusted", {false}, true, {}},
        {"granted, revoked, granted", {true, false, true}, true, {true, true}},
        {"revoked, granted, revoked", {false, true, false}, true, {true}},
        // No retry until the trust changes twice: the watcher's next word decides.
        {"a failed start", {true}, false, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        core.hooks.tap_trusted = c.tap_trusted;
        for (bool t : c.reports) core.trust.send(t);
        core.run_to_end();
        EXPECT_EQ(core.hooks.starts(), c.starts);
        EXPECT_EQ(core.logged(kInstalling), c.starts.size());
        EXPECT_FALSE(core.hooks.taps.installed());
        EXPECT_FALSE(core.hook_active());
    }
}

TEST(CoreLoopTrust, HookActiveFollowsTheHook) {
    Core core;
    core.start();
    core.trust.send(true);
    ASSERT_TRUE(core.hooks.taps.wait_enabled(kWait));
    EXPECT_TRUE(eventually([&] { return core.hook_active(); }));
    core.trust.send(false);
    ASSERT_TRUE(core.hooks.taps.wait_removed(kWait));
    EXPECT_TRUE(eventually([&] { return !core.hook_active(); }));
    EXPECT_EQ(core.hooks.starts(), std::vector{true});
}

// A hook that ends by itself is reported and put back while the trust holds, whatever ended
// it; the trust is read as it stands, and a revoke is no grant: no install is tried for it.
TEST(CoreLoopTrust, AHookThatEndsByItselfIsPutBackOnlyWhileTheTrustHolds) {
    enum class End { RunLoop, Throw, ThrowAndRevoke, Revoke };
    struct Case {
        const char* name;
        End end;
        bool reinstalled;
    };
    const Case cases[] = {
        {"its run loop ended", End::RunLoop, true},
        {"its thread threw", End::Throw, true},
        {"its thread threw as the trust went", End::ThrowAndRevoke, false},
        {"the trust went", End::Revoke, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        core.start();
        core.trust.send(true);
        ASSERT_TRUE(core.hooks.taps.wait_enabled(kWait));
        switch (c.end) {
            case End::RunLoop:
                core.hooks.taps.end_run_loop();
                break;
            case End::Throw:
                core.hooks.throw_in_hook_thread(true);
                break;
            case End::ThrowAndRevoke:
                core.hooks.throw_in_hook_thread(false);
                break;
            case End::Revoke:
                core.hooks.tap_trusted = false;
                break;
        }
        if (c.reinstalled) {
            EXPECT_TRUE(core.hooks.wait_starts(2));
            EXPECT_TRUE(core.hooks.taps.wait_enabled(kWait));
            EXPECT_TRUE(eventually([&] { return core.hook_active(); }));
        } else {
            EXPECT_TRUE(core.hooks.wait_trust_reads(3));  // the first look and two retries
            EXPECT_TRUE(eventually([&] { return !core.hook_active(); }));
        }
        core.close_all();
        core.join();
        const auto starts = c.reinstalled ? std::vector{true, true} : std::vector{true};
        EXPECT_EQ(core.hooks.starts(), starts);
        EXPECT_EQ(core.logged(kInstalling), starts.size());
        EXPECT_EQ(core.logged_anywhere(kNotGranted), 0u);
        const bool threw = c.end == End::Throw || c.end == End::ThrowAndRevoke;
        EXPECT_EQ(core.logged_anywhere(kPanicked), threw ? 1u : 0u);
    }
}

// Trust withdrawn and granted again between two of the watcher's samples: the watcher
// reports nothing, the hook ends by itself, and the trust is looked at once a period until it
// holds again; only then is the hook installed.
TEST(CoreLoopTrust, TrustLostBetweenSamplesIsReinstalledOnceItHolds) {
    Core core;
    core.start();
    core.trust.send(true);
    ASSERT_TRUE(core.hooks.wait_starts(1));
    core.hooks.tap_trusted = false;
    ASSERT_TRUE(core.hooks.wait_trust_reads(3));  // the hook's end, then two retries
    EXPECT_TRUE(eventually([&] { return !core.hook_active(); }));
    core.hooks.tap_trusted = true;
    ASSERT_TRUE(core.hooks.wait_success_after(1));
    ASSERT_TRUE(core.hooks.taps.wait_enabled(kWait));
    EXPECT_TRUE(eventually([&] { return core.hook_active(); }));
    core.close_all();
    core.join();
    // No start while the trust was gone, and nothing after the second.
    EXPECT_EQ(core.hooks.starts(), (std::vector{true, true}));
    EXPECT_EQ(core.logged(kInstalling), 2u);
    EXPECT_EQ(core.logged_anywhere(kNotGranted), 0u);
}

// A revoke the watcher does see makes a pending retry moot; the next grant installs at once.
TEST(CoreLoopTrust, AReportedRevokeAndGrantDoNotWaitForTheRetry) {
    Core core;
    core.options.accessibility.period = std::chrono::hours(1);
    core.start();
    core.trust.send(true);
    ASSERT_TRUE(core.hooks.wait_starts(1));
    core.hooks.tap_trusted = false;
    ASSERT_TRUE(core.hooks.wait_trust_reads(1));  // the hook's end finds the trust gone
    core.trust.send(false);
    core.hooks.tap_trusted = true;
    core.trust.send(true);
    ASSERT_TRUE(core.hooks.wait_starts(2));
    ASSERT_TRUE(core.hooks.taps.wait_enabled(kWait));
    EXPECT_TRUE(eventually([&] { return core.hook_active(); }));
    core.close_all();
    core.join();
    EXPECT_EQ(core.hooks.starts(), (std::vector{true, true}));
    EXPECT_FALSE(core.hooks.taps.installed());
}

}  // namespace
}  // namespace velmora::agent
