// The simulated HID access against a small in-test server speaking the simulator's
// protocol.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "fake_sim_server.hpp"
#include "test_support.hpp"
#include "velmora/platform/hid_backends.hpp"

#if VELMORA_SIMULATOR

namespace velmora::platform {
namespace {

using nlohmann::json;
using testing::FakeSimServer;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Checks the client side of the simulator protocol end to end over a Unix socket in a temporary
// folder. A test usually starts a fake server whose replies come from a Script, makes an access on
// the same socket path, then drives listing, opening, reading, writing and hot-plug. Results are
// compared both with what the client returns and with the requests the server recorded. Overrides
// go into the Script before the server starts, and the server is created before the first call
// that needs it. Several tests destroy the server midway to see how open handles, event streams
// and later calls behave.
HidDeviceInfo info42() {
    HidDeviceInfo info;
    info.id = 42;
    return info;
}

// The null serial and the ids here must stay in step with the expected HidDeviceInfo in the
// enumerate test, where the null turns into std::nullopt.
json device(std::uint64_t id, std::uint16_t usage = 0x0002) {
    return {{"id", id},
            {"name", "USB Receiver"},
            {"manufacturer", "Logitech"},
            {"serial", nullptr},
            {"vendor_id", 0x046D},
            {"product_id", 0xC548},
            {"usage_page", 0xFF00},
            {"usage", usage}};
}

// Echoes the request's id, which ties the answer to its request. The default body makes an answer
// without data carry an empty object instead of null.
json ok(const json& request, json body = json::object()) {
    return {{"id", request.at("id")}, {"ok", std::move(body)}};
}
json error(const json& request, const std::string& text) {
    return {{"id", request.at("id")}, {"error", text}};
}
// Has no id, since a report answers no request; the handle number says which open it belongs to.
// Two hex digits make one byte, so "10ff0001" is the report 10 FF 00 01.
json input(std::uint64_t handle, const std::string& hex) {
    return {{"event", "hid.input"}, {"params", {{"handle", handle}, {"data", hex}}}};
}

// The simulator's usual answers; tests override single methods.
struct Script {
    // A handler returns a list so that a test can send extra messages right after the answer, or
    // return an empty list to leave the request unanswered.
    std::function<std::vector<json>(const json&)> write = [](const json& r) {
        return std::vector{ok(r)};
    };
    std::function<std::vector<json>(const json&)> open = [](const json& r) {
        return std::vector{ok(r, {{"handle", 7}})};
    };

    // The lambda captures this and looks up open and write at call time, so the Script must
    // outlive the server. It does here: the Script is a fixture member, while servers are locals
    // of the test body and go first.
    FakeSimServer::Handler handler() {
        return [this](const json& r) -> std::vector<json> {
            const auto method = r.value("method", "");
            if (method == "hid.enumerate")
                return {
                    // Two good devices and one whose id is a string, so a correct client lists
                    // two.
                    ok(r, {{"devices", {device(42), device(43, 0x0001), json{{"id", "bad"}}}}})};
            if (method == "hid.open") return open(r);
            if (method == "hid.write") return write(r);
            if (method == "hid.close") return {ok(r)};
            // An unexpected method gets an error answer, so the client fails at once instead of
            // waiting for its timeout.
            return {error(r, "unknown method: " + method)};
        };
    }
};

class SimHidTest : public ::testing::Test {
  protected:
    std::unique_ptr<HidAccess> make_access(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return make_simulated_hid_access({.socket_path = socket, .request_timeout = timeout});
    }
    // Uses EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns a
    // value. After a failure the caller gets an empty HidOpened, so check reader or writer before
    // dereferencing it.
    HidOpened open(HidAccess& access) {
        auto opened = access.open(info42());
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
        return opened ? std::move(*opened) : HidOpened{};
    }

