/*
 * Drives WriteJobs against a fake device and judges it by two records: the lines of device calls
 * and the log events under one target. The fixture plugs FakeDevice's operations into
 * WriteJobOptions and holds the target slot that the requests are given. A usual test sets the
 * target and the fake's switches, queues writes, waits with wait_idle, and only then reads both
 * records, because the device calls run on worker threads. Where writes have to queue up, the
 * first one is held inside the fake until `release` is set. Limits run on the real clock, or on
 * `seconds` when a test moves time itself.
 */
#include "velmora/agent_core/write_jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "velmora/base/log.hpp"

namespace velmora::agent_core {
namespace {

using namespace std::chrono_literals;
using hid::DeviceRoute;
using hid::HidError;
using Strings = std::vector<std::string>;

// Events under other log targets are left out by this filter, so messages() can be compared with a
// complete list.
constexpr std::string_view kTarget = "velmora_agent_core::hardware";

// A stand-in channel handle: never dereferenced by the fake device, only compared.
ChannelHandle fake_channel(int n) {
    // Static storage gives every `n` from 0 to 3 its own address for the whole run, so two handles
    // made with the same `n` compare equal through get().
    static char tags[4];
    // The handle owns the int but points at the tag, so dropping the last copy frees the int and
    // touches no channel.
    return ChannelHandle(std::make_shared<int>(n),
                         reinterpret_cast<hidpp::HidppChannel*>(&tags[n]));
}

// Suspends the coroutine instead of blocking its thread. The timer can therefore be cancelled,
// which is how a call that would sleep for an hour still ends at a write's limit.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Records every device operation as one line; a call whose line `hangs` names never answers.
struct FakeDevice {
    // Guards `calls` alone. The switches below are plain members, so tests set them before
    // queueing the writes that read them, or while the jobs are idle.
    std::mutex mutex;
    Strings calls;
    // Also serves as a hook that runs on each call: a function that does something and returns
    // false, such as moving the test clock, lets the call go on to answer.
    std::function<bool(const std::string&)> hangs;
    // Fails resolve() only and wins over `op_error` there. `op_error` comes back from call() and
    // so fails whichever operation is made, resolving included.
    std::optional<HidError> resolve_error;
    std::optional<HidError> op_error;
    std::atomic<bool> release{false};  // ends calls that `waits_for_release` names
    // Keeps one chosen write running while the test queues others behind it. Left empty, no call
    // waits.
    std::function<bool(const std::string&)> waits_for_release;
    std::chrono::milliseconds delay{0};  // every call answers this late
    hid::SmartShiftMode toggled_to = hid::SmartShiftMode::Free;
    // The two handles carry different tags, so a call line shows whether the write reused the
    // target's channel or went through resolve().
    ChannelHandle target = fake_channel(0);
    ChannelHandle resolved = fake_channel(1);

    std::condition_variable called;

    // Waits until a call with this line has been made.
    bool wait_for_call(const std::string& line) {
        // The wait gives up the mutex while it sleeps, so call() can add lines meanwhile. The
        // condition is tested before the first sleep, so a call made earlier is found too. The
        // result is false after 10 s.
        std::unique_lock lock(mutex);
        return called.wait_for(
            lock, 10s, [&] { return std::find(calls.begin(), calls.end(), line) != calls.end(); });
    }

    Strings take() {
        std::lock_guard lock(mutex);
        // Empties the record as it reads it, so a second take() returns only what came later.
        return std::exchange(calls, {});
    }

    std::string via(const ChannelHandle& channel) const {
        // Any handle other than the target's reads as "resolved"; nothing checks that it is really
        // the one resolve() gave out.
        return channel.get() == target.get() ? "target" : "resolved";
    }

    // The line is recorded before anything can wait, so a call that hangs or is cancelled still
    // shows up in `calls`. Then come the hang, the delay and the release, in that order, and
    // `op_error` is read last.
    asio::awaitable<std::optional<HidError>> call(std::string line) {
        {
            // This scope ends before the first co_await. Holding the mutex across a suspension
            // would block take() and wait_for_call() for as long as the call is held.
            std::lock_guard lock(mutex);
            calls.push_back(line);
        }
        called.notify_all();
        // An hour is far beyond the limits and waits used here, so only cancellation ends this
        // call. The wait then throws, and the operation returns no result.
        if (hangs && hangs(line)) co_await pause(std::chrono::hours(1));
        if (delay.count() > 0) co_await pause(delay);
        // `hangs` has already run by now, so a hook there can set `release` for a call on another
        // worker that is polling in this loop.
        if (waits_for_release && waits_for_release(line))
            while (!release) co_await pause(1ms);
        co_return op_error;
    }

