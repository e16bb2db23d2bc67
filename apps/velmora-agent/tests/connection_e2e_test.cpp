// One connection's rules over a real socket: the frame limit and undecodable frames end it;
// deadlines, cancellations and duplicate ids leave requests unanswered; answers leave in the
// order they finish; a half-closed client still gets every answer; a client at the cap of
// requests in flight is not read from.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>

#include <memory>

#include "bytes.hpp"
#include "service_fixture.hpp"
#include "velmora/base/log.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator replaces malloc's and answers this instead (g++ ships no header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velmora::agent {
namespace {

using namespace testing;
using ipc::test::cat;
using ipc::test::hex;

ipc::AgentRequest req(auto value) {
    return ipc::AgentRequest{std::move(value)};
}

// A request that runs until the device method's own deadline: the mouse stays silent.
AgentOptions slow_device(std::chrono::milliseconds device_deadline) {
    AgentOptions o;
    o.device_deadline = device_deadline;
    // The channel waits longer than the method, so the method's own deadline always ends it.
    o.channel_timeout = 4 * device_deadline;
    return o;
}

// Bytes the process has allocated and not yet freed.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Bytes a client has sent that the agent has not read yet.
int unread_by_agent(const RawClient& client) {
    int queued = -1;
    ::ioctl(client.fd(), SIOCOUTQ, &queued);
    return queued;
}

struct SilentMouse : ::testing::Test {
    TestAgent agent{slow_device(400ms)};
    void SetUp() override {
        ASSERT_TRUE(wait_listening(agent));
        agent.world().set_faults("mouse", 0xFF, R"({"silent": true})");
    }
};

TEST(ConnectionE2e, FramesThatDoNotDecodeEndTheConnection) {
    TestAgent agent;
    ASSERT_TRUE(wait_listening(agent));
    // A protocol_version request body: Request, 10 s left, trace, id 0, method 0.
    const Bytes valid = ipc::encode_request_frame(ipc::RequestFrame{ipc::RequestFrame::Request{
        ipc::RequestContext{ipc::Clock::now() + 10s, {}}, 0, ipc::Request::ProtocolVersion{}}});
    const struct {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"length over the limit, no body sent", hex("00 80 00 01")},
        {"empty body", hex("00 00 00 00")},
        {"a byte after the envelope",
         [&] {
             Bytes framed;
             (void)ipc::append_frame(framed, cat(valid, hex("00")));
             return framed;
         }()},
        {"a u16 route field of 65536 (FC form)",
         [] {
             // Request, deadline 10 s, 16-byte trace id, span 0, unsampled, id 1, SetDpi,
             // Direct, vendor id FC 00 00 01 00.
             Bytes body = cat(hex("00 0a fc 00 00 00 00"), Bytes(16, 0));
             body = cat(body, hex("00 01 01 04 02 fc 00 00 01 00 6d 04 fb 20 03"));
             Bytes framed;
             (void)ipc::append_frame(framed, body);
             return framed;
         }()},
        {"a deadline whose seconds and nanoseconds overflow",
         [] {
             Bytes body = cat(hex("00 fd ff ff ff ff ff ff ff ff fc 00 ca 9a 3b"), Bytes(16, 0));
             body = cat(body, hex("00 01 02 00"));
             Bytes framed;
             (void)ipc::append_frame(framed, body);
             return framed;
         }()},
        {"method index 16",
         [] {
             Bytes body = cat(hex("00 0a 00"), Bytes(16, 0));
             body = cat(body, hex("00 01 02 10"));
             Bytes framed;
             (void)ipc::append_frame(framed, body);
             return framed;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::CaptureSink logs("warn");
        RawClient client(agent.socket_path);
        client.send_raw(c.wire);
        EXPECT_TRUE(client.closed_by_agent());
        EXPECT_TRUE(eventually([&] {
            return logs.find("Requests stream errored out: could not read from the transport")
                       .size() == 1;
        }));
    }
    // The agent goes on serving others.
    RawClient other(agent.socket_path);
    EXPECT_TRUE(other.call(req(ipc::Request::ProtocolVersion{}), 0));
}

TEST(ConnectionE2e, AFrameOfExactlyTheLimitIsServed) {
    AgentOptions options;
    options.real_pairing_watcher = false;
    TestAgent agent(options);
    ASSERT_TRUE(wait_listening(agent));
    // start_pairing with a receiver id that makes the body exactly 8 MiB.
    const auto now = ipc::Clock::now();
    auto body_for = [now](std::size_t text_length) {
        return ipc::encode_request_frame(
            ipc::RequestFrame{ipc::RequestFrame::Request{
                ipc::RequestContext{now + 10s, {}}, 0,
                ipc::Request::StartPairing{std::string(text_length, 'x')}}},
            now);
    };
    const std::size_t overhead = body_for(100000).size() - 100000;
    const Bytes body = body_for(ipc::MAX_FRAME_LENGTH - overhead);
    ASSERT_EQ(body.size(), ipc::MAX_FRAME_LENGTH);
    RawClient client(agent.socket_path);
    std::thread sender([&] { client.send_body(body); });
    auto answer = client.read_response();
    sender.join();
    ASSERT_TRUE(answer && answer->outcome);
    EXPECT_TRUE(std::get<ipc::Response::StartPairing>(*answer->outcome).result);
}

TEST_F(SilentMouse, AnExpiredRequestIsNeverAnsweredAndLogsAnError) {
    log::CaptureSink logs("error");
    RawClient client(agent.socket_path);
    client.send(req(ipc::Request::SetDpi{mouse_route(), 800}), 7, 50ms);
    ASSERT_TRUE(eventually([&] { return logs.find("DeadlineExceeded").size() == 1; }));
    // A zero time left is due at once, whatever the method.
    client.send(req(ipc::Request::ProtocolVersion{}), 8, 0ms);
    client.send(req(ipc::Request::ProtocolVersion{}), 9);
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id, 9u);
    client.close_sending();
    EXPECT_TRUE(client.closed_by_agent());
}

TEST(ConnectionE2e, ADeadlineBeyondTheClocksRangeIsServed) {
    TestAgent agent;
    ASSERT_TRUE(wait_listening(agent));
    RawClient client(agent.socket_path);
    // Seconds close to the u64 maximum: far past what the clock can hold, so it saturates.
    Bytes body = cat(hex("00 fd 00 00 00 00 00 00 00 f0 00"), Bytes(16, 0));
    client.send_body(cat(body, hex("00 01 03 00")));
    auto answer = client.read_response();
    ASSERT_TRUE(answer && answer->outcome);
    EXPECT_EQ(answer->request_id, 3u);
    EXPECT_EQ(answer->outcome->index(), 0u);
}

TEST_F(SilentMouse, ACancelledRequestIsNeverAnswered) {
    log::CaptureSink logs("info");
    RawClient client(agent.socket_path);
    client.send(req(ipc::Request::SetDpi{mouse_route(), 800}), 1);
    ASSERT_TRUE(eventually([&] { return logs.find("BeginRequest").size() == 1; }));
    client.cancel(1);
    client.cancel(42);  // not in flight: ignored
    ASSERT_TRUE(eventually([&] { return logs.find("ReceiveCancel").size() == 1; }));
    client.send(req(ipc::Request::ProtocolVersion{}), 2);
    client.close_sending();
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id, 2u);
    EXPECT_TRUE(client.closed_by_agent());
}

