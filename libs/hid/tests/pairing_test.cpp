/*
 * Checks pairing at two levels: the report handler fed with hand-built byte reports, and whole
 * sessions run against simulated receivers. The handler turns each report into an optional event
 * and an optional final outcome, and remembers what earlier reports and a pair request told it. A
 * session test calls load() to build the simulated world, then run_session(), which runs the
 * session and an event-reading driver on one io_context. The driver hands each event to the test's
 * script, which answers with commands or by acting on the world. Afterwards the events, the result
 * and the exact list of writes are compared.
 */
#include "velmora/hid/pairing.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <functional>

#include "test_support.hpp"
#include "velmora/base/log.hpp"

namespace velmora::hid {

// Readable failures.
void PrintTo(const PairingError& e, std::ostream* os) {
    *os << e.debug();
}
// Kept outside the unnamed namespace below because the test library finds PrintTo by
// argument-dependent lookup, which searches the namespace of the event type. Without a Failed
// event only the index of the held alternative is printed.
void PrintTo(const PairingEvent& e, std::ostream* os) {
    *os << "event #" << e.value.index();
    if (const auto* f = e.get_if<PairingEvent::Failed>()) *os << " " << f->error.debug();
}

namespace {

using namespace testing;
using Outcome = std::expected<void, PairingError>;

// --- pure parts ---------------------------------------------------------------------------

ClickPattern pattern_of(const char* bits) {
    // The leftmost character lands at index 0, so a pattern reads from the highest bit down. The
    // string must have at least p.size() characters, since its length is not checked.
    ClickPattern p{};
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = bits[i] == '1';
    return p;
}

TEST(PasskeyClickPattern, BitsNineDownToZero) {
    // Only the low ten bits of the passkey count. 123456 is 120 * 1024 + 576, and 576 = 512 + 64
    // gives 1001000000; 1024 itself leaves nothing and gives all zeros.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "0000000000"},      {1, "0000000001"},          {512, "1000000000"},
        {1023, "1111111111"},   {1024, "0000000000"},       {123456, "1001000000"},
        {999999, "1000111111"}, {0xFFFFFFFF, "1111111111"},
    };
    for (const auto& [value, bits] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(passkey_click_pattern(value), pattern_of(bits));
    }
}

TEST(PairingError, DisplayAndDebugTexts) {
    // The two texts write a device code differently: display() as two hex digits with a prefix,
    // debug() in decimal, so 0xC3 appears as 0xc3 and as 195.
    const std::tuple<PairingError, const char*, const char*> cases[] = {
        {PairingError::Hid{"disconnected"}, "HID transport error: disconnected",
         R"(Hid("disconnected"))"},
        {PairingError::ReceiverNotFound{}, "no supported pairing-capable receiver found",
         "ReceiverNotFound"},
        {PairingError::Register{"busy"}, "receiver register access failed: busy",
         R"(Register("busy"))"},
        {PairingError::Timeout{}, "pairing timed out", "Timeout"},
        {PairingError::Device{5}, "receiver reported pairing error 0x05", "Device(5)"},
        {PairingError::Device{0xC3}, "receiver reported pairing error 0xc3", "Device(195)"},
        {PairingError::Cancelled{}, "pairing was cancelled", "Cancelled"},
        {PairingError::MalformedNotification{"passkey digits"},
         "malformed pairing notification (passkey digits)",
         R"(MalformedNotification("passkey digits"))"},
    };
    for (const auto& [error, display, debug] : cases) {
        EXPECT_EQ(error.display(), display);
        EXPECT_EQ(error.debug(), debug);
    }
    EXPECT_EQ(debug_name(PairingSessionKind::BoltPairing), "BoltPairing");
}

// A report: report id 0x11 (long), device index, sub-id, then the data from byte 3 on.
std::vector<std::uint8_t> rep(std::uint8_t index, std::uint8_t sub_id,
                              std::vector<std::uint8_t> data = {}) {
    // Bytes that are not given stay zero. With three header bytes there is room for 17 data bytes;
    // the loop drops what goes beyond.
    std::vector<std::uint8_t> r(20, 0);
    r[0] = 0x11;
    r[1] = index;
    r[2] = sub_id;
    for (std::size_t i = 0; i < data.size() && 3 + i < r.size(); ++i) r[3 + i] = data[i];
    return r;
}
// An announcement's info part: key, kind byte, address, auth.
std::vector<std::uint8_t> info(std::uint16_t key, std::uint8_t kind, std::uint8_t auth) {
    // The key goes low byte first, so 0x0102 becomes 02 01 in bytes 3 and 4. Byte 5 tells the
    // parts apart: 0x00 here, 0x01 in name(). The kind then falls on byte 7 and the address on
    // bytes 10 to 15.
    auto r = rep(0xFF, 0x4F,
                 {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8), 0x00, 0x00,
                  kind, 0x34, 0x12, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6});
    // Set by index because the list above ends at byte 15; bytes 16 and 17 stay zero.
    r[18] = auth;
    return r;
}
std::vector<std::uint8_t> name(std::uint16_t key, std::uint8_t length, std::string_view text) {
    // The length byte is passed apart from the text, so a case can claim more than fits. Text
    // starts at byte 7, which leaves 13 bytes up to the end of the report.
    auto r =
        rep(0xFF, 0x4F,
            {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8), 0x01, length});
    for (std::size_t i = 0; i < text.size() && 7 + i < r.size(); ++i)
        r[7 + i] = static_cast<std::uint8_t>(text[i]);
    return r;
}
std::vector<std::uint8_t> passkey(std::string_view digits) {
    // The leading zero fills byte 3, so the digits start at byte 4.
    std::vector<std::uint8_t> data{0x00};
    for (char c : digits) data.push_back(static_cast<std::uint8_t>(c));
    return rep(0xFF, 0x4D, data);
}