    DeviceJob<ChannelHandle> resolve(DeviceRoute route) {
        auto error = co_await call("resolve " + route.display());
        // The attempt is already recorded, so a failed resolve still leaves its "resolve ..."
        // line.
        if (resolve_error) co_return std::unexpected(*resolve_error);
        if (error) co_return std::unexpected(*error);
        co_return resolved;
    }
    DeviceJob<void> dpi(ChannelHandle channel, std::uint8_t index, std::uint16_t dpi) {
        auto error = co_await call("dpi " + std::to_string(index) + " " + std::to_string(dpi) +
                                   " " + via(channel));
        if (error) co_return std::unexpected(*error);
        co_return std::expected<void, HidError>{};
    }
    DeviceJob<void> smartshift(ChannelHandle channel, std::uint8_t index,
                               hid::SmartShiftSettings s) {
        auto error = co_await call("smartshift " + std::to_string(index) + " " +
                                   std::string(hid::debug_name(s.mode)) + " " + via(channel));
        if (error) co_return std::unexpected(*error);
        co_return std::expected<void, HidError>{};
    }
    DeviceJob<hid::SmartShiftMode> toggle(ChannelHandle channel, std::uint8_t index) {
        auto error = co_await call("toggle " + std::to_string(index) + " " + via(channel));
        if (error) co_return std::unexpected(*error);
        // The fake keeps no wheel state: it reports the mode the test put in `toggled_to`, however
        // often it is toggled.
        co_return toggled_to;
    }
    DeviceJob<hid::ScrollWheelMode> wheel(ChannelHandle channel, std::uint8_t index,
                                          std::optional<hid::WheelResolution> r,
                                          std::optional<bool> inverted, bool check) {
        // An absent field becomes "-". A Low resolution without inversion gives "wheel 1 Low -
        // target"; High with inversion gives "wheel 1 High inverted check target".
        std::string line = "wheel " + std::to_string(index) + " " +
                           (r ? std::string(hid::debug_name(*r)) : "-") + " " +
                           (inverted ? (*inverted ? "inverted" : "upright") : "-") +
                           (check ? " check " : " ") + via(channel);
        auto error = co_await call(line);
        if (error) co_return std::unexpected(*error);
        co_return hid::ScrollWheelMode{};
    }
    // Takes the route itself, not a channel, so its line names no channel. Of the colour only red
    // is recorded, enough to tell two writes apart.
    DeviceJob<void> lighting(DeviceRoute route, hid::Rgb c) {
        auto error = co_await call("lighting " + route.display() + " " + std::to_string(c.r));
        if (error) co_return std::unexpected(*error);
        co_return std::expected<void, HidError>{};
    }

    // The functions capture `this`, so the FakeDevice has to outlive the workers that call them.
    DeviceOps ops() {
        DeviceOps o;
        // resolve() takes its route by value, so the coroutine keeps its own copy and does not
        // depend on the reference once it is suspended. lighting() does the same.
        o.resolve = [this](const DeviceRoute& r) { return resolve(r); };
        o.apply_dpi = [this](ChannelHandle c, std::uint8_t i, std::uint16_t d) {
            return dpi(std::move(c), i, d);
        };
        o.write_smartshift = [this](ChannelHandle c, std::uint8_t i, hid::SmartShiftSettings s) {
            return smartshift(std::move(c), i, s);
        };
        o.toggle_smartshift = [this](ChannelHandle c, std::uint8_t i) {
            return toggle(std::move(c), i);
        };
        o.apply_wheel_mode = [this](ChannelHandle c, std::uint8_t i,
                                    std::optional<hid::WheelResolution> r, std::optional<bool> v,
                                    bool check) { return wheel(std::move(c), i, r, v, check); };
        o.set_lighting = [this](const DeviceRoute& r, hid::Rgb c) { return lighting(r, c); };
        return o;
    }
};

// In call lines this route shows as device index 1, while the direct route below shows as 255.
const DeviceRoute kBolt = DeviceRoute::bolt(1, "ABC");
const DeviceRoute kDirect = DeviceRoute::direct(0x046D, 0xC08B);

struct WriteJobsTest : ::testing::Test {
    // Captures from debug level up, because the event for an unsupported wheel mode is logged at
    // Debug and would be missed otherwise.
    log::CaptureSink capture{"debug"};
    FakeDevice device;
    // Counts worker starts. One start for several writes means they shared a worker; two starts
    // mean a second one was needed. It counts only for options made by jobs().
    std::atomic<int> spawned{0};
    TargetRouteHandle target = std::make_shared<hid::CaptureChannelSlot>();