TEST_F(SilentMouse, DuplicateIdsSlowAndFastAndAHalfClose) {
    RawClient client(agent.socket_path);
    client.send(req(ipc::Request::SetDpi{mouse_route(), 800}), 5);
    client.send(req(ipc::Request::ProtocolVersion{}), 5);  // in flight already: dropped
    client.send(req(ipc::Request::ProtocolVersion{}), 6);
    client.close_sending();
    auto fast = client.read_response();
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->request_id, 6u);
    auto slow = client.read_response();
    ASSERT_TRUE(slow && slow->outcome);
    EXPECT_EQ(slow->request_id, 5u);
    EXPECT_EQ(std::get<ipc::Response::SetDpi>(*slow->outcome).result,
              std::unexpected(hid::HidError::request_timed_out(hid::HidOperation::WriteDpi)));
    EXPECT_TRUE(client.closed_by_agent());
}

// What the agent holds for a connection follows what its client has sent, not the length a
// frame announces, and it goes when the client leaves.
TEST(ConnectionE2e, AConnectionHoldsWhatItsClientSentNotWhatItsFrameAnnounces) {
    constexpr std::size_t kClients = 40;
    constexpr std::size_t kMiB = 1024 * 1024;
    log::CaptureSink logs("warn");
    TestAgent agent;
    ASSERT_TRUE(wait_listening(agent));
    ASSERT_TRUE(RawClient(agent.socket_path).call(req(ipc::Request::ProtocolVersion{})));
    const std::size_t before = heap_in_use();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(agent.socket_path));
        clients.back()->send_raw(hex("00 80 00 00 00 0a"));  // 8 MiB announced, 2 bytes sent
    }
    for (const auto& client : clients)
        ASSERT_TRUE(eventually([&] { return unread_by_agent(*client) == 0; }));
    // A round trip behind them, so that every reader has made room for its next read.
    ASSERT_TRUE(RawClient(agent.socket_path).call(req(ipc::Request::ProtocolVersion{})));
    const std::size_t held = heap_in_use();
    EXPECT_LT(held, before + 4 * kMiB) << (held - before) / kClients << " bytes per connection";

    clients.clear();
    ASSERT_TRUE(eventually([&] {
        return logs.find("Requests stream errored out: could not read from the transport")
                   .size() == kClients;
    }));
    EXPECT_TRUE(eventually([&] { return heap_in_use() < before + kMiB; }))
        << heap_in_use() - before << " bytes still held";
}