    TempDir dir;
    // Must stay declared after dir, because its initializer calls dir.path() and members are
    // initialized in declaration order.
    std::string socket = (dir.path() / "sim.sock").string();
    Script script;
};

TEST_F(SimHidTest, EnumerateListsWellFormedDevices) {
    FakeSimServer server(socket, script.handler());
    auto access = make_access();
    auto list = access->enumerate();
    ASSERT_TRUE(list.has_value()) << list.error().display();
    ASSERT_EQ(list->size(), 2u);  // the malformed entry is left out
    const HidDeviceInfo expected{"USB Receiver", "Logitech", std::nullopt, 42,
                                 0x046D,         0xC548,     0xFF00,       0x0002};
    EXPECT_EQ(list->at(0), expected);
    EXPECT_EQ(list->at(1).usage, 0x0001);
}

TEST_F(SimHidTest, AListingHoldsUntilAnAnnouncementOrANewConnection) {
    // Held by pointer so that the test can destroy the server midway and start another on the same
    // path.
    auto server = std::make_unique<FakeSimServer>(socket, script.handler());
    auto access = make_access();
    auto events = access->watch_hotplug();
    ASSERT_TRUE(access->enumerate().has_value());
    ASSERT_TRUE(access->enumerate().has_value());
    EXPECT_EQ(server->requests("hid.enumerate").size(), 1u);  // nothing can have changed

    for (const json& announcement : {json{{"event", "hid.added"}, {"params", device(50)}},
                                     json{{"event", "hid.removed"}, {"params", {{"id", 50}}}}}) {
        server->push(announcement);
        // Waiting for the event shows that the client has processed the announcement. Without the
        // wait, enumerate() could run first and still answer from the old listing.
        ASSERT_TRUE(events.blocking_receive_for(testing::kPatience).has_value());
        const auto asked = server->requests("hid.enumerate").size();
        auto list = access->enumerate();
        ASSERT_TRUE(list.has_value());
        // Still two: the script's listing is fixed and never contains device 50. What matters is
        // the extra request, with the count going from 1 to 2 for the added device and from 2 to 3
        // for the removed one.
        EXPECT_EQ(list->size(), 2u);
        EXPECT_EQ(server->requests("hid.enumerate").size(), asked + 1);
    }

    server.reset();  // the simulator goes away (the hot-plug stream ends) and comes back
    EXPECT_EQ(events.blocking_receive_for(testing::kPatience).error(), base::RecvError::Closed);
    EXPECT_FALSE(access->enumerate().has_value());
    FakeSimServer again(socket, script.handler());
    ASSERT_TRUE(access->enumerate().has_value());
    // The new server starts with its own empty record, so one request here proves the listing was
    // fetched again over the new connection.
    EXPECT_EQ(again.requests("hid.enumerate").size(), 1u);
}

TEST_F(SimHidTest, InputReportsOfTheHandleArriveInOrderFromTheOpenOn) {
    // The first report follows the open's answer in the same write: it must not be lost.
    script.open = [](const json& r) {
        // Handle 8 was not opened by this client, so its report must not reach the reader: the
        // reads below go from 10 FF 00 01 straight to 11 FF 02 03.
        return std::vector{ok(r, {{"handle", 7}}), input(7, "10ff0001"), input(8, "10ff0002")};
    };
    FakeSimServer server(socket, script.handler());
    auto access = make_access();
    auto opened = open(*access);
    ASSERT_TRUE(opened.reader);
    EXPECT_EQ(server.requests("hid.open").at(0)["params"], (json{{"device", 42}}));

    server.push(input(7, "11FF0203"));  // upper-case digits are accepted
    server.push(input(7, "zz"));        // malformed: ignored
    server.push(input(7, "10ff0004"));
    EXPECT_EQ(testing::read_one(*opened.reader), (Bytes{0x10, 0xFF, 0x00, 0x01}));
    EXPECT_EQ(testing::read_one(*opened.reader), (Bytes{0x11, 0xFF, 0x02, 0x03}));
    EXPECT_EQ(testing::read_one(*opened.reader), (Bytes{0x10, 0xFF, 0x00, 0x04}));
}

TEST_F(SimHidTest, WritesCarryHexAndMapTheSimulatorsErrors) {
    // Each write takes the next entry, and at() throws if there are more than four writes. The
    // handler captures these locals by reference, so they are declared before the server and
    // outlive it.
    std::vector<std::string> answers = {"", "disconnected", "not connected", "report refused"};
    std::size_t next = 0;
    script.write = [&](const json& r) {
        const auto& a = answers.at(next++);
        return std::vector{a.empty() ? ok(r) : error(r, a)};
    };
    FakeSimServer server(socket, script.handler());
    auto access = make_access();
    auto opened = open(*access);
    ASSERT_TRUE(opened.writer);

    EXPECT_TRUE(
        testing::write_one(*opened.writer, {0x10, 0xFF, 0x81, 0x02, 0x00, 0x00, 0x00}).has_value());
    // Seven report bytes become fourteen lower-case hex digits, with the first byte, 10, included
    // in the data.
    EXPECT_EQ(server.requests("hid.write").at(0)["params"],
              (json{{"handle", 7}, {"data", "10ff8102000000"}}));
    // Same order as the remaining answers. Two texts map to their own error kinds, while "report
    // refused" comes through unchanged as a message.
    const HidError expected[] = {HidError::disconnected(), HidError::not_connected(),
                                 HidError::message("report refused")};
    for (const auto& e : expected) {
        auto r = testing::write_one(*opened.writer, {0x10});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), e);
    }
}