    std::unique_ptr<WriteJobs> jobs(WriteDuration deadline = 5s) {
        WriteJobOptions options{device.ops(), deadline, {}, {}};
        options.spawn = [this](std::function<void()> body) -> std::expected<void, std::string> {
            ++spawned;
            // The thread is detached and nobody joins it, so wait_idle is a test's only sign that
            // the queued writes are over. The empty result returned next reports a successful
            // start.
            std::thread(std::move(body)).detach();
            return {};
        };
        return std::make_unique<WriteJobs>(std::move(options));
    }
    // Deadlines on a clock the test moves by setting `seconds`.
    std::atomic<std::int64_t> seconds{0};
    // Leaves `spawn` unset, so `spawned` stays 0 with these options. The clock starts at zero and
    // stands still until a test changes `seconds`, which is atomic because other threads may read
    // it.
    WriteJobOptions on_test_clock() {
        WriteJobOptions options{device.ops(), 5s, {}, {}};
        options.clock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds));
        };
        return options;
    }
    void set_target(DeviceRoute route) {
        // Replaces the whole target. The channel is `device.target` whatever the route, so
        // "target" in a call line means that this slot was used.
        target->write([&](std::optional<hid::CaptureTarget>& t) {
            t = hid::CaptureTarget{std::move(route), device.target};
        });
    }
    std::vector<log::Event> find(std::string_view message) {
        return capture.find(message, kTarget);
    }
    Strings messages() {
        Strings out;
        for (auto& e : capture.events())
            if (e.target == kTarget) out.push_back(e.message);
        // Keeps the order of the events, so comparing with a list checks their sequence as well as
        // their text.
        return out;
    }
};

// The requests are turned down before they return: no worker starts, and the messages are read
// without wait_idle. The last request has a route but neither wheel field, so it gets a different
// message.
TEST_F(WriteJobsTest, WithoutARouteOnlyTheSkipIsLogged) {
    auto w = jobs();
    w->dpi(target, std::nullopt, 800);
    w->smartshift(target, std::nullopt, {});
    w->smartshift_toggle(target, std::nullopt);
    w->wheel_mode(target, std::nullopt, std::nullopt, std::nullopt);
    w->wheel_mode(target, kBolt, std::nullopt, std::nullopt);
    EXPECT_EQ(spawned, 0);
    EXPECT_EQ(messages(), (Strings{"no target device — DPI write skipped",
                                   "no target device — SmartShift write skipped",
                                   "no target device — SmartShift toggle skipped",
                                   "no target device — wheel mode write skipped",
                                   "no configured wheel mode fields — write skipped"}));
    EXPECT_EQ(find("no target device — DPI write skipped")[0].get("dpi"), "800");
    auto wheel = find("no target device — wheel mode write skipped")[0];
    // An absent optional is logged as "None"; a present one is wrapped, as in "Some(High)".
    EXPECT_EQ(wheel.get("resolution"), "None");
    EXPECT_EQ(wheel.get("inverted"), "None");
}