// Neither an event nor an outcome: the session just goes on.
const ReportAction kIgnored{};
// The handler gives an outcome without an event. The Failed event that the session tests expect at
// the end is therefore added by the session, not by the handler.
ReportAction ends(PairingError e) {
    return {std::nullopt, std::unexpected(std::move(e))};
}
// The one shape with both parts set: the event to publish and the success that ends the session.
ReportAction pairs(std::uint8_t index) {
    return {PairingEvent::Paired{index}, Outcome{}};
}
ReportAction sends(PairingEvent e) {
    return {std::move(e), std::nullopt};
}
const hidpp::DeviceAddress kAddress{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};

// Each case gets a new handler and feeds it the reports in order, so what one report leaves behind
// shows in the expectation for the next. A discovery, for example, is silent until the info and
// name parts of the same key have both arrived, in either order.
TEST(PairingReportHandler, ReportRules) {
    using K = PairingSessionKind;
    const PairingError malformed = PairingError::MalformedNotification{"passkey digits"};
    struct Case {
        const char* name;
        K kind;
        std::optional<std::uint8_t> pair_auth;  // a pair request made before the reports
        std::vector<std::vector<std::uint8_t>> reports;
        std::vector<ReportAction> expected;  // one per report
    };
    // Worked values: passkey 42 is 32 + 8 + 2, so its pattern is 0000101010. Kind byte 0xF2 keeps
    // only its low nibble 2, a mouse. For 0x41 the slot is the report's own device index, and bit
    // 0x40 in byte 4 marks a link that is not established: 0x41 is ignored where 0x01 pairs. For
    // 0x53, 0x54 and 0x4A a nonzero byte 4 is the error code and is looked at before the state in
    // byte 3.
    const Case cases[] = {
        {"six digits before a pair request",
         K::BoltDiscovery,
         std::nullopt,
         {passkey("123456")},
         {sends(PairingEvent::Passkey{"123456", pattern_of("1001000000")})}},
        {"pair request with typed-digit auth: no pattern",
         K::BoltDiscovery,
         0x01,
         {passkey("123456")},
         {sends(PairingEvent::Passkey{"123456", std::nullopt})}},
        {"pair request without that bit keeps the pattern",
         K::BoltDiscovery,
         0x02,
         {passkey("7")},
         {sends(PairingEvent::Passkey{"7", pattern_of("0000000111")})}},
        {"digits stop at the first zero byte",
         K::BoltPairing,
         std::nullopt,
         {rep(0xFF, 0x4D, {0x00, '4', '2', 0x00, 'x', 'y'})},
         {sends(PairingEvent::Passkey{"42", pattern_of("0000101010")})}},
        {"no digit", K::BoltDiscovery, std::nullopt, {passkey("")}, {ends(malformed)}},
        {"a letter among the digits",
         K::BoltDiscovery,
         std::nullopt,
         {passkey("12a456")},
         {ends(malformed)}},
        {"info then name: one Discovered; a second name is silent",
         K::BoltDiscovery,
         std::nullopt,
         {info(0x0102, 0x01, 0x00), name(0x0102, 7, "MX Keys"), name(0x0102, 4, "Else")},
         {kIgnored,
          sends(PairingEvent::Discovered{{"MX Keys", kAddress, hidpp::DeviceKind::Keyboard, 0x00}}),
          kIgnored}},
        {"name first; kind from the low nibble",
         K::BoltDiscovery,
         std::nullopt,
         {name(7, 5, "Mouse"), info(7, 0xF2, 0x09)},
         {kIgnored,
          sends(PairingEvent::Discovered{{"Mouse", kAddress, hidpp::DeviceKind::Mouse, 0x09}})}},
        {"kinds without a name give Unknown; latest name wins",
         K::BoltDiscovery,
         std::nullopt,
         {name(9, 3, "Old"), name(9, 3, "New"), info(9, 0x05, 0x00)},
         {kIgnored, kIgnored,
          sends(PairingEvent::Discovered{{"New", kAddress, hidpp::DeviceKind::Unknown, 0x00}})}},
        {"name length 20 takes 13 bytes",
         K::BoltDiscovery,
         std::nullopt,
         {info(1, 0x02, 0), name(1, 20, "ABCDEFGHIJKLM")},
         {kIgnored, sends(PairingEvent::Discovered{
                        {"ABCDEFGHIJKLM", kAddress, hidpp::DeviceKind::Mouse, 0}})}},
        {"invalid UTF-8 in a name is replaced",
         K::BoltDiscovery,
         std::nullopt,
         {info(1, 0x02, 0), name(1, 3,
                                 "a\xff"
                                 "b")},
         {kIgnored, sends(PairingEvent::Discovered{{"a\xEF\xBF\xBD"
                                                    "b",
                                                    kAddress, hidpp::DeviceKind::Mouse, 0}})}},
        {"keys are kept apart; unknown parts ignored",
         K::BoltDiscovery,
         std::nullopt,
         {info(1, 0x02, 0), name(2, 1, "X"), rep(0xFF, 0x4F, {1, 0, 0x02, 1, 'Y'})},
         {kIgnored, kIgnored, kIgnored}},
        {"0x54 paired: slot from byte 11",
         K::BoltPairing,
         std::nullopt,
         {rep(0xFF, 0x54, {0x02, 0x00, 0, 0, 0, 0, 0, 0, 0x03})},
         {pairs(3)}},
        {"0x54 error wins over the state",
         K::BoltPairing,
         std::nullopt,
         {rep(0xFF, 0x54, {0x02, 0x02, 0, 0, 0, 0, 0, 0, 0x03})},
         {ends(PairingError::Device{2})}},
        {"0x54 other states ignored",
         K::BoltPairing,
         std::nullopt,
         {rep(0xFF, 0x54, {0x01, 0x00})},
         {kIgnored}},
        {"0x53 error; discovery on is ignored",
         K::BoltDiscovery,
         std::nullopt,
         {rep(0xFF, 0x53, {0x00, 0x00}), rep(0xFF, 0x53, {0x01, 0x07})},
         {kIgnored, ends(PairingError::Device{7})}},
        {"0x4A lock closed",
         K::UnifyingPairing,
         std::nullopt,
         {rep(0xFF, 0x4A, {0x00, 0x00})},
         {ends(PairingError::Timeout{})}},
        {"0x4A error",
         K::UnifyingPairing,
         std::nullopt,
         {rep(0xFF, 0x4A, {0x00, 0x05})},
         {ends(PairingError::Device{5})}},
        {"0x4A lock open",
         K::UnifyingPairing,
         std::nullopt,
         {rep(0xFF, 0x4A, {0x01, 0x00})},
         {kIgnored}},
        {"0x41 link not established, then established",
         K::UnifyingPairing,
         std::nullopt,
         {rep(0x02, 0x41, {0x04, 0x41}), rep(0x02, 0x41, {0x04, 0x01})},
         {kIgnored, pairs(2)}},
        {"0x41 in a Bolt session is ignored",
         K::BoltPairing,
         std::nullopt,
         {rep(0x01, 0x41, {0x04, 0x01})},
         {kIgnored}},
        // A receiver may report a pairing's status on the new slot's index: the sub-id
        // decides, whatever the device index.
        {"0x54 paired from a slot's index",
         K::BoltPairing,
         std::nullopt,
         {rep(0x01, 0x54, {0x02, 0x00, 0, 0, 0, 0, 0, 0, 0x03})},
         {pairs(3)}},
        {"0x54 error from a slot's index",
         K::BoltPairing,
         std::nullopt,
         {rep(0x02, 0x54, {0x03, 0x02})},
         {ends(PairingError::Device{0x02})}},
        {"0x53 error from a slot's index",
         K::BoltDiscovery,
         std::nullopt,
         {rep(0x02, 0x53, {0x00, 0x05})},
         {ends(PairingError::Device{0x05})}},
        {"0x4a lock closed from a slot's index",
         K::UnifyingPairing,
         std::nullopt,
         {rep(0x01, 0x4A, {0x00, 0x00})},
         {ends(PairingError::Timeout{})}},
        {"0x4d passkey from a slot's index",
         K::BoltPairing,
         std::nullopt,
         {rep(0x03, 0x4D, {0x00, 'a'})},
         {ends(malformed)}},
        {"0x4f announcement parts from slot indices",
         K::BoltDiscovery,
         std::nullopt,
         {[] {
              // info() writes index 0xFF, so the slot index is patched in afterwards. The name
              // part below carries a different index, 0x02, which shows that the parts are joined
              // by key and not by index.
              auto r = info(1, 0x02, 0);
              r[1] = 0x01;
              return r;
          }(),
          rep(0x02, 0x4F, {1, 0, 0x01, 1, 'Z'})},
         {kIgnored, sends(PairingEvent::Discovered{{"Z", kAddress, hidpp::DeviceKind::Mouse, 0}})}},
        {"other sub-ids ignored",
         K::BoltDiscovery,
         std::nullopt,
         {rep(0xFF, 0x8F, {0x80, 0xC0, 0x03}), rep(0xFF, 0x4E, {0x01})},
         {kIgnored, kIgnored}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairingReportHandler handler(c.kind);
        // Only auth matters to the passkey rule: its lowest bit means typed digits, so 0x01
        // removes the click pattern and 0x02 does not. With no request noted the pattern is
        // present.
        if (c.pair_auth)
            handler.note_pair_request({"", kAddress, hidpp::DeviceKind::Mouse, *c.pair_auth});
        // Stops before the loop, which indexes expected by report number and would run past its
        // end if a case listed too few.
        ASSERT_EQ(c.reports.size(), c.expected.size());
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(handler.handle(c.reports[i]), c.expected[i]);
        }
    }
}