TEST_F(SimHidTest, OpenErrors) {
    std::vector<std::string> answers = {"not connected", "flaky open"};
    std::size_t next = 0;
    script.open = [&](const json& r) { return std::vector{error(r, answers.at(next++))}; };
    FakeSimServer server(socket, script.handler());
    auto access = make_access();
    for (const auto& e : {HidError::not_connected(), HidError::message("flaky open")}) {
        auto r = access->open(info42());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), e);
    }
}

TEST_F(SimHidTest, RemovalEndsTheHandleWithOneDisconnectedReadAndIsAnnounced) {
    FakeSimServer server(socket, script.handler());
    auto access = make_access();
    auto opened = open(*access);
    auto events = access->watch_hotplug();

    server.push({{"event", "hid.added"}, {"params", device(50)}});
    auto added = events.blocking_receive_for(testing::kPatience);
    ASSERT_TRUE(added.has_value());
    const auto* connected = std::get_if<HotplugEvent::Connected>(&added->change);
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->info.id, 50u);

    // Sent before the removal, so it must still be readable after it: queued reports come first,
    // then the disconnected error.
    server.push(input(7, "10010203"));
    server.push({{"event", "hid.removed"}, {"params", {{"id", 42}}}});
    auto removed = events.blocking_receive_for(testing::kPatience);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->change, (HotplugEvent{HotplugEvent::Disconnected{42}}).change);

    EXPECT_EQ(testing::read_one(*opened.reader), (Bytes{0x10, 0x01, 0x02, 0x03}));
    // The removal reaches the reader at once, so its owner need not wait for anything.
    EXPECT_EQ(testing::read_one(*opened.reader), std::unexpected(HidError::disconnected()));
    // The disconnected error is given once. A further read waits for cancellation instead of
    // failing again, so a loop that reads on after the error would not spin.
    testing::expect_read_pends_until_cancelled(*opened.reader);
    auto w = testing::write_one(*opened.writer, {0x10});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), HidError::disconnected());
    EXPECT_TRUE(server.requests("hid.write", 0).empty());  // refused without asking
}

TEST_F(SimHidTest, ReleasingBothSidesClosesTheHandle) {
    FakeSimServer server(socket, script.handler());
    auto access = make_access();
    auto opened = open(*access);
    opened.reader.reset();
    opened.writer.reset();
    // The close must name handle 7, the number from the open answer, and not device id 42.
    EXPECT_EQ(server.requests("hid.close").at(0)["params"], (json{{"handle", 7}}));
}