// Waiting after each request matters: writes of one setting to one device would otherwise replace
// each other while queued, and the order between devices would not be fixed.
TEST_F(WriteJobsTest, TheTargetChannelIsReusedOnlyForAnExactRouteMatch) {
    auto w = jobs();
    set_target(kBolt);
    w->dpi(target, kBolt, 800);
    ASSERT_TRUE(w->wait_idle(5s));
    w->dpi(target, DeviceRoute::bolt(1, "abc"), 900);  // case differs: not the target
    ASSERT_TRUE(w->wait_idle(5s));
    w->dpi(target, DeviceRoute::bolt(2, "ABC"), 1000);
    ASSERT_TRUE(w->wait_idle(5s));
    w->dpi(target, DeviceRoute::unifying(1, "ABC"), 1100);
    ASSERT_TRUE(w->wait_idle(5s));
    // A null slot is accepted and counts as having no target, so the channel is resolved.
    w->dpi(nullptr, kBolt, 1200);
    ASSERT_TRUE(w->wait_idle(5s));
    set_target(kDirect);
    w->dpi(target, kDirect, 1300);
    ASSERT_TRUE(w->wait_idle(5s));
    // Six writes and four resolves make ten lines. Only 800 and 1300 have no resolve before them,
    // because their routes equal the target's.
    EXPECT_EQ(device.take(), (Strings{"dpi 1 800 target", "resolve slot 1 on receiver abc",
                                      "dpi 1 900 resolved", "resolve slot 2 on receiver ABC",
                                      "dpi 2 1000 resolved", "resolve slot 1 on receiver ABC",
                                      "dpi 1 1100 resolved", "resolve slot 1 on receiver ABC",
                                      "dpi 1 1200 resolved", "dpi 255 1300 target"}));
    auto written = find("DPI written to device");
    ASSERT_EQ(written.size(), 6u);
    EXPECT_EQ(written[0].get("reused"), "true");
    EXPECT_EQ(written[1].get("reused"), "false");
    EXPECT_EQ(written[5].get("index"), "255");
    EXPECT_EQ(written[5].get("dpi"), "1300");
}

TEST_F(WriteJobsTest, APoisonedTargetCountsAsNone) {
    auto w = jobs();
    set_target(kBolt);
    // The exception has to reach the caller and also spoil the slot. The route stored there still
    // equals kBolt, yet the write below resolves a channel of its own.
    EXPECT_THROW(
        target->write([](std::optional<hid::CaptureTarget>&) { throw std::runtime_error("x"); }),
        std::runtime_error);
    w->smartshift(target, kBolt, {hid::SmartShiftMode::Free, 16, 0});
    ASSERT_TRUE(w->wait_idle(5s));
    EXPECT_EQ(device.take(),
              (Strings{"resolve slot 1 on receiver ABC", "smartshift 1 Free resolved"}));
    auto written = find("SmartShift config written");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].get("mode"), "Free");
    EXPECT_EQ(written[0].get("auto_disengage"), "16");
    EXPECT_EQ(written[0].get("reused"), "false");
}

// 65535 is the largest value a 16-bit field holds; 65536 would turn into 0 in the fake's `dpi`
// parameter. The second start in `spawned` shows that the refused value did reach a worker.
TEST_F(WriteJobsTest, DpiAboveTheWireFieldIsRefusedByTheWorker) {
    auto w = jobs();
    set_target(kBolt);
    w->dpi(target, kBolt, 65535);
    ASSERT_TRUE(w->wait_idle(5s));
    w->dpi(target, kBolt, 65536);
    ASSERT_TRUE(w->wait_idle(5s));
    EXPECT_EQ(device.take(), (Strings{"dpi 1 65535 target"}));
    auto refused = find("DPI exceeds the HID++ u16 wire field; write skipped");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].get("dpi"), "65536");
    EXPECT_EQ(spawned, 2);
}

// The target matches only the first two requests, so those hang in the write itself, while the
// other two hang in resolve(). All four time out, so the limit covers resolving as well.
TEST_F(WriteJobsTest, AnUnansweredWriteEndsAtItsDeadlineWithOneWarning) {
    auto w = jobs(100ms);
    device.hangs = [](const std::string&) { return true; };
    set_target(kBolt);
    w->dpi(target, kBolt, 800);
    w->smartshift(target, kBolt, {});
    w->smartshift_toggle(target, DeviceRoute::bolt(3, "ABC"));
    w->wheel_mode(target, kDirect, hid::WheelResolution::High, std::nullopt);
    ASSERT_TRUE(w->wait_idle(5s));
    auto dpi = find("DPI write timed out (device asleep/unresponsive)");
    ASSERT_EQ(dpi.size(), 1u);
    EXPECT_EQ(dpi[0].get("dpi"), "800");
    auto smartshift = find("SmartShift write timed out (device asleep/unresponsive)");
    ASSERT_EQ(smartshift.size(), 1u);
    EXPECT_EQ(smartshift[0].get("index"), "1");
    auto toggle = find("SmartShift toggle timed out (device asleep/unresponsive)");
    ASSERT_EQ(toggle.size(), 1u);
    EXPECT_EQ(toggle[0].get("index"), "3");
    auto wheel = find("wheel mode write timed out (device asleep/unresponsive)");
    ASSERT_EQ(wheel.size(), 1u);
    EXPECT_EQ(wheel[0].get("resolution"), "Some(High)");
    EXPECT_EQ(wheel[0].get("inverted"), "None");
    EXPECT_EQ(messages().size(), 4u);  // nothing else: no success, no failure
}