// The lock report here ends at byte 3, so its error byte is read as 0 and the result is a timeout,
// not a device error. The passkey report ends before its first digit and fails the same way as one
// whose digits are empty.
TEST(PairingReportHandler, ShortReportsReadZerosPastTheirEnd) {
    PairingReportHandler handler(PairingSessionKind::UnifyingPairing);
    // 0x4A with byte 4 = 0 in a 7-byte report; a truncated 0x4D has no digit.
    const std::vector<std::uint8_t> lock_closed{0x10, 0xFF, 0x4A, 0x00};
    EXPECT_EQ(handler.handle(lock_closed), ends(PairingError::Timeout{}));
    const std::vector<std::uint8_t> cut{0x10, 0xFF, 0x4D};
    EXPECT_EQ(handler.handle(cut), ends(PairingError::MalformedNotification{"passkey digits"}));
    // Without any bytes there is no sub-id to match, and the handler must accept that without
    // reading out of range.
    EXPECT_EQ(handler.handle({}), kIgnored);
}

// The kind is what later picks the cancel write, so a pair request must move a Bolt session from
// discovery to pairing. A Unifying session has a single phase and keeps it.
TEST(PairingReportHandler, PairRequestMovesOnlyDiscoveryOn) {
    PairingReportHandler bolt(PairingSessionKind::BoltDiscovery);
    bolt.note_pair_request({});
    EXPECT_EQ(bolt.kind(), PairingSessionKind::BoltPairing);
    PairingReportHandler unifying(PairingSessionKind::UnifyingPairing);
    unifying.note_pair_request({});
    EXPECT_EQ(unifying.kind(), PairingSessionKind::UnifyingPairing);
}