TEST_F(SimHidTest, SimulatorGoingAwayGivesErrorsNotHangs) {
    // Atomic because the test body changes it while the server's handler, which has to answer
    // while this thread blocks in a call, reads it.
    std::atomic<bool> answer_writes = true;
    script.write = [&](const json& r) {
        return answer_writes ? std::vector{ok(r)} : std::vector<json>{};
    };
    auto server = std::make_unique<FakeSimServer>(socket, script.handler());
    auto access = make_access();
    auto opened = open(*access);
    auto events = access->watch_hotplug();

    // A write in flight when the connection breaks.
    answer_writes = false;
    // write_one would block until the write ends, so the coroutine gets its own context that the
    // test can step by hand.
    asio::io_context ctx;
    std::optional<std::expected<void, HidError>> pending;
    asio::co_spawn(ctx, opened.writer->write({0x10, 0x00}),
                   [&](std::exception_ptr, std::expected<void, HidError> r) { pending = r; });
    ctx.poll();  // starts the write, which sends its request
    // Makes sure the request has reached the server before the connection breaks; otherwise the
    // test could cover a write that was never sent.
    ASSERT_EQ(server->requests("hid.write").size(), 1u);
    server.reset();  // the simulator goes away
    ctx.run_for(testing::kPatience);
    ASSERT_TRUE(pending.has_value());
    // Must be the disconnected error. With the default timeout of 5 s, inside the 10 s patience, a
    // write that merely expired would finish too, but with the "did not answer in time" message.
    EXPECT_EQ(pending->error(), HidError::disconnected());

    EXPECT_EQ(testing::read_one(*opened.reader), std::unexpected(HidError::disconnected()));
    testing::expect_read_pends_until_cancelled(*opened.reader);
    EXPECT_EQ(events.blocking_receive_for(testing::kPatience).error(), base::RecvError::Closed);
    auto w = testing::write_one(*opened.writer, {0x10});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), HidError::disconnected());

    auto list = access->enumerate();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind(), HidError::Kind::Message);
    // Only the start is compared, leaving the rest of the text free to vary.
    EXPECT_TRUE(list.error().text().starts_with("cannot reach the simulator at " + socket))
        << list.error().text();

    // A simulator that comes back is used again.
    FakeSimServer again(socket, script.handler());
    EXPECT_TRUE(access->enumerate().has_value());
}

TEST_F(SimHidTest, UnansweredRequestTimesOut) {
    script.open = [](const json&) { return std::vector<json>{}; };
    FakeSimServer server(socket, script.handler());
    // 50 ms instead of the default 5 s keeps the wait for the expiry short.
    auto access = make_access(std::chrono::milliseconds(50));
    auto r = access->open(info42());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), HidError::message("the simulator did not answer in time"));
}

TEST_F(SimHidTest, UnansweredRequestsTimeOutAfterAnsweredOnesAndAnIdleSpell) {
    // The reader sleeps until a deadline is due: answered requests must not leave it deaf
    // to the deadlines of later ones, whether they follow at once or after a quiet spell.
    std::atomic<bool> answer = true;
    script.open = [&](const json& r) {
        return answer ? std::vector{ok(r, {{"handle", 7}})} : std::vector<json>{};
    };
    script.write = [&](const json& r) { return answer ? std::vector{ok(r)} : std::vector<json>{}; };
    FakeSimServer server(socket, script.handler());
    auto access = make_access(std::chrono::milliseconds(100));
    ASSERT_TRUE(access->enumerate().has_value());
    auto opened = open(*access);
    answer = false;
    // The first pass follows the answered requests at once. The second sleeps 250 ms, well past
    // the 100 ms timeout, so no earlier deadline is still ahead when the new request goes out.
    for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(250)}) {
        std::this_thread::sleep_for(pause);
        auto r = access->open(info42());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), HidError::message("the simulator did not answer in time"));
    }
    // A write in flight expires the same way, and the connection stays usable.
    auto w = testing::write_one(*opened.writer, {0x10});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), HidError::message("the simulator did not answer in time"));
    EXPECT_TRUE(access->enumerate().has_value());
}

TEST_F(SimHidTest, NoSimulatorListening) {
    auto access = make_access();
    auto list = access->enumerate();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind(), HidError::Kind::Message);
    // With no connection to carry events, the stream must report Closed instead of staying open
    // and silent.
    auto events = access->watch_hotplug();
    EXPECT_EQ(events.blocking_receive_for(testing::kPatience).error(), base::RecvError::Closed);
}

}  // namespace
}  // namespace velmora::platform

#endif  // VELMORA_SIMULATOR