TEST_F(WriteJobsTest, FailuresAreLoggedWithTheErrorsDebugForm) {
    auto w = jobs();
    // No target is set, so each of the three writes must resolve first and fails there. They go to
    // one device, which shows that a failed write does not stop those queued after it.
    device.resolve_error = HidError::device_not_found();
    w->dpi(target, kBolt, 800);
    w->smartshift_toggle(target, kBolt);
    w->wheel_mode(target, kBolt, std::nullopt, true);
    ASSERT_TRUE(w->wait_idle(5s));
    ASSERT_EQ(find("DPI write failed").size(), 1u);
    EXPECT_EQ(find("DPI write failed")[0].get("error"), "DeviceNotFound");
    EXPECT_EQ(find("SmartShift toggle failed").size(), 1u);
    EXPECT_EQ(find("wheel mode write failed").size(), 1u);
}

TEST_F(WriteJobsTest, ToggleLogsTheModeNowInEffect) {
    auto w = jobs();
    set_target(kBolt);
    for (auto mode : {hid::SmartShiftMode::Ratchet, hid::SmartShiftMode::Free}) {
        // Changed only while the jobs are idle, since a worker reads it without a lock; the wait
        // at the end of each round ensures that.
        device.toggled_to = mode;
        w->smartshift_toggle(target, kBolt);
        ASSERT_TRUE(w->wait_idle(5s));
    }
    auto toggled = find("SmartShift toggled");
    ASSERT_EQ(toggled.size(), 2u);
    EXPECT_EQ(toggled[0].get("mode"), "Ratchet");
    EXPECT_EQ(toggled[1].get("mode"), "Free");
    EXPECT_EQ(toggled[0].get("reused"), "true");
}

// The support check depends on whether an inversion is given, not on its value: `false` yields
// "upright check", while a request with only a resolution has no check.
TEST_F(WriteJobsTest, WheelModeChecksInversionSupportOnlyForAnInversion) {
    auto w = jobs();
    set_target(kBolt);
    w->wheel_mode(target, kBolt, hid::WheelResolution::Low, std::nullopt);
    ASSERT_TRUE(w->wait_idle(5s));
    w->wheel_mode(target, kDirect, std::nullopt, false);
    ASSERT_TRUE(w->wait_idle(5s));
    // This request matches the target and skips resolve(), so the error comes from the wheel
    // operation itself. It is logged under its own message at Debug, not as a failed write.
    device.op_error = HidError::feature_unsupported(0x2121);
    w->wheel_mode(target, kBolt, hid::WheelResolution::High, true);
    ASSERT_TRUE(w->wait_idle(5s));
    EXPECT_EQ(device.take(), (Strings{"wheel 1 Low - target", "resolve direct 046d:c08b",
                                      "wheel 255 - upright check resolved",
                                      "wheel 1 High inverted check target"}));
    auto written = find("native wheel mode written");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].get("reused"), "false");
    EXPECT_EQ(written[1].get("inverted"), "Some(false)");
    auto unsupported = find("native wheel mode unsupported");
    ASSERT_EQ(unsupported.size(), 1u);
    EXPECT_EQ(unsupported[0].get("feature"), "0x2121");
    EXPECT_EQ(unsupported[0].level, log::Level::Debug);
}