TEST(PairingOptions, WindowIsNinetySeconds) {
    // Checks the default only; the session tests replace it with a much shorter window through
    // options().
    EXPECT_EQ(PairingOptions{}.session_timeout, std::chrono::seconds(90));
}

// --- sessions against the simulated receivers ---------------------------------------------

constexpr const char* kBoltUid = "ABCDEF0123456789";
// Each string is a complete short write in hex: report id, device index, sub-id, register, then
// three parameter bytes. Tests compare whole lists in order, so an extra, missing or reordered
// write fails them.
const std::string kNotificationsOn = "10ff8000000900";
const std::string kNotificationsOff = "10ff8000000000";
// Start and stop go to the same register, 0xc0, and differ in the second parameter, 01 against 02.
// A fault set on that register therefore hits both.
const std::string kDiscoveryStart = "10ff80c01e0100";
const std::string kDiscoveryStop = "10ff80c01e0200";
const std::string kLockOpen = "10ff80b201001e";
const std::string kLockClose = "10ff80b2020000";
// Cancelling a pairing takes a long 20-byte report to register 0xC1, with 0x02 where the pair
// request has 0x01.
const std::string kPairCancel = sim::to_hex(rep(0xFF, 0x82, {0xC1, 0x02}));
// The pair request: address, auth, entropy, then zeros.
std::string pair_write(const hidpp::DeviceAddress& a, std::uint8_t auth, std::uint8_t entropy) {
    // The address fills bytes 6 to 11, auth is byte 12 and entropy byte 13; rep() pads the rest
    // with zeros.
    return sim::to_hex(
        rep(0xFF, 0x82, {0xC1, 0x01, 0x00, a[0], a[1], a[2], a[3], a[4], a[5], auth, entropy}));
}
// Must stay equal to the address text of the mouse candidate below, because the expected pair
// request is built from it.
const hidpp::DeviceAddress kMouseAddress{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};

json bolt_receiver(json discoverable = json::array(), const char* key = "bolt",
                   const char* uid = kBoltUid) {
    // The key is the handle by which tests later fetch this receiver's writes, set its faults and
    // aim simulated actions at it. Two receivers in one world therefore need different keys, as
    // the "other" cases show.
    auto r = receiver_interface(key, "0xc548", uid, json::array());
    r["receiver"]["discoverable"] = std::move(discoverable);
    return r;
}
json unifying_receiver(json discoverable = json::array(), const char* key = "unifying") {
    auto r = receiver_interface(key, "0xc52b", "1a2b3c4d", json::array());
    r["receiver"]["discoverable"] = std::move(discoverable);
    return r;
}
// The address is kAddress spelled in hex, so expected writes can be built from that constant. The
// default auth of 0 leads to a click pattern.
json keyboard_candidate(const char* passkey = "123456", unsigned auth = 0) {
    return {{"address", "a1a2a3a4a5a6"}, {"kind", "keyboard"}, {"wpid", "0xb378"},
            {"name", "MX Keys S"},       {"auth", auth},       {"passkey", passkey}};
}

// What a script can do while the session runs.
struct Controls {
    // Handed to the script by reference on each event, so what a script does to commands lasts for
    // the rest of the session.
    testing::World& world;
    std::optional<base::QueueSender<PairingControl>> commands;
    void send(PairingControl c) {
        // Fails the test when a script sends after drop_commands(), instead of dereferencing an
        // empty optional.
        ASSERT_TRUE(commands);
        EXPECT_TRUE(commands->send(std::move(c)));
    }
    // run_session moves its sender in here, so the reset leaves nobody able to send. The session
    // must take the closed queue as a cancel.
    void drop_commands() { commands.reset(); }
    // error() is evaluated only when the check fails, since the streamed message is built just
    // then; reading it on success would not be valid.
    void world_step(const std::expected<void, std::string>& done) {
        EXPECT_TRUE(done) << done.error();
    }
};
using Script = std::function<void(const PairingEvent&, Controls&)>;

struct SessionRun {
    Outcome result;
    std::vector<PairingEvent> events;
};

// One test may run many cases: load() replaces the world each time, so writes and faults of one
// case do not reach the next. It must be called before run_session(), writes() or any use of w.
struct PairingSession : ::testing::Test {
    std::unique_ptr<testing::World> w;

    void load(json interfaces) { w = std::make_unique<testing::World>(std::move(interfaces)); }

    // Takes only the channel settings from fast_options(); the remaining options keep their
    // defaults.
    PairingOptions options(std::chrono::milliseconds window = 5000ms) {
        PairingOptions o;
        o.session_timeout = window;  // a safety net; no test waits for it unless it means to
        o.channel = fast_options().channel;
        return o;
    }