TEST(ConnectionE2e, AClientAtTheCapIsNotReadFrom) {
    AgentOptions options;
    options.connection.max_in_flight = 2;
    options.pairing.next_wait = 200ms;
    TestAgent agent(options);
    ASSERT_TRUE(wait_listening(agent));
    RawClient client(agent.socket_path);
    // Two waits for pairing events fill the cap; the quick request behind them is only read
    // once one of them has answered.
    client.send(req(ipc::Request::NextPairing{}), 1);
    client.send(req(ipc::Request::NextPairing{}), 2);
    client.send(req(ipc::Request::ProtocolVersion{}), 3);
    auto first = client.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request_id, 1u);
    std::set<std::uint64_t> rest;
    for (int i = 0; i < 2; ++i) {
        auto next = client.read_response();
        ASSERT_TRUE(next);
        rest.insert(next->request_id);
    }
    EXPECT_EQ(rest, (std::set<std::uint64_t>{2, 3}));
}

TEST(ConnectionE2e, AClientThatLeavesWhileARequestRunsEndsItsConnection) {
    log::CaptureSink logs("warn");
    AgentOptions options;
    options.pairing.next_wait = 100ms;
    TestAgent agent(options);
    ASSERT_TRUE(wait_listening(agent));
    {
        RawClient client(agent.socket_path);
        client.send(req(ipc::Request::NextPairing{}), 1);
    }
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : logs.events())
            if (e.message.starts_with("Requests stream errored out: could not")) return true;
        return false;
    }));
}

}  // namespace
}  // namespace velmora::agent