TEST_F(WriteJobsTest, WritesOfOneSettingRunInRequestOrderAndTheLatestWaitingWins) {
    auto w = jobs();
    set_target(kBolt);
    // Holding 800 keeps the lane busy while the other two arrive. Nothing waits for 800 to reach
    // the device first, so the test also requires that a first request cannot be replaced by a
    // later one.
    device.waits_for_release = [](const std::string& line) { return line == "dpi 1 800 target"; };
    w->dpi(target, kBolt, 800);
    w->dpi(target, kBolt, 1600);  // waits behind 800, then is replaced
    w->dpi(target, kBolt, 3200);
    device.release = true;
    ASSERT_TRUE(w->wait_idle(5s));
    EXPECT_EQ(device.take(), (Strings{"dpi 1 800 target", "dpi 1 3200 target"}));
    EXPECT_EQ(spawned, 1);  // one thread served the lane
    auto written = find("DPI written to device");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].get("dpi"), "3200");
}

TEST_F(WriteJobsTest, WaitingTogglesCancelInPairsAndWheelChangesMerge) {
    auto w = jobs();
    set_target(kBolt);
    device.waits_for_release = [](const std::string& line) { return line == "dpi 1 100 target"; };
    w->dpi(target, kBolt, 100);
    w->smartshift(target, kBolt, {});
    w->smartshift_toggle(target, kBolt);
    w->smartshift_toggle(target, kBolt);  // two flips waiting are none
    w->smartshift_toggle(target, kBolt);
    // Waiting wheel requests merge field by field: High replaces Low, then the last request leaves
    // the resolution alone and adds the inversion. One write with High and inverted remains.
    w->wheel_mode(target, kBolt, hid::WheelResolution::Low, std::nullopt);
    w->wheel_mode(target, kBolt, hid::WheelResolution::High, std::nullopt);
    w->wheel_mode(target, kBolt, std::nullopt, true);
    device.release = true;
    ASSERT_TRUE(w->wait_idle(5s));
    // The odd toggle flips the waiting SmartShift write.
    EXPECT_EQ(device.take(), (Strings{"dpi 1 100 target", "smartshift 1 Free target",
                                      "wheel 1 High inverted check target"}));
    EXPECT_EQ(spawned, 1);
}

TEST_F(WriteJobsTest, AWriteWaitingBehindASlowOneKeepsItsWholeLimit) {
    // The running write's own timer stays real.
    WriteJobs w(on_test_clock());
    set_target(kBolt);
    device.waits_for_release = [](const std::string& line) { return line == "dpi 1 800 target"; };
    w.dpi(target, kBolt, 800);
    w.smartshift_toggle(target, kBolt);
    // The DPI write must have reached the device before the clock moves; otherwise the jump could
    // come before there is a running write for the toggle to wait behind.
    ASSERT_TRUE(device.wait_for_call("dpi 1 800 target"));
    seconds = 6;  // more than the toggle's 5 s pass while the DPI write holds the device
    device.release = true;
    ASSERT_TRUE(w.wait_idle(5s));
    EXPECT_EQ(device.take(), (Strings{"dpi 1 800 target", "toggle 1 target"}));
    EXPECT_EQ(find("DPI written to device").size(), 1u);
    EXPECT_EQ(find("SmartShift toggled").size(), 1u);
    EXPECT_TRUE(find("SmartShift toggle timed out (device asleep/unresponsive)").empty());
}

TEST_F(WriteJobsTest, ASlowDeviceGetsEveryWriteOfAPushInTurn) {
    // Each answer takes 4 s of the test's clock: under the 5 s limit, but three of them in a
    // row are far past it.
    WriteJobs w(on_test_clock());
    // Used as a hook here, not to hang: the clock reads 4, 8 and 12 after the three calls. The
    // writes start at 0, 4 and 8, so each uses 4 s of its own 5 s, while one limit for all would
    // be over during the second.
    device.hangs = [&](const std::string&) {
        seconds += 4;
        return false;
    };
    set_target(kBolt);
    w.wheel_mode(target, kBolt, hid::WheelResolution::High, true);
    w.dpi(target, kBolt, 1600);
    w.smartshift(target, kBolt, {hid::SmartShiftMode::Free, 20, 30});
    ASSERT_TRUE(w.wait_idle(5s));
    EXPECT_EQ(device.take(), (Strings{"wheel 1 High inverted check target", "dpi 1 1600 target",
                                      "smartshift 1 Free target"}));
    EXPECT_EQ(find("native wheel mode written").size(), 1u);
    EXPECT_EQ(find("DPI written to device").size(), 1u);
    EXPECT_EQ(find("SmartShift config written").size(), 1u);
    EXPECT_EQ(messages().size(), 3u);  // nothing timed out
}