    // Runs one session with `script` reacting to each event as it arrives.
    SessionRun run_session(std::optional<std::string> receiver, Script script,
                           PairingOptions opts) {
        // Commands go in through the first queue and events come out through the second. Each end
        // is moved to its one user, because the closing of a queue is itself a signal here.
        auto [ctl_tx, ctl_rx] = base::make_unbounded_queue<PairingControl>();
        auto [ev_tx, ev_rx] = base::make_unbounded_queue<PairingEvent>();
        asio::io_context io;
        std::optional<Outcome> result;
        std::vector<PairingEvent> events;
        // The session owns the event sender. When it finishes, the sender goes with it, the
        // driver's receive() comes back empty, and the driver ends too. A copy of ev_tx kept alive
        // in this function would leave the driver waiting.
        asio::co_spawn(io,
                       run_pairing_session(std::move(receiver), std::move(ctl_rx), std::move(ev_tx),
                                           w->access, opts),
                       [&](std::exception_ptr e, Outcome r) {
                           // Returns before result is set, so the check after io.run() fails as
                           // well when the session throws.
                           ASSERT_FALSE(e);
                           result = std::move(r);
                       });
        // The lambda captures nothing and takes all it needs as parameters. A coroutine keeps its
        // parameters alive across suspensions but not the captures of its closure. The seen
        // reference stays valid because io.run() returns before events goes out of scope.
        auto driver = [](base::QueueReceiver<PairingEvent> rx, Controls controls, Script script,
                         std::vector<PairingEvent>& seen) -> asio::awaitable<void> {
            for (;;) {
                auto event = co_await rx.receive();
                if (!event) co_return;
                // Recorded before the script acts, so the event is kept whatever the script then
                // does. An empty script, passed as nullptr, means the test only watches.
                seen.push_back(*event);
                if (script) script(*event, controls);
            }
        };
        asio::co_spawn(
            io,
            driver(std::move(ev_rx), Controls{*w, std::move(ctl_tx)}, std::move(script), events),
            [](std::exception_ptr e) { EXPECT_FALSE(e); });
        // Runs both coroutines on this thread and returns once neither has work left, which is why
        // result and events need no locking.
        io.run();
        EXPECT_TRUE(result);
        // If the session never delivered an outcome, callers get an error instead of an empty
        // optional, so they can go on to inspect the result.
        return {result.value_or(std::unexpected(PairingError::Hid{"did not finish"})),
                std::move(events)};
    }

    std::vector<std::string> writes(std::string_view key) const { return w->writes(key); }
};

PairingEvent failed(PairingError e) {
    return PairingEvent::Failed{std::move(e)};
}
const PairingEvent kStarted = PairingEvent::Started{};

// The Bolt script: pair what is discovered, type the digits asked for.
Script pair_and_type(std::string digits) {
    // The digits are captured by value because the script is called long after this function has
    // returned. The key is fixed, so it suits only worlds whose receiver is named "bolt".
    return [digits](const PairingEvent& e, Controls& c) {
        if (const auto* d = e.get_if<PairingEvent::Discovered>())
            c.send(PairingControl::pair(d->device));
        if (e.get_if<PairingEvent::Passkey>())
            c.world_step(c.world.world.enter_passkey(sim::Target::by_key("bolt"), digits));
    };
}

