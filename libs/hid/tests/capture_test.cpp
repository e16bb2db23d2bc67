/*
 * Tests control capture at three levels: the packed event words and error texts, CaptureListener
 * fed with hand-built messages, and whole run_control_capture sessions against a scripted device
 * or the simulator. Listener tests run on the test's own thread and move a FakeClock by hand.
 * Session tests go through CaptureRun, which runs the session on a second thread; they wait until
 * it is active, drive the device, stop it, call finish and only then collect the events. The
 * writes recorded by the device show what was diverted and given back, and the shared
 * CaptureChannelSlot shows which channel the session has published.
 */
#include "velmora/hid/capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../hidpp/tests/fake_devices.hpp"
#include "test_support.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/reprog_controls.hpp"

namespace velmora::hid {
namespace {

using namespace std::chrono_literals;
using hidpp::HidppMessage;
using hidpp::testing::Bytes;
using hidpp::testing::ErrorCode;
using hidpp::testing::FakeFeature;
using hidpp::testing::FakeHidpp20Device;
using hidpp::testing::FakeLink;
using hidpp::testing::FeatureReply;
using Result = std::expected<void, CaptureError>;

// The scripted device numbers its features from 2 in list order, so tests that use both have to
// list the control table first and the thumb wheel second.
constexpr std::uint8_t kControlsIndex = 2;  // FeatureSet sits at 1
constexpr std::uint8_t kWheelIndex = 3;

// A settable monotonic clock, in milliseconds since an arbitrary origin.
struct FakeClock {
    // Shared, so that copies of this object and the functions made by clock() all see the same
    // time; atomic, because the session thread reads it while the test sets it.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    void set(std::int64_t value) const { ms->store(value); }
    CaptureClock clock() const {
        return [ms = ms] {
            // Time 0 lies 1000 s after a default-constructed instant, so a press at 0 cannot be
            // mistaken for an unset time.
            return MonotonicInstant{} + 1000s + std::chrono::milliseconds(ms->load());
        };
    }
};

// The default software id 0 is what marks a message as a notification; the listener takes anything
// else for a reply to a request.
HidppMessage notification(std::uint8_t device, std::uint8_t feature, std::uint8_t function,
                          std::vector<std::uint8_t> params, bool is_long = true,
                          std::uint8_t software_id = 0) {
    // The function fills the upper four bits and the software id the lower four: function 2 with
    // id 9 gives 0x29.
    const auto byte3 = static_cast<std::uint8_t>(function << 4 | software_id);
    return HidppMessage(is_long ? hidpp::MessageType::Long : hidpp::MessageType::Short, device,
                        feature, byte3, params);
}
// Two bytes per control, high byte first: {0x00FD, 0x0050} becomes 00 FD 00 50.
std::vector<std::uint8_t> held(std::vector<std::uint16_t> ids) {
    std::vector<std::uint8_t> out;
    for (auto id : ids) {
        out.push_back(static_cast<std::uint8_t>(id >> 8));
        out.push_back(static_cast<std::uint8_t>(id));
    }
    return out;
}
// The conversion to unsigned makes the shift work on the bit pattern: -80 is 0xFFB0 and is sent as
// FF B0.
std::vector<std::uint8_t> xy(std::int16_t dx, std::int16_t dy) {
    return {static_cast<std::uint8_t>(static_cast<std::uint16_t>(dx) >> 8),
            static_cast<std::uint8_t>(dx),
            static_cast<std::uint8_t>(static_cast<std::uint16_t>(dy) >> 8),
            static_cast<std::uint8_t>(dy)};
}
// The report names the controls held at that moment, not the one that changed. buttons({})
// therefore releases everything, and a control missing from the next list counts as released.
HidppMessage buttons(std::vector<std::uint16_t> ids) {
    return notification(0xFF, kControlsIndex, 0, held(std::move(ids)));
}
HidppMessage raw(std::int16_t dx, std::int16_t dy) {
    return notification(0xFF, kControlsIndex, 1, xy(dx, dy));
}
// Rotation sits in bytes 0 and 1 and the tap flag in byte 5. A short report has no room for byte
// 5, so it can carry a rotation but no tap.
HidppMessage wheel(std::int16_t rotation, std::uint8_t p5, bool is_long = true) {
    auto p = xy(rotation, 0);
    p.resize(6);
    // In the cases below 0x08 and 0x0F mean a tap and 0x00 does not.
    p[5] = p5;
    return notification(0xFF, kWheelIndex, 0, p, is_long);
}

// Does not wait, and stops alike on an empty and on a closed queue, so a caller that needs to know
// which it was has to ask the queue again.
std::vector<CaptureEvent> drain(base::QueueReceiver<CaptureEvent>& rx) {
    std::vector<CaptureEvent> out;
    while (auto e = rx.try_receive()) out.push_back(*e);
    return out;
}

// The low byte holds the kind (0 gesture, 1 button, 2 rotation), the next byte the value, and the
// upper 16 bits a signed rotation. Button value 5 thus gives 0x0501, and a rotation of -3 gives
// 0xFFFD0002.
TEST(CaptureEventWords, Layout) {
    EXPECT_EQ(gesture_capture_event(kGestureUp), 0x0000u);
    EXPECT_EQ(gesture_capture_event(kGestureRight), 0x0300u);
    EXPECT_EQ(gesture_capture_event(kGestureClick), 0x0400u);
    EXPECT_EQ(button_capture_event(kButtonDpiToggle), 0x0501u);
    EXPECT_EQ(button_capture_event(kButtonThumbwheel), 0x0601u);
    EXPECT_EQ(rotation_capture_event(-3), 0xFFFD0002u);
    EXPECT_EQ(rotation_capture_event(5), 5u * 65536 + 2);
    EXPECT_EQ(capture_event_kind(0xFFFD0002u), kCaptureRotation);
    // The upper half has to come back as a signed number: 0xFFFD read as unsigned would be 65533.
    EXPECT_EQ(capture_event_rotation(0xFFFD0002u), -3);
    EXPECT_EQ(capture_event_value(0x0601u), kButtonThumbwheel);
}

TEST(CaptureErrorText, DisplayAndDebug) {
    const auto hid = CaptureError::hid(TransportError::hid(platform::HidError::disconnected()));
    // The display text leaves the cause out; only the debug text names the disconnection.
    EXPECT_EQ(hid.display(), "HID transport error");
    EXPECT_EQ(hid.debug(), "Hid(Hid(Disconnected))");
    EXPECT_EQ(CaptureError::device_not_found().display(),
              "no connected device matched the capture route");
    EXPECT_EQ(CaptureError::device_unreachable(2).display(),
              "device at index 0x02 did not respond to HID++");
    EXPECT_EQ(CaptureError::device_unreachable(0xFF).display(),
              "device at index 0xff did not respond to HID++");
    // Debug prints the index in decimal, display as two hex digits.
    EXPECT_EQ(CaptureError::device_unreachable(2).debug(), "DeviceUnreachable(2)");
    EXPECT_EQ(CaptureError::hidpp("Channel(Timeout)").display(),
              "HID++ protocol error: Channel(Timeout)");
    EXPECT_EQ(CaptureError::hidpp("a\"b").debug(), "Hidpp(\"a\\\"b\")");
}

// --- The listener on its own, fed messages directly. ---

struct Input {
    std::int64_t at_ms;
    HidppMessage message;
    // Passed to handle as its second argument; the listener has to ignore such a message even if
    // it looks like a notification.
    bool consumed = false;
};
struct ListenerCase {
    std::string name;
    std::vector<Input> inputs;
    std::vector<CaptureEvent> expected;
    // When false, the listener gets no thumb-wheel index, as if the wheel had not been diverted.
    bool with_wheel = true;
};

// Each case is a timed list of messages and the exact events expected, in order. An empty list
// says that the input must produce nothing at all.
TEST(CaptureListener, NotificationSequences) {
    // Two reports shared by many cases: the gesture button alone held, and nothing held.
    const auto press = buttons({kGestureButtonControl});
    const auto release = buttons({});
    // Times are milliseconds on the fake clock. In the swipe case the button goes down at 0 and a
    // movement of 60 downwards at 170 commits Down, 0x0100; the release at 200 then adds no click.
    // In the early case the -80 at 100 comes too soon to commit but is kept, so the report at 165
    // commits Left, 0x0200, though it carries no movement itself, and the -500 afterwards changes
    // nothing. A press released without a commit ends as a click, 0x0400.
    const ListenerCase cases[] = {
        {"press and release without movement is a click", {{0, press}, {150, release}}, {0x0400}},
        {"swipe down after the commit delay",
         {{0, press}, {170, raw(0, 60)}, {200, release}},
         {0x0100}},
        {"early movement commits on a later report",
         {{0, press}, {100, raw(-80, 0)}, {165, raw(0, 0)}, {300, raw(-500, 0)}, {400, release}},
         {0x0200}},
        {"repeated press reports keep the press start",
         {{0, press}, {100, press}, {170, raw(60, 0)}, {180, release}},
         {0x0300}},
        {"movement without a press is ignored", {{200, raw(0, 90)}, {300, release}}, {}},
        {"second press classifies afresh",
         {{0, press}, {170, raw(0, -70)}, {180, release}, {1000, press}, {1100, release}},
         {0x0000, 0x0400}},
        {"gesture button among other held controls",
         {{0, buttons({0x0050, kGestureButtonControl})}, {10, release}},
         {0x0400}},
        {"DPI button once per press",
         {{0, buttons({0x00FD})}, {1, buttons({0x00FD})}, {2, release}, {3, buttons({0x00FD})}},
         {0x0501, 0x0501}},
        {"DPI button held while the gesture button comes and goes",
         {{0, buttons({0x00FD})},
          {1, buttons({0x00FD, kGestureButtonControl})},
          {2, buttons({0x00FD})}},
         {0x0501, 0x0400}},
        {"a DPI control that was not diverted is not a DPI button", {{0, buttons({0x00C4})}}, {}},
        {"long wheel report with tap and rotation", {{0, wheel(-3, 0x08)}}, {0x0601, 0xFFFD0002}},
        {"short wheel report never taps", {{0, wheel(4, 0x08, false)}}, {0x00040002}},
        {"tap without rotation", {{0, wheel(0, 0x0F)}}, {0x0601}},
        {"still wheel report sends nothing", {{0, wheel(0, 0x00)}}, {}},
        {"wheel not diverted", {{0, wheel(7, 0x08)}}, {}, false},
        {"consumed reports are ignored",
         {{0, press, true}, {10, release}, {20, wheel(2, 8), true}},
         {}},
        {"other device index", {{0, notification(0x01, kControlsIndex, 0, held({0x00FD}))}}, {}},
        // Replies to requests, ours (ids 2..15) or the kernel driver's (1), look the same.
        {"nonzero software id is a reply, not a notification",
         {{0, notification(0xFF, kControlsIndex, 0, held({0x00FD}), true, 1)},
          {1, notification(0xFF, kControlsIndex, 0, held({kGestureButtonControl}), true, 2)},
          {2, notification(0xFF, kControlsIndex, 0, held({}), true, 2)},
          {3, notification(0xFF, kControlsIndex, 0, held({0x00ED}), true, 15)}},
         {}},
        {"a wheel report with a nonzero software id is a reply",
         {{0, notification(0xFF, kWheelIndex, 0, {0x00, 0x07, 0, 0, 0, 0x08}, true, 1)},
          {1, notification(0xFF, kWheelIndex, 0, {0x00, 0x07, 0, 0, 0, 0x08}, true, 9)}},
         {}},
        {"other functions of the controls feature",
         {{0, notification(0xFF, kControlsIndex, 2, held({0x00FD}))}},
         {}},
        {"wheel function other than 0", {{0, notification(0xFF, kWheelIndex, 1, xy(5, 0))}}, {}},
        {"short diverted-buttons report reads missing bytes as zero",
         {{0, notification(0xFF, kControlsIndex, 0, held({kGestureButtonControl}), false)},
          {5, release}},
         {0x0400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clock, queue and listener are new for each case, so a button left held at the end of one
        // case cannot affect the next.
        FakeClock clock;
        auto [tx, rx] = base::make_unbounded_queue<CaptureEvent>();
        CaptureListenerConfig config;
        config.device_index = 0xFF;
        // 0x00C4 is left out on purpose: one case sends it and expects no event.
        config.dpi_buttons = {0x00ED, 0x00FD};
        config.controls_index = kControlsIndex;
        if (c.with_wheel) config.thumbwheel_index = kWheelIndex;
        CaptureListener listener(config, std::move(tx), clock.clock());
        for (const auto& input : c.inputs) {
            // Must come before handle, because the listener takes the time from the clock and not
            // from the message.
            clock.set(input.at_ms);
            listener.handle(input.message, input.consumed);
        }
        EXPECT_EQ(drain(rx), c.expected);
    }
}

// With no controls index the button report has nothing to match and is dropped, although its
// device index is right. The wheel report still gives its rotation of 1, 0x00010002.
TEST(CaptureListener, WithoutControlsFeatureOnlyTheWheelCounts) {
    auto [tx, rx] = base::make_unbounded_queue<CaptureEvent>();
    CaptureListenerConfig config;
    config.device_index = 0xFF;
    config.thumbwheel_index = kWheelIndex;
    CaptureListener listener(config, std::move(tx));
    listener.handle(buttons({0x00FD}), false);
    listener.handle(wheel(1, 0), false);
    EXPECT_EQ(drain(rx), (std::vector<CaptureEvent>{0x00010002}));
}

// Shutting down has two effects that are checked apart: later messages make no events, and the
// listener's sender is gone, so the reader sees the queue close.
TEST(CaptureListener, ShutDownStopsEventsAndReleasesTheSender) {
    auto [tx, rx] = base::make_unbounded_queue<CaptureEvent>();
    CaptureListenerConfig config;
    config.device_index = 0xFF;
    config.dpi_buttons = {0x00FD};
    config.controls_index = kControlsIndex;
    CaptureListener listener(config, std::move(tx));
    listener.handle(buttons({0x00FD}), false);
    listener.shut_down();
    // The release makes the report after it a new press, which would send a second event if the
    // listener were still at work. Without it the held button alone would explain the silence.
    listener.handle(buttons({}), false);
    listener.handle(buttons({0x00FD}), false);
    // An event sent before the shutdown stays in the queue and can still be read.
    EXPECT_EQ(rx.try_receive().value_or(0), 0x0501u);
    // Closed rather than empty: a listener that kept its sender would leave the queue open, and a
    // reader would wait for events that cannot come.
    EXPECT_EQ(rx.try_receive().error(), base::RecvError::Closed);  // no sender left
}

TEST(CaptureListener, ClosedEventChannelDropsSilently) {
    CaptureListenerConfig config;
    config.device_index = 0xFF;
    config.thumbwheel_index = kWheelIndex;
    {  // while someone listens, these reports make events
        auto [tx, rx] = base::make_unbounded_queue<CaptureEvent>();
        CaptureListener listener(config, std::move(tx));
        listener.handle(wheel(3, 0x08), false);
        listener.handle(wheel(-2, 0), false);
        // A tap and a rotation from the first report and a rotation from the second. This proves
        // that the silence checked below is not due to the reports themselves.
        EXPECT_EQ(drain(rx).size(), 3u);
    }
    auto [tx, rx] = base::make_unbounded_queue<CaptureEvent>();
    // The listener gets a copy of the sender, so the test can still ask its own copy about the
    // queue afterwards.
    CaptureListener listener(config, tx);
    { auto gone = std::move(rx); }
    // Set to trace so that even the least important log line would be caught.
    log::CaptureSink sink("trace");
    EXPECT_NO_THROW(listener.handle(wheel(3, 0x08), false));
    EXPECT_NO_THROW(listener.handle(wheel(-2, 0), false));
    EXPECT_TRUE(sink.events().empty());  // nothing logged for the dropped events
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(0));  // and the channel stays closed
}

// --- Sessions against a scripted device. ---

struct Control {
    std::uint16_t cid;
    // In the tables here 0x20 makes a control divertable; 0x10 alone does not.
    std::uint8_t flags_low;   // getCidInfo parameter 4
    // 0x01 says that the control can report raw XY movement, which the gesture button needs to be
    // captured.
    std::uint8_t flags_high;  // getCidInfo parameter 8
};

// The control table, answering setCidReporting with `set_error` for the controls it names.
FakeFeature reprog_controls(
    std::vector<Control> table,
    std::function<std::optional<std::uint8_t>(std::uint16_t cid, std::uint8_t flags)> set_error =
        {}) {
    // The handler holds its own copies of the table and of set_error, so both may be temporaries
    // in the caller.
    return {0x1B04, 0, 5,
            [table, set_error](std::uint8_t fn, std::span<const std::uint8_t> p) -> FeatureReply {
                switch (fn) {
                    case 0:
                        return Bytes{static_cast<std::uint8_t>(table.size()), 0, 0};
                    case 1: {
                        // Reading past the end is answered with an error, so a session that asks
                        // for one entry too many fails instead of seeing a zero control.
                        if (p[0] >= table.size()) return ErrorCode{0x02};
                        const auto& c = table[p[0]];
                        // All parameters not set below stay zero. The control id goes out high
                        // byte first.
                        Bytes reply(16, 0);
                        reply[0] = static_cast<std::uint8_t>(c.cid >> 8);
                        reply[1] = static_cast<std::uint8_t>(c.cid);
                        reply[3] = 0x38;
                        reply[4] = c.flags_low;
                        reply[8] = c.flags_high;
                        return reply;
                    }
                    case 3: {
                        const auto cid = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
                        // set_error also sees the flags, so a test can refuse just the diverting
                        // write (0x23 or 0x33) or just the one that gives the control back (0x22).
                        if (set_error)
                            if (auto code = set_error(cid, p[2])) return ErrorCode{*code};
                        // A successful write is answered with its own 16 parameter bytes, so p
                        // must hold at least that many.
                        return Bytes(p.begin(), p.begin() + 16);
                    }
                    default:
                        return ErrorCode{0x07};
                }
            }};
}

// A thumb wheel with this getInfo capability byte (none: getInfo fails); `set_error` answers
// function 2 for the given mode.
FakeFeature thumbwheel(
    std::optional<std::uint8_t> capabilities,
    std::function<std::optional<std::uint8_t>(std::uint8_t mode)> set_error = {}) {
    return {0x2150, 0, 0,
            [capabilities, set_error](std::uint8_t fn,
                                      std::span<const std::uint8_t> p) -> FeatureReply {
                if (fn == 0) {
                    // Code 4 reaches the log as "Feature(HwError)".
                    if (!capabilities) return ErrorCode{0x04};
                    Bytes reply(16, 0);
                    reply[5] = *capabilities;
                    return reply;
                }
                if (fn == 2) {
                    // Mode 1 diverts the wheel and mode 0 gives it back, so a test can fail either
                    // one alone.
                    if (set_error)
                        if (auto code = set_error(p[0])) return ErrorCode{*code};
                    return Bytes(16, 0);
                }
                return ErrorCode{0x07};
            }};
}

// The table of a mouse with everything: a raw-XY gesture button, 0x00ED twice (only the second
// divertable) and 0x00FD.
std::vector<Control> full_table() {
    // 0x0050 is not divertable and must not appear among the writes. The first 0x00ED is not
    // either, so a session that stopped at the first entry with that id would miss the usable
    // second one.
    return {{0x0050, 0x00, 0x00},
            {kGestureButtonControl, 0x30, 0x01},
            {0x00ED, 0x10, 0x00},
            {0x00ED, 0x20, 0x00},
            {0x00FD, 0x30, 0x00}};
}

// Runs one session on its own thread; the test drives the device from outside.
class CaptureRun {
  public:
    // For tests in which finding the device is not the subject: the given channel is returned for
    // any route. The route still matters, because the session stores it in the slot.
    CaptureRun(std::shared_ptr<hidpp::HidppChannel> channel,
               std::shared_ptr<CaptureChannelSlot> slot, bool capture_thumbwheel,
               bool capture_gesture, DeviceRoute route = DeviceRoute::direct(0x046D, 0xC08B))
        : slot_(std::move(slot)) {
        CaptureOptions options;
        // The coroutine reads channel from the closure and not from its own frame, so the closure
        // has to live until the call has finished; the options are moved into the session, which
        // keeps it.
        options.resolve = [channel](const DeviceRoute&)
            -> asio::awaitable<
                std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>> {
            co_return channel;
        };
        start(std::move(route), capture_thumbwheel, capture_gesture, std::move(options));
    }
    // For tests that bring their own way of finding the channel. Thumb wheel and gesture are both
    // asked for.
    CaptureRun(CaptureOptions options, std::shared_ptr<CaptureChannelSlot> slot, DeviceRoute route)
        : slot_(std::move(slot)) {
        start(std::move(route), true, true, std::move(options));
    }
    // Covers a test that returns early on a failed ASSERT. The stop signal has to come before the
    // join, or the join would wait for a session that nobody ends; a std::thread destroyed while
    // joinable would terminate the program.
    ~CaptureRun() {
        if (stop_) std::move(stop_).send({});
        if (thread_.joinable()) thread_.join();
    }

    const FakeClock& clock() const { return clock_; }

    // True once the session is active; false when it ended first.
    bool wait_active(const log::CaptureSink& sink) {
        // Watches the log about once per millisecond, 5000 times at most. The log is looked at
        // before done_, so a session that became active and has already ended still counts as
        // active.
        for (int i = 0; i < 5000; ++i) {
            if (!sink.find("control capture active").empty()) return true;
            if (done_.load()) return false;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Uses up the sender, so call it once. It returns without waiting; finish waits for the end.
    void stop() { std::move(stop_).send({}); }
    // Destroys the sender without sending, which the session has to treat as a stop too.
    void drop_stop() { auto gone = std::move(stop_); }

    // True once the session has ended, within `timeout`.
    bool wait_done(std::chrono::milliseconds timeout = 5s) {
        for (auto end = std::chrono::steady_clock::now() + timeout;
             !done_.load() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(1ms);
        return done_.load();
    }
    // Blocks until the session ends, so stop it first unless it ends by itself. The join also
    // makes error_ and result_, written on the session thread, readable here. Call it once: a
    // second join would throw.
    Result finish() {
        thread_.join();
        if (error_) std::rethrow_exception(error_);
        return *result_;
    }
    // The next event, waiting at most `timeout` for it.
    std::optional<CaptureEvent> next_event(std::chrono::milliseconds timeout = 5s) {
        // An empty result means either that the time ran out or that the queue was closed.
        auto e = events_.blocking_receive_for(timeout);
        if (!e) return std::nullopt;
        return *e;
    }
    // Every event the session sent; call after finish().
    std::vector<CaptureEvent> events() {
        // Events already taken with next_event are not among these. The check that follows
        // requires the queue to be closed, so it also fails while the session is still running.
        auto out = drain(events_);
        EXPECT_EQ(events_.try_receive().error(), base::RecvError::Closed)
            << "the session kept a sender";
        return out;
    }

  private:
    void start(DeviceRoute route, bool capture_thumbwheel, bool capture_gesture,
               CaptureOptions options) {
        auto [stop_tx, stop_rx] = base::make_oneshot<std::monostate>();
        stop_ = std::move(stop_tx);
        auto [tx, rx] = base::make_unbounded_queue<CaptureEvent>();
        events_ = std::move(rx);
        // Replaces any clock the caller put into the options; time in a session moves only through
        // clock().set().
        options.clock = clock_.clock();
        // This only queues the session on io_. It starts when the thread below calls run, by which
        // time the queues and options are in place.
        asio::co_spawn(
            io_,
            run_control_capture(std::move(route), std::move(stop_rx), std::move(tx), slot_,
                                capture_thumbwheel, capture_gesture, std::move(options)),
            [this](std::exception_ptr e, Result r) {
                error_ = e;
                if (!e) result_.emplace(std::move(r));
                // Set last, so whoever sees done_ as true can count on the result or the exception
                // being stored.
                done_.store(true);
            });
        // run returns once the session has finished, as io_ then has no work left, and that is
        // what ends the thread.
        thread_ = std::thread([this] { io_.run(); });
    }

    asio::io_context io_;
    FakeClock clock_;
    std::shared_ptr<CaptureChannelSlot> slot_;
    base::OneShotSender<std::monostate> stop_;
    base::QueueReceiver<CaptureEvent> events_;
    std::optional<Result> result_;
    std::exception_ptr error_;
    std::atomic<bool> done_{false};
    // Joined in the destructor's body, before the members that the session uses are destroyed.
    std::thread thread_;
};

// Pushes one device report and waits until the channel's reader has dispatched it.
void deliver(FakeLink& link, const HidppMessage& message) {
    // Counted before the push. The reader asks for its next report only after it has dispatched
    // the last one, so one more read call means that this message has been handled.
    const auto reads = link.transport->read_calls();
    const auto wire = message.to_wire();
    link.transport->push_input(Bytes(wire.span().begin(), wire.span().end()));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(link.transport->wait_for_read_calls(reads + 1));
}

// The setCidReporting and thumb-wheel reporting writes, as "cid:flags" and "wheel:mode".
std::vector<std::string> reporting_writes(const FakeLink& link) {
    std::vector<std::string> out;
    for (const auto& r : link.transport->written()) {
        // Both kinds of write are long reports of 20 bytes; shorter requests cannot be one.
        if (r.size() != 20) continue;
        // Byte 3 carries the function in its upper half and the software id in its lower half.
        const std::uint8_t fn = r[3] >> 4;
        if (r[2] == kControlsIndex && fn == 3) {
            // Besides listing the writes, this checks that none of them remaps a control or sets
            // further flags.
            EXPECT_EQ(r[7], 0) << "remap";
            EXPECT_EQ(r[8], 0) << "remap";
            EXPECT_EQ(r[9], 0) << "second flags byte";
            // Control 0x00C3 with flags 0x33 reads "00c3:33". 0x33 diverts with raw XY, 0x23
            // diverts alone, and 0x22 gives the control back.
            out.push_back(fmt::format("{:02x}{:02x}:{:02x}", r[4], r[5], r[6]));
        }
        if (r[2] == kWheelIndex && fn == 2)
            out.push_back(fmt::format("wheel:{:02x}{:02x}", r[4], r[5]));
    }
    return out;
}

struct Fixture : ::testing::Test {
    log::CaptureSink sink{"debug"};
    FakeLink link{0xC08B, 100ms};
    std::shared_ptr<CaptureChannelSlot> slot = std::make_shared<CaptureChannelSlot>();

    void add(std::vector<FakeFeature> features, std::uint8_t index = 0xFF) {
        link.bus.add(FakeHidpp20Device::with_features(index, std::move(features)));
    }
    // Expects the message to be logged exactly once. Otherwise it returns a text such as "logged 0
    // times", so a failed comparison shows the count instead of a bare missing value.
    std::optional<std::string> field(std::string_view message, std::string_view name) const {
        auto found = sink.find(message, "velmora_hid::gesture");
        if (found.size() != 1) return "logged " + std::to_string(found.size()) + " times";
        return found[0].get(name);
    }
    bool slot_holds(const std::shared_ptr<hidpp::HidppChannel>& channel,
                    const DeviceRoute& route) const {
        // The snapshot fails on a poisoned slot, and a good one may hold no target, hence the two
        // checks before the target is read.
        auto s = slot->snapshot();
        return s && *s && (*s)->channel == channel && (*s)->route == route;
    }
    bool slot_empty() const {
        auto s = slot->snapshot();
        // A poisoned slot is not empty by this test; the snapshot has to succeed first.
        return s && !*s;
    }
};

using CaptureSession = Fixture;

// A device with nothing to capture is not an error: the session becomes active, holds the slot and
// waits for the stop, without a single reporting write.
TEST_F(CaptureSession, IdleSessionWithoutCapturableControls) {
    add({});
    CaptureRun run(link.channel, slot, false, true);
    ASSERT_TRUE(run.wait_active(sink));
    EXPECT_EQ(field("no capturable controls — idle session", "slot"), "255");
    EXPECT_EQ(field("control capture active", "index"), "255");
    EXPECT_EQ(field("control capture active", "gesture"), "false");
    EXPECT_EQ(field("control capture active", "dpi_buttons"), "0");
    EXPECT_EQ(field("control capture active", "thumbwheel"), "false");
    EXPECT_TRUE(slot_holds(link.channel, DeviceRoute::direct(0x046D, 0xC08B)));
    run.stop();
    EXPECT_TRUE(run.finish());
    EXPECT_EQ(field("control capture stopped", "index"), "255");
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(reporting_writes(link).empty());
    EXPECT_TRUE(run.events().empty());
}

TEST_F(CaptureSession, FullCaptureDivertsReportsAndGivesBack) {
    add({reprog_controls(full_table()), thumbwheel(0x08)});
    CaptureRun run(link.channel, slot, true, true);
    ASSERT_TRUE(run.wait_active(sink));
    // Set-up runs in a fixed order: gesture button, DPI buttons, thumb wheel. Only the gesture
    // button gets raw XY.
    EXPECT_EQ(reporting_writes(link),
              (std::vector<std::string>{"00c3:33", "00ed:23", "00fd:23", "wheel:0100"}));
    EXPECT_EQ(field("control capture active", "gesture"), "true");
    EXPECT_EQ(field("control capture active", "dpi_buttons"), "2");
    EXPECT_EQ(field("control capture active", "thumbwheel"), "true");

    deliver(link, buttons({kGestureButtonControl}));
    // deliver has waited for the press to be handled, so the press is stamped 0 and the movement
    // 170. Setting the clock earlier would make the movement look too early to commit.
    run.clock().set(170);
    deliver(link, raw(0, 60));
    deliver(link, buttons({}));
    deliver(link, buttons({0x00ED}));
    deliver(link, wheel(-3, 0x08));
    run.stop();
    ASSERT_TRUE(run.finish());
    // The swipe down, the DPI press, then tap and rotation from the one wheel report. The release
    // of the gesture button adds no click after the swipe.
    EXPECT_EQ(run.events(), (std::vector<CaptureEvent>{0x0100, 0x0501, 0x0601, 0xFFFD0002}));
    EXPECT_EQ(field("gesture committed", "direction"), "Down");
    // The give-backs follow the diverting writes in the same order, one for each.
    EXPECT_EQ(reporting_writes(link),
              (std::vector<std::string>{"00c3:33", "00ed:23", "00fd:23", "wheel:0100", "00c3:22",
                                        "00ed:22", "00fd:22", "wheel:0000"}));
    EXPECT_TRUE(slot_empty());
}

TEST_F(CaptureSession, WhatIsCapturedFollowsFlagsAndCapabilities) {
    struct Case {
        std::string name;
        std::vector<Control> table;
        // 0x08 is the single-tap bit. 0x07 has every bit below it set and still must not be enough
        // to capture the wheel.
        std::optional<std::uint8_t> wheel_caps;  // none: getInfo fails
        bool capture_thumbwheel;
        bool capture_gesture;
        // In the 0x00C4 case the table lists 0x00FD first and the writes still start with 0x00C4:
        // the order comes from the session's candidates, not from the device.
        std::vector<std::string> writes;  // during set-up
        bool getinfo_warned;
        // A failed getInfo counts as a wheel without a tap, so that case expects both log lines. A
        // wheel that was not asked for expects neither, because it is not queried.
        bool no_tap_logged;
    } cases[] = {
        {"gesture button without raw XY",
         {{kGestureButtonControl, 0x30, 0x00}},
         0x08,
         false,
         true,
         {},
         false,
         false},
        {"gesture not asked for",
         full_table(),
         0x08,
         false,
         false,
         {"00ed:23", "00fd:23"},
         false,
         false},
        {"0x00C4 first in candidate order",
         {{0x00FD, 0x20, 0}, {0x00C4, 0x20, 0}},
         0x08,
         false,
         false,
         {"00c4:23", "00fd:23"},
         false,
         false},
        {"wheel without single tap", {}, 0x07, true, false, {}, false, true},
        {"wheel getInfo failing", {}, std::nullopt, true, false, {}, true, true},
        {"wheel not asked for", {}, 0x08, false, false, {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log outlives a case, and both field and the counts below expect just this case's
        // lines.
        sink.clear();
        FakeLink local{0xC08B, 100ms};
        local.bus.add(FakeHidpp20Device::with_features(
            0xFF, {reprog_controls(c.table), thumbwheel(c.wheel_caps)}));
        {
            CaptureRun run(local.channel, slot, c.capture_thumbwheel, c.capture_gesture);
            ASSERT_TRUE(run.wait_active(sink));
            EXPECT_EQ(reporting_writes(local), c.writes);
            run.stop();
            ASSERT_TRUE(run.finish());
        }
        EXPECT_EQ(sink.find("thumb wheel getInfo failed").size(), c.getinfo_warned ? 1u : 0u);
        if (c.getinfo_warned) {
            EXPECT_EQ(field("thumb wheel getInfo failed", "error"), "Feature(HwError)");
        }
        EXPECT_EQ(sink.find("thumb wheel reports no single tap — click not capturable").size(),
                  c.no_tap_logged ? 1u : 0u);
    }
}

TEST_F(CaptureSession, SetUpErrors) {
    struct Case {
        std::string name;
        // The three outcomes differ in where set-up stops: no channel at all, an error from the
        // lookup, and a channel on which the wanted index stays silent.
        std::function<std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>()>
            resolve;
        DeviceRoute route;
        std::string display;
    };
    const Case cases[] = {
        {"no device matched", [] { return std::shared_ptr<hidpp::HidppChannel>(); },
         DeviceRoute::direct(1, 2), "no connected device matched the capture route"},
        {"transport failed",
         [] {
             return std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>(
                 std::unexpected(TransportError::hid(platform::HidError::message("boom"))));
         },
         DeviceRoute::direct(1, 2), "HID transport error"},
        {"device does not answer at its index", [this] { return link.channel; },
         DeviceRoute::bolt(2, "AB"), "device at index 0x02 did not respond to HID++"},
    };
    // The only device sits at index 0xFF, so the route to index 2 reaches a working channel but
    // gets no answer.
    add({});
    const auto before = std::make_shared<FakeLink>(0xC52B, 100ms);
    // Puts an earlier session's target into the slot. A session that fails in set-up must neither
    // replace nor clear it.
    slot->write([&](auto& v) {
        v = CaptureTarget{DeviceRoute::unifying(1, "X"), before->channel};
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureOptions options;
        options.resolve = [f = c.resolve](const DeviceRoute&)
            -> asio::awaitable<
                std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>> {
            co_return f();
        };
        CaptureRun run(std::move(options), slot, c.route);
        // No stop is sent: the session has to end by itself.
        auto result = run.finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.display);
        EXPECT_TRUE(slot_holds(before->channel, DeviceRoute::unifying(1, "X"))) << "slot untouched";
    }
    EXPECT_TRUE(sink.find("control capture active").empty());
    // Lets go of the earlier channel while the FakeLink that made it still exists.
    slot->write([](auto& v) { v.reset(); });
}

TEST_F(CaptureSession, FailedSetUpGivesBackWhatWasDiverted) {
    struct Case {
        std::string name;
        std::function<std::optional<std::uint8_t>(std::uint16_t, std::uint8_t)> control_error;
        std::function<std::optional<std::uint8_t>(std::uint8_t)> wheel_error;
        // A refused write is listed too, since it was sent. It gets no give-back, though: 00fd:23
        // is refused in the first case and no 00fd:22 follows.
        std::vector<std::string> writes;
        std::string error;
        // A give-back that fails is logged and does not stop the others. The session still returns
        // the error that broke the set-up, not the one from the clean-up.
        std::size_t restore_warnings;
    } cases[] = {
        {"last DPI button refused",
         [](std::uint16_t cid, std::uint8_t) {
             return cid == 0x00FD ? std::optional<std::uint8_t>(2) : std::nullopt;
         },
         {},
         {"00c3:33", "00ed:23", "00fd:23", "00c3:22", "00ed:22"},
         "HID++ protocol error: Feature(InvalidArgument)",
         0},
        {"wheel refused, and one give-back fails too",
         [](std::uint16_t cid, std::uint8_t flags) {
             // Refuses only the give-back of 0x00ED; diverting it, with flags 0x23, works.
             return cid == 0x00ED && flags == 0x22 ? std::optional<std::uint8_t>(4) : std::nullopt;
         },
         [](std::uint8_t mode) {
             // Refuses only the diverting mode. The wheel comes last, so all three buttons are
             // already diverted when it fails.
             return mode == 1 ? std::optional<std::uint8_t>(9) : std::nullopt;
         },
         {"00c3:33", "00ed:23", "00fd:23", "wheel:0100", "00c3:22", "00ed:22", "00fd:22"},
         "HID++ protocol error: Feature(Unsupported)",
         1},
        {"gesture refused: nothing to give back",
         [](std::uint16_t cid, std::uint8_t) {
             // The gesture button is the first write, so nothing has been diverted when it is
             // refused.
             return cid == 0x00C3 ? std::optional<std::uint8_t>(8) : std::nullopt;
         },
         {},
         {"00c3:33"},
         "HID++ protocol error: Feature(Busy)",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        FakeLink local{0xC08B, 100ms};
        local.bus.add(FakeHidpp20Device::with_features(
            0xFF,
            {reprog_controls(full_table(), c.control_error), thumbwheel(0x08, c.wheel_error)}));
        // A slot of its own per case, to show that a failed set-up leaves it empty.
        auto empty_slot = std::make_shared<CaptureChannelSlot>();
        CaptureRun run(local.channel, empty_slot, true, true);
        auto result = run.finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.error);
        EXPECT_EQ(reporting_writes(local), c.writes);
        EXPECT_EQ(sink.find("failed to restore control mapping on shutdown").size(),
                  c.restore_warnings);
        auto s = empty_slot->snapshot();
        EXPECT_TRUE(s && !*s);
    }
}

TEST_F(CaptureSession, ControlTableReadFailureIsHidppError) {
    add({{0x1B04, 0, 5, [](std::uint8_t fn, std::span<const std::uint8_t>) -> FeatureReply {
              // Announces two controls and then fails each entry read. The session has to report
              // that error and not carry on as if the table were empty; as the table is read
              // before the first write, nothing needs giving back.
              if (fn == 0) return Bytes{2, 0, 0};
              return ErrorCode{0x05};
          }}});
    CaptureRun run(link.channel, slot, true, true);
    auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "HID++ protocol error: Feature(LogitechInternal)");
    EXPECT_TRUE(reporting_writes(link).empty());
}

// The owner of the sender may go away without sending. The controls must be given back all the
// same, or the mouse would be left with buttons that do nothing.
TEST_F(CaptureSession, DroppedStopSenderStopsLikeTheSignal) {
    add({reprog_controls(full_table())});
    CaptureRun run(link.channel, slot, false, false);
    ASSERT_TRUE(run.wait_active(sink));
    run.drop_stop();
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(reporting_writes(link),
              (std::vector<std::string>{"00ed:23", "00fd:23", "00ed:22", "00fd:22"}));
    EXPECT_EQ(sink.find("control capture stopped").size(), 1u);
    EXPECT_TRUE(slot_empty());
}

TEST_F(CaptureSession, FailedGiveBackAtStopIsLoggedAndTheRestStillRuns) {
    add({reprog_controls(full_table(),
                         [](std::uint16_t cid, std::uint8_t flags) {
                             // Diverting 0x00ED succeeds and only its give-back fails, so the
                             // session starts normally and meets the error at the stop.
                             return cid == 0x00ED && flags == 0x22 ? std::optional<std::uint8_t>(4)
                                                                   : std::nullopt;
                         }),
         thumbwheel(0x08)});
    CaptureRun run(link.channel, slot, true, false);
    ASSERT_TRUE(run.wait_active(sink));
    run.stop();
    // A failed give-back is a warning, not a failure of the session, and the writes below show
    // that 0x00FD and the wheel still get theirs.
    EXPECT_TRUE(run.finish());
    EXPECT_EQ(field("failed to restore control mapping on shutdown", "control"), "DPI button");
    EXPECT_EQ(field("failed to restore control mapping on shutdown", "error"), "Feature(HwError)");
    EXPECT_EQ(reporting_writes(link),
              (std::vector<std::string>{"00ed:23", "00fd:23", "wheel:0100", "00ed:22", "00fd:22",
                                        "wheel:0000"}));
}

TEST_F(CaptureSession, ReplacesAndReleasesThePreviousTarget) {
    add({});
    std::weak_ptr<hidpp::HidppChannel> old_channel;
    {
        auto old_link = std::make_shared<FakeLink>(0xC52B, 100ms);
        old_channel = old_link->channel;
        slot->write([&](auto& v) {
            v = CaptureTarget{DeviceRoute::unifying(1, "X"), old_link->channel};
        });
        old_link->channel.reset();  // the slot holds the last handle now
    }
    // Makes sure that the slot alone keeps the old channel alive. Were it gone already, its expiry
    // further down would prove nothing.
    ASSERT_FALSE(old_channel.expired());
    const auto route = DeviceRoute::direct(0x046D, 0xC08B);
    CaptureRun run(link.channel, slot, false, false, route);
    ASSERT_TRUE(run.wait_active(sink));
    EXPECT_TRUE(slot_holds(link.channel, route));
    // Checked while the session runs: the old channel must be released when the new target is
    // stored, not at the end of the session.
    EXPECT_TRUE(old_channel.expired());
    run.stop();
    EXPECT_TRUE(run.finish());
    EXPECT_TRUE(slot_empty());
}

TEST_F(CaptureSession, PoisonedSlotIsLeftAlone) {
    add({reprog_controls(full_table())});
    // An exception thrown inside write poisons the slot: later snapshots return an error instead
    // of a value.
    EXPECT_THROW(slot->write([](auto&) { throw std::runtime_error("writer failed"); }),
                 std::runtime_error);
    ASSERT_TRUE(slot->poisoned());
    // The slot only publishes the channel, so a session that cannot use it must still divert, send
    // events and stop as usual.
    CaptureRun run(link.channel, slot, false, false);
    ASSERT_TRUE(run.wait_active(sink));
    deliver(link, buttons({0x00FD}));
    run.stop();
    EXPECT_TRUE(run.finish());
    EXPECT_EQ(run.events(), (std::vector<CaptureEvent>{0x0501}));
    // The session has not repaired or overwritten the slot. slot_empty would be of no use here, as
    // it is false for a poisoned slot.
    EXPECT_FALSE(slot->snapshot());
    EXPECT_EQ(slot->snapshot().error().display(), "another thread failed while holding the lock");
}

// One feature's state in a simulated device's state, by its feature index.
testing::json feature_state(const testing::json& device, unsigned index) {
    // Returns a null value when no feature has that index.
    for (const auto& f : device["features"])
        if (f["index"] == index) return f;
    return {};
}

// Against the simulator's device model, through real route resolution behind a Bolt receiver.
TEST(CaptureSimulated, BoltMouseEndToEnd) {
    log::CaptureSink sink("debug");
    const char* uid = "8C1D4B2A99E04F21";
    testing::World w(testing::json::array({testing::receiver_interface(
        "bolt", "0xc548", uid,
        testing::json::array({testing::bolt_slot(
            1, "0xb034", "mouse", true, "a1b2c3d4", "MX",
            testing::json::array(
                {testing::feature("0x0001", 2),
                 testing::feature(
                     "0x1b04", 5,
                     {{"controls", testing::json::array({
                                       {{"cid", 0x50u}},
                                       {{"cid", 0xC3u}, {"can_divert", true}, {"can_raw_xy", true}},
                                       {{"cid", 0xC4u}, {"can_divert", true}},
                                   })}}),
                 testing::feature("0x2150", 1, {{"single_tap", true}})}))}))}));
    const auto bolt = sim::Target::by_key("bolt");
    auto slot = std::make_shared<CaptureChannelSlot>();
    CaptureOptions options;
    // Refers to w, which is declared before the run and so outlives the session thread.
    options.resolve = [&w](const DeviceRoute& route) {
        return resolve_route(route, w.access, testing::fast_options().channel);
    };
    const auto route = DeviceRoute::bolt(1, "8c1d4b2a99e04f21");  // receiver ids match in any case
    CaptureRun run(std::move(options), slot, route);
    ASSERT_TRUE(run.wait_active(sink));
    auto state = w.world.device_state(bolt, 1);
    ASSERT_TRUE(state) << state.error();
    // Index 2 is the control table and index 3 the thumb wheel. Within the table, entry 1 is 0xC3
    // and entry 2 is 0xC4.
    EXPECT_EQ(feature_state(*state, 2)["controls"][1]["diverted"], true);
    EXPECT_EQ(feature_state(*state, 2)["controls"][1]["raw_xy"], true);
    EXPECT_EQ(feature_state(*state, 2)["controls"][2]["diverted"], true);
    // The DPI button is diverted without raw XY; only the gesture button needs movement.
    EXPECT_EQ(feature_state(*state, 2)["controls"][2]["raw_xy"], false);
    EXPECT_EQ(feature_state(*state, 3)["reporting"], "diverted");

    // A DPI press marks the point where the gesture press has been seen.
    ASSERT_TRUE(w.world.press_control(bolt, 1, 0xC3, true));
    ASSERT_TRUE(w.world.press_control(bolt, 1, 0xC4, true));
    EXPECT_EQ(run.next_event(), 0x0501u);
    // Moved only after the DPI event has arrived. Without that wait the gesture press might still
    // be on its way and be stamped 170, and the movement would then come too early to commit.
    run.clock().set(170);
    // The larger part decides the direction: -90 across against 10 down gives Left, 0x0200.
    ASSERT_TRUE(w.world.move_pointer(bolt, 1, -90, 10));
    EXPECT_EQ(run.next_event(), 0x0200u);
    ASSERT_TRUE(w.world.press_control(bolt, 1, 0xC3, false));
    ASSERT_TRUE(w.world.turn_thumbwheel(bolt, 1, sim::ThumbwheelEvent{-3, true, 0, 0}));
    // One wheel report makes two events, the tap first and the rotation of -3 after it.
    EXPECT_EQ(run.next_event(), 0x0601u);
    EXPECT_EQ(run.next_event(), 0xFFFD0002u);
    run.stop();
    ASSERT_TRUE(run.finish());
    // Earlier events were taken one by one, so an empty rest shows that releasing the gesture
    // button after a swipe sent no click.
    EXPECT_TRUE(run.events().empty());

    state = w.world.device_state(bolt, 1);
    ASSERT_TRUE(state) << state.error();
    const auto controls = feature_state(*state, 2);
    ASSERT_EQ(controls["controls"].size(), 3u);
    // Covers 0x50 as well, which the session must not have touched.
    for (const auto& control : controls["controls"]) {
        EXPECT_EQ(control["diverted"], false) << control.dump();
        EXPECT_EQ(control["raw_xy"], false) << control.dump();
    }
    EXPECT_EQ(feature_state(*state, 3)["reporting"], "native");
    auto s = slot->snapshot();
    EXPECT_TRUE(s && !*s);
}

// The receiver is unplugged under a running session: the session ends by itself, writes
// nothing more and lets go of the channel, so the watcher starts a fresh one once the receiver
// is back.
TEST(CaptureSimulated, UnpluggingTheReceiverEndsTheSession) {
    log::CaptureSink sink("debug");
    testing::World w(testing::json::array({testing::receiver_interface(
        "bolt", "0xc548", "8C1D4B2A99E04F21",
        testing::json::array({testing::bolt_slot(
            1, "0xb034", "mouse", true, "a1b2c3d4", "MX",
            testing::json::array(
                {testing::feature("0x0001", 2),
                 testing::feature("0x1b04", 5,
                                  {{"controls", testing::json::array({
                                                    {{"cid", 0xC4u}, {"can_divert", true}},
                                                })}})}))}))}));
    auto slot = std::make_shared<CaptureChannelSlot>();
    // A weak reference, so that watching the channel does not keep it alive.
    std::weak_ptr<hidpp::HidppChannel> opened;
    CaptureOptions options;
    options.resolve = [&w, &opened](const DeviceRoute& route)
        -> asio::awaitable<std::expected<std::shared_ptr<hidpp::HidppChannel>, TransportError>> {
        auto channel = co_await resolve_route(route, w.access, testing::fast_options().channel);
        if (channel && *channel) opened = *channel;
        co_return channel;
    };
    CaptureRun run(std::move(options), slot, DeviceRoute::bolt(1, "8C1D4B2A99E04F21"));
    ASSERT_TRUE(run.wait_active(sink));
    // Taken after set-up, so any later request, such as a give-back to the missing device, would
    // raise the count.
    const auto writes = w.request_count();

    ASSERT_TRUE(w.world.unplug(sim::Target::by_key("bolt")));
    // No stop is sent. The wait has a time limit because finish would block for good if the
    // session did not notice the unplugging.
    ASSERT_TRUE(run.wait_done()) << "the session still holds the unplugged receiver";
    auto result = run.finish();
    ASSERT_FALSE(result);
    // A lost device ends the session with an error, while a stop ends it with success, so the
    // caller can tell the two apart.
    EXPECT_EQ(result.error().kind(), CaptureError::Kind::Hid);
    EXPECT_EQ(result.error().transport_error()->causes(),
              std::vector<std::string>{"The device was disconnected"});
    EXPECT_EQ(w.request_count(), writes);  // nothing to give back to
    EXPECT_TRUE(sink.find("failed to restore control mapping on shutdown").empty());
    auto s = slot->snapshot();
    EXPECT_TRUE(s && !*s);
    // Neither the session nor its resolver may still hold the channel, although run itself still
    // exists here.
    EXPECT_TRUE(opened.expired());
}

}  // namespace
}  // namespace velmora::hid