// Four writes run one after another at 100 ms each, about 0.4 s in all. The SmartShift request
// asks for Free and the toggle makes it Ratchet before it starts, so only Ratchet reaches the
// device.
TEST_F(WriteJobsTest, ADeviceThatNeverAnswersCostsOneLimitPerWaitingSetting) {
    auto w = jobs(100ms);
    device.hangs = [](const std::string&) { return true; };
    set_target(kBolt);
    w->dpi(target, kBolt, 800);  // runs at once
    w->smartshift(target, kBolt, {hid::SmartShiftMode::Free, 20, 30});
    w->smartshift_toggle(target, kBolt);  // flips the waiting write: still one SmartShift write
    w->wheel_mode(target, kBolt, hid::WheelResolution::High, std::nullopt);
    w->dpi(target, kBolt, 1600);
    w->dpi(target, kBolt, 3200);  // replaces 1600, which never starts
    ASSERT_TRUE(w->wait_idle(5s));
    // Every write that times out had started and had its own limit.
    EXPECT_EQ(device.take(), (Strings{"dpi 1 800 target", "smartshift 1 Ratchet target",
                                      "wheel 1 High - target", "dpi 1 3200 target"}));
    auto dpi = find("DPI write timed out (device asleep/unresponsive)");
    ASSERT_EQ(dpi.size(), 2u);
    EXPECT_EQ(dpi[0].get("dpi"), "800");
    EXPECT_EQ(dpi[1].get("dpi"), "3200");
    EXPECT_EQ(find("SmartShift write timed out (device asleep/unresponsive)").size(), 1u);
    EXPECT_EQ(find("wheel mode write timed out (device asleep/unresponsive)").size(), 1u);
    EXPECT_EQ(messages().size(), 4u);
    EXPECT_EQ(spawned, 1);
}