// Follows one full exchange: Started, Discovered, the pair command, Passkey, the typed digits,
// Paired. The mouse has auth 1, so its passkey comes without a pattern, though 512 alone would
// give 1000000000.
TEST_F(PairingSession, BoltDiscoversPairsWithPasskey) {
    struct Case {
        const char* name;
        json candidate;
        hidpp::DeviceKind kind;
        std::uint8_t auth;
        std::optional<ClickPattern> clicks;
        std::string pair_write;  // entropy 20 for a keyboard, else 10
    };
    const Case cases[] = {
        {"keyboard, click pattern", keyboard_candidate("123456", 0), hidpp::DeviceKind::Keyboard, 0,
         pattern_of("1001000000"), pair_write(kAddress, 0, 20)},
        {"mouse, typed digits",
         json{{"address", "b1b2b3b4b5b6"},
              {"kind", "mouse"},
              {"name", "M"},
              {"auth", 1u},
              {"passkey", "000512"}},
         hidpp::DeviceKind::Mouse, 1, std::nullopt, pair_write(kMouseAddress, 1, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(json::array({bolt_receiver(json::array({c.candidate}))}));
        // Created before the run, since it has to be listening when the first notification is
        // traced, and opened down to trace level for that message.
        log::CaptureSink logs("velmora_hid::pairing=trace");
        const std::string digits = c.candidate["passkey"];
        auto run = run_session(std::nullopt, pair_and_type(digits), options());
        ASSERT_TRUE(run.result) << run.result.error().debug();
        // Guards the indexing below: a session that stopped early would have fewer than four
        // events.
        ASSERT_EQ(run.events.size(), 4u);
        EXPECT_EQ(run.events[0], kStarted);
        const auto* discovered = run.events[1].get_if<PairingEvent::Discovered>();
        ASSERT_TRUE(discovered);
        EXPECT_EQ(discovered->device.name, c.candidate["name"]);
        EXPECT_EQ(discovered->device.kind, c.kind);
        EXPECT_EQ(discovered->device.auth, c.auth);
        EXPECT_EQ(run.events[2], PairingEvent(PairingEvent::Passkey{digits, c.clicks}));
        EXPECT_EQ(run.events[3], PairingEvent(PairingEvent::Paired{1}));
        // No cancel write after a pairing.
        EXPECT_EQ(writes("bolt"), (std::vector<std::string>{kNotificationsOn, kDiscoveryStart,
                                                            c.pair_write, kNotificationsOff}));
        auto traced = logs.find("pairing notification", "velmora_hid::pairing");
        ASSERT_FALSE(traced.empty());
        EXPECT_EQ(traced.front().get("sub_id"), "0x53");  // discovery on, first of all
        // The payload is what follows the three header bytes: 20 - 3 = 17 values, printed in
        // decimal.
        EXPECT_EQ(traced.front().get("payload"),
                  "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
    }
}

TEST_F(PairingSession, UnifyingPairsWhateverConnects) {
    // No script is needed: there is no discovery to answer and no passkey to type. Opening the
    // lock is enough for the simulated mouse to connect. On success the lock is not closed by a
    // write; only the notifications are switched off.
    load(json::array({unifying_receiver(
        json::array({{{"wpid", "0x4082"}, {"kind", "mouse"}, {"name", "M720"}}}))}));
    auto run = run_session(std::nullopt, nullptr, options());
    ASSERT_TRUE(run.result) << run.result.error().debug();
    EXPECT_EQ(run.events, (std::vector<PairingEvent>{kStarted, PairingEvent::Paired{1}}));
    EXPECT_EQ(writes("unifying"),
              (std::vector<std::string>{kNotificationsOn, kLockOpen, kNotificationsOff}));
}

// Sessions that end with an error: the Failed event, the returned error and the exact writes,
// the cancel write chosen by what the session was doing.
TEST_F(PairingSession, ErrorEndsGiveTheReceiverBack) {
    // These three helpers build scripts. This one acts on Started, when the receiver is already in
    // discovery, so the error arrives during a running session.
    auto bolt_error = [](std::uint8_t code) {
        return [code](const PairingEvent& e, Controls& c) {
            if (e == kStarted)
                c.world_step(c.world.world.report_pairing_error(sim::Target::by_key("bolt"), code));
        };
    };
    // Puts a raw report on the wire, for content that the simulated receiver would not produce by
    // itself. Key and report are copied into the script.
    auto inject = [](const char* key, std::vector<std::uint8_t> report) {
        return [key, report](const PairingEvent& e, Controls& c) {
            if (e == kStarted) c.world_step(c.world.world.inject(sim::Target::by_key(key), report));
        };
    };
    // Sends the pair request first and acts only at the passkey, so the session is already past
    // discovery. That is what changes the expected cancel write.
    auto on_passkey = [](std::function<void(Controls&)> act) {
        return [act](const PairingEvent& e, Controls& c) {
            if (const auto* d = e.get_if<PairingEvent::Discovered>())
                c.send(PairingControl::pair(d->device));
            if (e.get_if<PairingEvent::Passkey>()) act(c);
        };
    };
    const std::string keyboard_pair = pair_write(kAddress, 0, 20);
    struct Case {
        const char* name;
        json receiver;
        Script script;
        std::chrono::milliseconds window;
        PairingError error;
        std::vector<std::string> writes;
    };
    // The cancel write follows the phase: stop discovery before a pair request, cancel the pairing
    // after one, close the lock for Unifying. It is sent even when the receiver itself reported
    // the error or closed the lock, and switching notifications off comes last.
    const Case cases[] = {
        {"discovery error",
         bolt_receiver(),
         bolt_error(5),
         5000ms,
         PairingError::Device{5},
         {kNotificationsOn, kDiscoveryStart, kDiscoveryStop, kNotificationsOff}},
        {"wrong passkey",
         bolt_receiver(json::array({keyboard_candidate()})),
         on_passkey([](Controls& c) {
             // The candidate expects 123456, so these digits are refused and the receiver answers
             // with pairing error 2.
             c.world_step(c.world.world.enter_passkey(sim::Target::by_key("bolt"), "999999"));
         }),
         5000ms,
         PairingError::Device{2},
         {kNotificationsOn, kDiscoveryStart, keyboard_pair, kPairCancel, kNotificationsOff}},
        {"cancel before a pair request",
         bolt_receiver(),
         [](const PairingEvent& e, Controls& c) {
             if (e == kStarted) c.send(PairingControl::cancel());
         },
         5000ms,
         PairingError::Cancelled{},
         {kNotificationsOn, kDiscoveryStart, kDiscoveryStop, kNotificationsOff}},
        {"cancel after a pair request",
         bolt_receiver(json::array({keyboard_candidate()})),
         on_passkey([](Controls& c) { c.send(PairingControl::cancel()); }),
         5000ms,
         PairingError::Cancelled{},
         {kNotificationsOn, kDiscoveryStart, keyboard_pair, kPairCancel, kNotificationsOff}},
        {"all command senders gone",
         bolt_receiver(),
         [](const PairingEvent& e, Controls& c) {
             // No cancel command is sent here, yet the outcome equals an explicit cancel.
             if (e == kStarted) c.drop_commands();
         },
         5000ms,
         PairingError::Cancelled{},
         {kNotificationsOn, kDiscoveryStart, kDiscoveryStop, kNotificationsOff}},
        {"malformed passkey",
         bolt_receiver(),
         inject("bolt", passkey("12a456")),
         5000ms,
         PairingError::MalformedNotification{"passkey digits"},
         {kNotificationsOn, kDiscoveryStart, kDiscoveryStop, kNotificationsOff}},
        {"window ends",
         bolt_receiver(),
         nullptr,
         30ms,
         PairingError::Timeout{},
         {kNotificationsOn, kDiscoveryStart, kDiscoveryStop, kNotificationsOff}},
        {"unifying lock error",
         unifying_receiver(),
         [](const PairingEvent& e, Controls& c) {
             if (e == kStarted)
                 c.world_step(
                     c.world.world.report_pairing_error(sim::Target::by_key("unifying"), 3));
         },
         5000ms,
         PairingError::Device{3},
         {kNotificationsOn, kLockOpen, kLockClose, kNotificationsOff}},
        {"unifying lock closes",
         unifying_receiver(),
         inject("unifying", {0x10, 0xFF, 0x4A, 0x00, 0x00, 0x00, 0x00}),
         5000ms,
         PairingError::Timeout{},
         {kNotificationsOn, kLockOpen, kLockClose, kNotificationsOff}},
        {"unifying cancel",
         unifying_receiver(),
         [](const PairingEvent& e, Controls& c) {
             if (e == kStarted) c.send(PairingControl::cancel());
         },
         5000ms,
         PairingError::Cancelled{},
         {kNotificationsOn, kLockOpen, kLockClose, kNotificationsOff}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(json::array({c.receiver}));
        // The key differs between Bolt and Unifying cases, so it is read from the receiver in
        // order to fetch the right writes.
        const std::string key = c.receiver["key"];
        auto run = run_session(std::nullopt, c.script, options(c.window));
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error(), c.error);
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.front(), kStarted);
        // The last event must carry the same error that the session returns, so a listener on the
        // queue and the caller learn the same thing.
        EXPECT_EQ(run.events.back(), failed(c.error));
        EXPECT_EQ(writes(key), c.writes);
    }
}

// Covers a receiver that refuses short register writes. The clean-up must still be attempted in
// full, and the first error must be the one reported.
TEST_F(PairingSession, RegisterFailures) {
    struct Case {
        const char* name;
        const char* faults;
        std::vector<std::string> writes;
        bool started;
        std::vector<std::string> warnings;  // the registers named by the write warnings
        bool cancel_failed;
    };
    // In the first case the fault covers register 0xc0, so start and stop both fail and give two
    // warnings. In the second, discovery is never started, but its stop is still written and
    // succeeds. Register 0x00 is written twice there and yet warned about once: the refused
    // switch-off adds no such warning.
    const Case cases[] = {
        {"discovery refused, and its cancel too",
         R"({"errors":[{"register":"0xc0","sub_id":"0x80","code":7}]})",
         {kNotificationsOn, kDiscoveryStart, kDiscoveryStop, kNotificationsOff},
         false,
         {"0xc0", "0xc0"},
         true},
        {"notifications refused: off still written",
         R"({"errors":[{"register":"0x00","sub_id":"0x80","code":7}]})",
         {kNotificationsOn, kDiscoveryStop, kNotificationsOff},
         false,
         {"0x00"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(json::array({bolt_receiver()}));
        // Set after load(), which would otherwise replace the world together with its faults.
        w->set_faults("bolt", 0xFF, c.faults);
        log::CaptureSink logs("velmora_hid=debug");
        auto run = run_session(std::nullopt, nullptr, options());
        ASSERT_FALSE(run.result);
        const auto* reg = run.result.error().get_if<PairingError::Register>();
        ASSERT_TRUE(reg) << run.result.error().debug();
        // The wording is left open; only its presence is required.
        EXPECT_FALSE(reg->text.empty());
        EXPECT_EQ(run.events.back(), failed(run.result.error()));
        // Started is published only after the setup writes have succeeded, so a refused setup
        // gives a Failed event with no Started before it.
        EXPECT_EQ(run.events.front() == kStarted, c.started);
        EXPECT_EQ(writes("bolt"), c.writes);
        // Collected in order and with repeats, so the comparison also catches a second warning for
        // the same register.
        std::vector<std::string> warned;
        for (const auto& e :
             logs.find("register write failed", "velmora_hid::pairing::registers")) {
            EXPECT_EQ(e.level, log::Level::Warn);
            EXPECT_EQ(e.get("e"), "RegisterAccess(Busy)");
            warned.push_back(e.get("register").value_or(""));
        }
        EXPECT_EQ(warned, c.warnings);
        auto cancel = logs.find("cancel write failed", "velmora_hid::pairing");
        EXPECT_EQ(cancel.size(), c.cancel_failed ? 1u : 0u);
        if (!cancel.empty()) {
            EXPECT_EQ(cancel[0].get("phase"), "BoltDiscovery");
            // Both writes are refused by the same fault, so the cancel's error reads the same as
            // the session's. The phase is still discovery because no pair request was made.
            EXPECT_EQ(cancel[0].get("e"), run.result.error().debug());
        }
    }
}

// The fault hits register 0xc1 alone, so discovery works and the session fails at the pair
// request. The cancel goes to the same register and fails too, while the switch-off still gets
// through.
TEST_F(PairingSession, LongRegisterFailureEndsTheSession) {
    load(json::array({bolt_receiver(json::array({keyboard_candidate()}))}));
    w->set_faults("bolt", 0xFF, R"({"errors":[{"register":"0xc1","sub_id":"0x82","code":3}]})");
    log::CaptureSink logs("velmora_hid=debug");
    auto run = run_session(std::nullopt, pair_and_type("123456"), options());
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().get_if<PairingError::Register>());
    auto warned = logs.find("long register write failed", "velmora_hid::pairing::registers");
    ASSERT_EQ(warned.size(), 2u);  // the pair request and its cancel
    EXPECT_EQ(warned[0].get("register"), "0xc1");
    EXPECT_EQ(writes("bolt"), (std::vector<std::string>{kNotificationsOn, kDiscoveryStart,
                                                        pair_write(kAddress, 0, 20), kPairCancel,
                                                        kNotificationsOff}));
    auto cancel = logs.find("cancel write failed", "velmora_hid::pairing");
    ASSERT_EQ(cancel.size(), 1u);
    // The phase has already moved to pairing although the pair request was refused, so the cancel
    // is the pairing one and not the discovery stop.
    EXPECT_EQ(cancel[0].get("phase"), "BoltPairing");
}

// Choosing the receiver: which one is taken, and when none is, ReceiverNotFound with nothing
// written (a named Bolt receiver's unique id is read, never written).
TEST_F(PairingSession, ChoosingTheReceiver) {
    // Reading the id means sending a request, so it appears in the write log. Its presence or
    // absence shows which receivers were asked.
    const std::string uid_read = "10ff83fb000000";
    struct Case {
        const char* name;
        json interfaces;
        std::optional<std::string> wanted;
        // Empty when no receiver should be chosen.
        std::optional<const char*> taken;  // key of the receiver put into pairing mode
        std::vector<std::pair<const char*, std::vector<std::string>>> other_writes;
        const char* unreadable_uid = nullptr;  // the receiver whose unique id read fails
    };
    // Receivers are tried in list order, and no id is read unless one is named. 1A2B3C4D equals
    // the Unifying receiver's id apart from case, yet that receiver is neither taken nor asked.
    // ABCDEF012345678 is one character short of the Bolt id, which shows that a prefix is no
    // match. In the last case both receivers have the wanted id; the first cannot be read, so the
    // search moves on to the second.
    const Case cases[] = {
        {"no interface", json::array(), std::nullopt, std::nullopt, {}},
        {"only a mouse",
         json::array({direct_interface("mouse", "MX", "0xb034", full_mouse_features())}),
         std::nullopt,
         std::nullopt,
         {{"mouse", {}}}},
        {"first pairing-capable when none is named",
         json::array({direct_interface("mouse", "MX", "0xb034", full_mouse_features()),
                      unifying_receiver(), bolt_receiver()}),
         std::nullopt,
         "unifying",
         {{"bolt", {}}, {"mouse", {}}}},
        {"a named id never takes a Unifying receiver",
         json::array({unifying_receiver()}),
         "1A2B3C4D",
         std::nullopt,
         {{"unifying", {}}}},
        {"named Bolt id, letter case ignored",
         json::array({unifying_receiver(),
                      bolt_receiver(json::array(), "other", "OTHER0123456789X"), bolt_receiver()}),
         "abcdef0123456789",
         "bolt",
         {{"unifying", {}}, {"other", {uid_read}}}},
        {"named id that differs",
         json::array({bolt_receiver()}),
         "ABCDEF012345678",
         std::nullopt,
         {{"bolt", {uid_read}}}},
        {"a named Bolt receiver whose id cannot be read is passed over",
         json::array({bolt_receiver(json::array(), "other", kBoltUid), bolt_receiver()}),
         kBoltUid,
         "bolt",
         {{"other", {uid_read}}},
         "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.interfaces);
        if (c.unreadable_uid)
            w->set_faults(c.unreadable_uid, 0xFF, R"({"errors":[{"register":"0xfb","code":2}]})");
        // Cancels at once, so a session that found its receiver ends quickly instead of waiting
        // for the window. If none is found, Started never comes and this does nothing.
        auto cancel_at_start = [](const PairingEvent& e, Controls& ctl) {
            if (e == kStarted) ctl.send(PairingControl::cancel());
        };
        auto run = run_session(c.wanted, cancel_at_start, options());
        ASSERT_FALSE(run.result);
        if (c.taken) {
            EXPECT_EQ(run.result.error(), PairingError::Cancelled{});
            auto taken = writes(*c.taken);
            // The last four writes are on, start, cancel and off. Counting from the end steps over
            // an id read, which comes first when a receiver was named.
            ASSERT_GE(taken.size(), 4u);
            EXPECT_EQ(taken[taken.size() - 4], kNotificationsOn);
        } else {
            EXPECT_EQ(run.result.error(), PairingError::ReceiverNotFound{});
            // A single Failed event, without Started, since no receiver was put into pairing mode.
            EXPECT_EQ(run.events,
                      (std::vector<PairingEvent>{failed(PairingError::ReceiverNotFound{})}));
        }
        for (const auto& [key, expected] : c.other_writes) EXPECT_EQ(writes(key), expected) << key;
    }
}

// Both failures happen before any register is touched, so they surface as Hid errors with the
// transport's own text and not as Register errors.
TEST_F(PairingSession, TransportFailuresWhileChoosing) {
    load(json::array({bolt_receiver()}));
    w->access.fail_enumeration = true;
    auto run = run_session(std::nullopt, nullptr, options());
    EXPECT_EQ(run.result, Outcome(std::unexpected(PairingError::Hid{"enumeration failed"})));
    EXPECT_EQ(run.events,
              (std::vector<PairingEvent>{failed(PairingError::Hid{"enumeration failed"})}));

    // A new world also clears the enumeration fault set above, leaving the open failure as the
    // only one.
    load(json::array({bolt_receiver()}));
    // The count is set high enough that repeated attempts to open would fail as well. No device
    // index is given, since the fault belongs to opening the interface.
    w->set_faults("bolt", std::nullopt, R"({"open_failures":100,"open_error":"device busy"})");
    run = run_session(std::nullopt, nullptr, options());
    EXPECT_EQ(run.result, Outcome(std::unexpected(PairingError::Hid{"device busy"})));
    // Nothing was opened, so there is nothing to give back: not even the switch-off is written.
    EXPECT_TRUE(writes("bolt").empty());
}

}  // namespace
}  // namespace velmora::hid