namespace velmora::agent {
namespace {

using namespace testing;

// Every line of a request is in its "RPC" span: the caller's trace id, the deadline on the
// wall clock, the kind, and the method's name once the request task has recorded it. A
// method's own lines are in it too, and a cancellation's line names the cancelled trace.
TEST(ConnectionE2e, EachRequestLogsInItsOwnSpan) {
    TestAgent agent;
    ASSERT_TRUE(wait_listening(agent));
    log::CaptureSink logs("trace");
    RawClient client(agent.socket_path);
    ipc::TraceContext trace;
    trace.trace_id[0] = 0x01;
    trace.trace_id[15] = 0xab;
    const auto before = std::chrono::system_clock::now();
    client.send_body(ipc::encode_request_frame(ipc::RequestFrame{
        ipc::RequestFrame::Request{ipc::RequestContext{ipc::Clock::now() + 30s, trace}, 4,
                                   ipc::AgentRequest{ipc::Request::Status{}}}}));
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    client.close_sending();
    EXPECT_TRUE(client.closed_by_agent());
    ASSERT_TRUE(eventually([&] { return logs.find("BufferResponse").size() == 1; }));

    struct Line {
        const char* message;
        bool named;  // after the request task recorded the method
    };
    const Line lines[] = {
        {"OpenTelemetry subscriber not installed; making unsampled child context.", false},
        {"ReceiveRequest", false},
        {"BeginRequest", false},
        {"CompleteRequest", true},
        {"BufferResponse", true},
        {"SendResponse", true},
    };
    std::string deadline;
    for (const auto& line : lines) {
        SCOPED_TRACE(line.message);
        const auto found = logs.find(line.message, "velmora_agent::rpc");
        ASSERT_EQ(found.size(), 1u);
        const auto& event = found[0];
        ASSERT_EQ(event.spans.size(), 1u);
        EXPECT_EQ(event.spans[0].name, "RPC");
        EXPECT_EQ(event.span_field("rpc.trace_id"), "ab000000000000000000000000000001");
        EXPECT_EQ(event.span_field("otel.kind"), "server");
        EXPECT_EQ(event.span_field("otel.name"),
                  line.named ? std::optional<std::string>("Agent.status") : std::nullopt);
        ASSERT_TRUE(event.span_field("rpc.deadline"));
        if (deadline.empty()) deadline = *event.span_field("rpc.deadline");
        EXPECT_EQ(event.span_field("rpc.deadline"), deadline);
    }
    // One after the other, as the request moves: the answer is on the queue before it is
    // written.
    std::vector<std::string> order;
    for (const auto& event : logs.events())
        if (event.target == "velmora_agent::rpc" && !event.spans.empty())
            order.push_back(event.message);
    std::vector<std::string> expected;
    for (const auto& line : lines) expected.emplace_back(line.message);
    EXPECT_EQ(order, expected);
    // About 30 s ahead on the wall clock, in the line time stamps' form.
    const auto lower = log::time_field("", before + 29s).value;
    const auto upper = log::time_field("", std::chrono::system_clock::now() + 31s).value;
    EXPECT_GT(deadline, lower);
    EXPECT_LT(deadline, upper);

    // After each pass over the channel's sources, outside any request's span; the last one
    // once the client is done.
    std::vector<log::Event> passes;
    for (const auto& event : logs.events())
        if (event.message.starts_with("Cancellations: ")) passes.push_back(event);
    ASSERT_GE(passes.size(), 2u);
    for (const auto& pass : passes) EXPECT_TRUE(pass.spans.empty()) << pass.message;
    EXPECT_EQ(passes.back().message,
              "Cancellations: Pending, Expired requests: Empty, Inbound: Closed, Overall: Ready");

    // A cancellation for nothing in flight names its own trace, outside any span.
    RawClient other(agent.socket_path);
    other.send_body(
        ipc::encode_request_frame(ipc::RequestFrame{ipc::RequestFrame::Cancel{trace, 99}}));
    ASSERT_TRUE(eventually([&] {
        return logs.find("Received cancellation, but response handler is already complete.")
                   .size() == 1;
    }));
    const auto stray =
        logs.find("Received cancellation, but response handler is already complete.")[0];
    EXPECT_EQ(stray.get("rpc.trace_id"), "ab000000000000000000000000000001");
    EXPECT_TRUE(stray.spans.empty());
}

// A method's own log lines, from deep below the RPC layer, are in the request's span.
TEST_F(SilentMouse, AMethodsOwnLinesAreInTheRequestsSpan) {
    log::CaptureSink logs("trace");
    RawClient client(agent.socket_path);
    client.send(req(ipc::Request::SetDpi{mouse_route(), 800}), 1);
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    std::size_t below = 0;
    for (const auto& event : logs.events()) {
        if (event.target.starts_with("velmora_agent::rpc")) continue;
        if (event.span_field("otel.name") == "Agent.set_dpi") ++below;
    }
    EXPECT_GT(below, 0u);
}

}  // namespace
}  // namespace velmora::agent