TEST_F(WriteJobsTest, WaitingTogglesAndSmartShiftWritesLeaveOneWrite) {
    using Mode = hid::SmartShiftMode;
    struct Case {
        const char* name;
        std::vector<std::optional<Mode>> requests;  // a mode: a write (20, 30); none: a toggle
        Strings calls;                              // after the DPI write that holds the lane
        // The mode expected in the "SmartShift config written" event, or nothing when no such
        // write is left, as when only toggles were waiting.
        std::optional<std::string> written_mode;
    };
    const std::vector<Case> cases{
        {"three toggles are one",
         {std::nullopt, std::nullopt, std::nullopt},
         {"toggle 1 target"},
         std::nullopt},
        {"two toggles are none", {std::nullopt, std::nullopt}, {}, std::nullopt},
        {"a write replaces a toggle",
         {std::nullopt, Mode::Ratchet},
         {"smartshift 1 Ratchet target"},
         "Ratchet"},
        {"a toggle flips a write",
         {Mode::Free, std::nullopt},
         {"smartshift 1 Ratchet target"},
         "Ratchet"},
        {"two toggles flip it back",
         {Mode::Free, std::nullopt, std::nullopt},
         {"smartshift 1 Free target"},
         "Free"},
        {"the latest write wins",
         {Mode::Free, std::nullopt, Mode::Free},
         {"smartshift 1 Free target"},
         "Free"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events of the previous case would otherwise be counted in this one. `release` is reset
        // as well, before the first write, or the DPI write below would not be held.
        capture.clear();
        device.release = false;
        auto w = jobs();
        set_target(kBolt);
        device.waits_for_release = [](const std::string& line) {
            return line == "dpi 1 100 target";
        };
        // Occupies the lane so that all requests of the case are waiting together; on an idle lane
        // the first one would start at once and could not be merged.
        w->dpi(target, kBolt, 100);
        for (const auto& mode : c.requests) {
            if (mode)
                w->smartshift(target, kBolt, {*mode, 20, 30});
            else
                w->smartshift_toggle(target, kBolt);
        }
        device.release = true;
        ASSERT_TRUE(w->wait_idle(5s));
        auto calls = device.take();
        ASSERT_FALSE(calls.empty());
        // Skips the DPI write that held the lane. The check for an empty list above keeps `begin()
        // + 1` within range.
        EXPECT_EQ(Strings(calls.begin() + 1, calls.end()), c.calls);
        auto written = find("SmartShift config written");
        ASSERT_EQ(written.size(), c.written_mode ? 1u : 0u);
        if (c.written_mode) {
            EXPECT_EQ(written[0].get("mode"), *c.written_mode);
            // 20 and 30 have to survive a flip as well: a toggle changes only the mode of the
            // waiting write.
            EXPECT_EQ(written[0].get("auto_disengage"), "20");
            EXPECT_EQ(written[0].get("tunable_torque"), "30");
        }
    }
}

TEST_F(WriteJobsTest, OtherDevicesDoNotWaitAndOneDevicesWritesTakeTurns) {
    auto w = jobs(5s);
    set_target(kBolt);
    device.waits_for_release = [](const std::string& line) { return line == "dpi 1 800 target"; };
    // The first DPI write is freed only by the write to the other device. If the two devices
    // shared a lane, that write would stay queued behind the first, which would then time out at 5
    // s.
    device.hangs = [this](const std::string& line) {
        // The last of the other writes lets the first one finish.
        if (line == "dpi 255 900 resolved") device.release = true;
        return false;
    };
    w->dpi(target, kBolt, 800);
    w->smartshift_toggle(target, kBolt);
    w->dpi(target, kDirect, 900);
    // Waits longer than the 5 s limit, so a held write would show up as a logged timeout below and
    // not merely as a failed wait.
    ASSERT_TRUE(w->wait_idle(10s));
    EXPECT_EQ(find("DPI written to device").size(), 2u);
    EXPECT_EQ(find("SmartShift toggled").size(), 1u);
    EXPECT_TRUE(find("DPI write timed out (device asleep/unresponsive)").empty());
    // One worker for each of the two devices; the toggle was served by the worker already running
    // for its device.
    EXPECT_EQ(spawned, 2);
    auto calls = device.take();
    // The toggle of the busy device came after its DPI write.
    EXPECT_LT(std::find(calls.begin(), calls.end(), "dpi 1 800 target"),
              std::find(calls.begin(), calls.end(), "toggle 1 target"));
}

TEST_F(WriteJobsTest, AWorkerThatCannotStartDropsItsWritesAndTheNextRequestTriesAgain) {
    bool fail = true;
    WriteJobOptions options{device.ops(), 5s, {}, {}};
    // Captures `fail` by reference, so the test can let later starts succeed on the same
    // WriteJobs.
    options.spawn = [&](std::function<void()> body) -> std::expected<void, std::string> {
        if (fail) return std::unexpected("Resource temporarily unavailable");
        std::thread(std::move(body)).detach();
        return {};
    };
    WriteJobs w(std::move(options));
    w.dpi(target, kBolt, 800);
    // Read without waiting: the failed start has to be logged before dpi() returns.
    auto warned = find("could not start a device write worker; DPI write skipped");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].get("error"), "Resource temporarily unavailable");
    // The dropped write must not count as pending, or this wait would run out.
    EXPECT_TRUE(w.wait_idle(1s));
    fail = false;
    w.dpi(target, kBolt, 1600);
    ASSERT_TRUE(w.wait_idle(5s));
    // 800 is missing, so the next worker did not inherit it. 1600 resolves its channel because
    // this test sets no target.
    EXPECT_EQ(device.take(), (Strings{"resolve slot 1 on receiver ABC", "dpi 1 1600 resolved"}));
}

TEST_F(WriteJobsTest, LightingResolvesItsRouteWithoutADeadline) {
    auto w = jobs(1ms);
    // The target matches the route, yet the expected lines hold only the route: lighting uses
    // neither the target's channel nor a separate resolve step.
    set_target(kDirect);
    device.delay = 30ms;  // far past the 1 ms the other writes get
    w->lighting(kDirect, {10, 20, 30});
    ASSERT_TRUE(w->wait_idle(5s));
    // Set after the first write is over, so only the second one fails and exactly one event of
    // each kind is expected.
    device.op_error = HidError::device_not_found();
    w->lighting(kDirect, {1, 2, 3});
    ASSERT_TRUE(w->wait_idle(5s));
    EXPECT_EQ(device.take(),
              (Strings{"lighting direct 046d:c08b 10", "lighting direct 046d:c08b 1"}));
    auto written = find("lighting written to keyboard");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].get("g"), "20");
    EXPECT_EQ(find("lighting write failed").size(), 1u);
}

}  // namespace
}  // namespace velmora::agent_core
