/*
 * Tests the agent client over real Unix sockets, with a scripted server at the other end. The
 * fixture listens in a fresh temporary directory, and connect() makes the client, starts its
 * dispatcher as a detached task and hands back both ends. A test then joins a client coroutine
 * with a server coroutine, so that requests and answers interleave on one io_context. When the
 * last client handle goes, the dispatcher closes the stream, which also lets the io_context run
 * out of work. The last test uses a thread pool and a server thread of its own instead.
 */
#include "velmora/ipc/client.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bytes.hpp"
#include "velmora/ipc/codec.hpp"

// ASSERT_* returns, which a coroutine cannot.
#define CO_REQUIRE(cond)                                      \
    do {                                                      \
        if (!(cond)) {                                        \
            ADD_FAILURE() << "requirement failed: " << #cond; \
            co_return;                                        \
        }                                                     \
    } while (0)

namespace velmora::ipc {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::hex;

// The agent's side of one connection, scripted by each test.
// Not movable: the reader and writer refer to its socket.
struct FakeServer {
    // The reader and writer take the socket member, not the parameter s, which has been moved from
    // by then.
    explicit FakeServer(Socket s) : socket(std::move(s)), reader(socket), writer(socket) {}
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Reads one frame. On a closed stream or a bad frame it records a test failure and returns an
    // empty Cancel, so the script goes on instead of touching a missing value.
    asio::awaitable<RequestFrame> next() {
        auto body = co_await reader.read();
        EXPECT_TRUE(body && *body) << "expected a request frame";
        if (!body || !*body) co_return RequestFrame{RequestFrame::Cancel{}};
        auto frame = decode_request_frame(**body);
        // The text after << is evaluated only when the check fails, so error() isn't called on a
        // good frame.
        EXPECT_TRUE(frame) << frame.error().display();
        co_return frame ? *frame : RequestFrame{RequestFrame::Cancel{}};
    }
    // Any other kind of frame is a test failure and yields a default Request, so callers needn't
    // check.
    asio::awaitable<RequestFrame::Request> next_request() {
        auto frame = co_await next();
        auto* request = std::get_if<RequestFrame::Request>(&frame.value);
        EXPECT_NE(request, nullptr);
        co_return request ? *request : RequestFrame::Request{};
    }
    // True when the client closed the stream with no further frame.
    asio::awaitable<bool> sees_clean_end() {
        auto body = co_await reader.read();
        // The outer value says that reading worked, the empty inner one that the stream ended
        // between frames. A read error and a further frame both give false.
        co_return body && !*body;
    }
    asio::awaitable<void> answer(std::uint64_t id, AgentResponse response) {
        // A named local, so that the bytes stay alive while the write is suspended.
        const auto body = encode_response_frame(ResponseFrame{id, std::move(response)});
        EXPECT_TRUE(co_await writer.write(body));
    }
    // Plain arguments only: a class temporary passed to a coroutine inside co_await is
    // destroyed twice by g++ 12.
    asio::awaitable<void> answer_version(std::uint64_t id, std::uint32_t version) {
        AgentResponse reply = Response::ProtocolVersion{version};
        co_await answer(id, std::move(reply));
    }
    asio::awaitable<void> answer_status(std::uint64_t id) {
        AgentResponse reply = Response::Status{};
        co_await answer(id, std::move(reply));
    }
    // Sends the bytes as given and adds no length, so the text must hold the whole frame, header
    // included. That is how tests send frames that are malformed.
    asio::awaitable<void> send_hex(const char* bytes) {
        auto raw = hex(bytes);
        co_await send_raw(std::move(raw));
    }
    // Takes the vector by value because asio::buffer only points at the bytes; they have to live
    // in this coroutine until the write ends.
    asio::awaitable<void> send_raw(std::vector<std::uint8_t> bytes) {
        std::error_code ec;
        co_await asio::async_write(socket, asio::buffer(bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_FALSE(ec);
    }
    // Asks the kernel how much is waiting in the socket without reading it, so a test can show
    // that nothing more was sent.
    std::size_t unread_bytes() {
        int n = 0;
        ::ioctl(socket.native_handle(), FIONREAD, &n);
        return static_cast<std::size_t>(n);
    }

    // Must stay ahead of the reader and writer: members are built in the order they are declared,
    // and both are built from this one.
    Socket socket;
    FrameReader reader;
    FrameWriter writer;
};

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X characters in place. Each test thus gets
        // a directory and a socket path of its own.
        char tmpl[] = "/tmp/velmora-ipc-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/agent.sock";
        acceptor_.open(asio::local::stream_protocol());
        acceptor_.bind(asio::local::stream_protocol::endpoint(path_));
        // Listening starts before any test body runs, so a client can connect before the test
        // accepts.
        acceptor_.listen();
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code doesn't throw, so a failed clean-up doesn't fail the
        // test.
        std::filesystem::remove_all(dir_, ec);
    }

    // Runs one test coroutine on io_ and fails if it isn't done within 30 seconds. The callable
    // stays in this function's parameter for the whole run, because a lambda coroutine reaches its
    // captures through the lambda object. An exception from the body is thrown again and leaves
    // through run_for.
    template <class Body>
    void run(Body body) {
        bool done = false;
        asio::co_spawn(io_, body(), [&](std::exception_ptr error) {
            done = true;
            if (error) std::rethrow_exception(error);
        });
        // Returns as soon as no work is left. A dispatcher that is still waiting counts as work
        // and would hold it until the limit.
        io_.run_for(30s);
        ASSERT_TRUE(done) << "the test body did not finish";
    }

    struct Connection {
        AgentClient client;
        // Behind a pointer because a FakeServer can't be moved, while the Connection itself is
        // moved out of connect().
        std::unique_ptr<FakeServer> server;
    };
    // Coroutine arguments are never temporaries here (a g++ 12 trap): options are copied.
    asio::awaitable<std::optional<Connection>> connect() { return connect(default_options_); }
    asio::awaitable<std::optional<Connection>> connect(ClientOptions options) {
        auto socket = co_await connect_agent_socket(io_.get_executor(), path_);
        EXPECT_TRUE(socket) << socket.error().message;
        // The connection is already waiting in the listen queue by now, so connecting first and
        // accepting second doesn't deadlock.
        auto accepted = co_await acceptor_.async_accept(asio::use_awaitable);
        if (!socket) co_return std::nullopt;
        // Yields a pair: the client handle first, the dispatcher second.
        auto made = make_agent_client(std::move(*socket), options);
        EXPECT_TRUE(made) << made.error().message;
        if (!made) co_return std::nullopt;
        // Calls need the dispatcher to be running. It is detached, so it goes on after this
        // coroutine and made are gone.
        asio::co_spawn(io_, std::move(made->second).run(), asio::detached);
        co_return Connection{std::move(made->first),
                             std::make_unique<FakeServer>(std::move(accepted))};
    }

    ClientOptions default_options_;
    // One connection; the client's and the server's sides run together until both are done.
    template <class ClientSide, class ServerSide>
    void run_both(ClientSide client_side, ServerSide server_side, ClientOptions options = {}) {
        // When the body ends, c goes with it. That drops the client handle and closes the server's
        // socket, so the dispatcher ends and run() can return early.
        run([&]() -> asio::awaitable<void> {
            auto c = co_await connect(options);
            if (!c) co_return;
            // The && operator finishes when both sides have. Building it in a statement of its own
            // keeps class temporaries out of the co_await expression.
            auto joined = client_side(c->client) && server_side(*c->server);
            co_await std::move(joined);
        });
    }

    // Declared before the acceptor, which is built on it and has to be destroyed first.
    asio::io_context io_;
    asio::local::stream_protocol::acceptor acceptor_{io_};
    std::string dir_;
    std::string path_;
};

template <class T>
bool is(const CallError& error) {
    return std::holds_alternative<T>(error.value);
}

// Two calls in a row show the ids 0 and 1, and the first request shows the default context: a zero
// trace id, unsampled, and a deadline ten seconds ahead.
TEST_F(ClientTest, CallsCountIdsFromZeroAndCarryAnUnsampledTenSecondContext) {
    run([&]() -> asio::awaitable<void> {
        auto c = co_await connect();
        if (!c) co_return;
        auto& client = c->client;
        auto& server = *c->server;
        // Carries both results out of the joined coroutines. The server side returns void, so the
        // join yields just this struct.
        struct Answered {
            CallResult<std::uint32_t> first, second;
        };
        auto calls = [](AgentClient client) -> asio::awaitable<Answered> {
            Answered a;
            a.first = co_await client.protocol_version(client.context());
            a.second = co_await client.protocol_version(client.context());
            co_return a;
        };
        auto serve = [](FakeServer& server) -> asio::awaitable<void> {
            // May be taken a little after the client made its context, so the lower bound below is
            // 9 seconds and not 10.
            const auto before = Clock::now();
            auto r = co_await server.next_request();
            EXPECT_EQ(r.id, 0u);
            EXPECT_EQ(r.request, AgentRequest(Request::ProtocolVersion{}));
            EXPECT_EQ(r.context.trace_context.trace_id, (std::array<std::uint8_t, 16>{}));
            EXPECT_EQ(r.context.trace_context.sampling_decision, SamplingDecision::Unsampled);
            EXPECT_GT(r.context.deadline, before + 9s);
            EXPECT_LE(r.context.deadline, Clock::now() + 10s);
            // The agent's answer as bytes: id 0, success, ProtocolVersion, 9.
            co_await server.send_hex("00 00 00 04 00 00 00 09");
            // Comes only after the first answer, since the client awaits its calls one after the
            // other.
            r = co_await server.next_request();
            EXPECT_EQ(r.id, 1u);
            co_await server.answer_version(1, 10);
        };
        auto both = calls(client) && serve(server);
        auto answered = co_await std::move(both);
        // Compares the whole result with a number, so a failed call is unequal too.
        EXPECT_EQ(answered.first, 9u);
        EXPECT_EQ(answered.second, 10u);
    });
}

TEST_F(ClientTest, AWrongAnswerFailsOnlyThatCall) {
    auto serve = [](FakeServer& server) -> asio::awaitable<void> {
        auto r = co_await server.next_request();
        // The id is right and only the kind of answer is wrong, so the answer does reach the
        // waiting call.
        co_await server.answer_status(r.id);
        r = co_await server.next_request();
        co_await server.answer_status(r.id);
    };
    auto calls = [](AgentClient client) -> asio::awaitable<void> {
        auto version = co_await client.protocol_version(client.context());
        CO_REQUIRE(!(version));
        // As the text below shows, 0 stands for protocol_version, the method called, and 1 for
        // status, the answer received.
        EXPECT_EQ(version.error(), (CallError{CallError::WrongAnswer{0, 1}}));
        EXPECT_EQ(version.error().display(), "the agent answered protocol_version with status");
        // The same connection still serves this call, so the mismatch before didn't end the
        // dispatcher.
        auto status = co_await client.status(client.context());
        EXPECT_TRUE(status);
    };
    run_both(calls, serve);
}

TEST_F(ClientTest, AnswersForIdsNotInFlightAreIgnored) {
    auto serve = [](FakeServer& server) -> asio::awaitable<void> {
        co_await server.next_request();
        // Nobody asked with id 5. If the client took answers in order of arrival, the call would
        // give 7 instead of 8.
        co_await server.answer_version(5, 7);
        co_await server.answer_version(0, 8);
    };
    auto call = [](AgentClient client) -> asio::awaitable<void> {
        EXPECT_EQ(co_await client.protocol_version(client.context()), 8u);
    };
    run_both(call, serve);
}

TEST_F(ClientTest, AnEndlessRequestDeadlineSaturatesAndStillGetsAnswered) {
    run([&]() -> asio::awaitable<void> {
        ClientOptions options;
        // Adding this to the current time would overflow, so the client has to stop at the latest
        // time point.
        options.request_deadline = Clock::duration::max();
        auto c = co_await connect(options);
        if (!c) co_return;
        auto& client = c->client;
        auto& server = *c->server;
        EXPECT_EQ(client.context().deadline, Clock::time_point::max());
        auto serve = [](FakeServer& server) -> asio::awaitable<void> {
            auto r = co_await server.next_request();
            // The saturated deadline must also survive encoding and decoding, not only the
            // client's own arithmetic.
            EXPECT_EQ(r.context.deadline, Clock::time_point::max());
            co_await server.answer_version(r.id, 10);
        };
        auto call = [](AgentClient client) -> asio::awaitable<void> {
            EXPECT_EQ(co_await client.protocol_version(client.context()), 10u);
        };
        auto joined = call(client) && serve(server);
        co_await std::move(joined);
    });
}

TEST_F(ClientTest, ErrorReportsCarryTheirKind) {
    auto serve = [](FakeServer& server) -> asio::awaitable<void> {
        auto r = co_await server.next_request();
        // Four bytes of length, 7, then id 0, a 1 for failure, the error kind 0D and the text
        // "abc" with its length 3.
        co_await server.send_hex("00 00 00 07 00 01 0D 03 61 62 63");
        r = co_await server.next_request();
        // The same layout for id 1, with 5 bytes in the body: kind 28 has to come back as Other,
        // with the one-letter text "x".
        co_await server.send_hex("00 00 00 05 01 01 28 01 78");
    };
    auto calls = [](AgentClient client) -> asio::awaitable<void> {
        auto first = co_await client.reload_config(client.context());
        CO_REQUIRE(!(first));
        EXPECT_EQ(first.error(), (CallError{CallError::Report{{IoErrorKind::TimedOut, "abc"}}}));
        auto second = co_await client.reload_config(client.context());
        CO_REQUIRE(!(second));
        EXPECT_EQ(second.error(), (CallError{CallError::Report{{IoErrorKind::Other, "x"}}}));
    };
    run_both(calls, serve);
}

TEST_F(ClientTest, AServerThatClosesAtOnceFailsTheCallAsClosed) {
    run([&]() -> asio::awaitable<void> {
        auto c = co_await connect();
        if (!c) co_return;
        auto& client = c->client;
        auto& server = *c->server;
        // Closed before any request is read, so the call can't get an answer and has to end
        // through the closed stream.
        server.socket.close();
        auto version = co_await client.protocol_version(client.context());
        CO_REQUIRE(!(version));
        EXPECT_TRUE(is<CallError::ConnectionClosed>(version.error())) << version.error().display();
        // Once the dispatcher has ended, calls fail at once.
        version = co_await client.protocol_version(client.context());
        CO_REQUIRE(!(version));
        EXPECT_TRUE(is<CallError::ConnectionClosed>(version.error()));
    });
}

TEST_F(ClientTest, AnOversizedOrUndecodableResponseEndsTheDispatcher) {
    // The first case is only a header that announces 8388609 bytes, 0x800001, with no body behind
    // it. The second is a body of 2 bytes for id 0 whose result index, 7, is neither success nor
    // failure.
    for (const char* bytes : {"00 80 00 01", "00 00 00 02 00 07"}) {
        run([&]() -> asio::awaitable<void> {
            auto c = co_await connect();
            if (!c) co_return;
            auto& client = c->client;
            auto& server = *c->server;
            auto serve = [](FakeServer& server, const char* bytes) -> asio::awaitable<void> {
                // Waits for the request first, so a call is in flight when the bad bytes arrive
                // and has to be failed by the dispatcher.
                co_await server.next_request();
                co_await server.send_hex(bytes);
            };
            auto call = [](AgentClient client) -> asio::awaitable<void> {
                auto version = co_await client.protocol_version(client.context());
                CO_REQUIRE(!(version));
                CO_REQUIRE(is<CallError::Transport>(version.error()));
                EXPECT_EQ(std::get<CallError::Transport>(version.error().value).error.kind,
                          IoErrorKind::InvalidData);
            };
            {
                auto joined = call(client) && serve(server, bytes);
                co_await std::move(joined);
            }
        });
        // After a run that ended for lack of work, an io_context stays stopped. Without this, the
        // next pass would return at once with the body not done.
        io_.restart();
    }
}

TEST_F(ClientTest, ACallFailsAtItsDeadlineWithoutACancelFrame) {
    run([&]() -> asio::awaitable<void> {
        ClientOptions options;
        // The server below never answers, so this deadline is the only thing that ends the call.
        options.request_deadline = 50ms;
        auto c = co_await connect(options);
        if (!c) co_return;
        // Moved out of the connection, so that the handle dropped at the end is really the last
        // one.
        auto client = std::move(c->client);
        auto& server = *c->server;
        auto call = [](AgentClient client) -> asio::awaitable<void> {
            auto version = co_await client.protocol_version(client.context());
            CO_REQUIRE(!(version));
            EXPECT_TRUE(is<CallError::DeadlinePassed>(version.error()));
        };
        // Takes the request off the stream, so that what is checked afterwards is only what came
        // behind it.
        auto read = server.next_request();
        auto joined = call(client) && std::move(read);
        co_await std::move(joined);
        // The last handle gone with nothing in flight: the dispatcher closes the stream, and
        // no Cancel came before the end.
        { auto gone = std::move(client); }
        EXPECT_TRUE(co_await server.sees_clean_end());
    });
}

TEST_F(ClientTest, AWithdrawnCallSendsACancelForItsRequest) {
    run([&]() -> asio::awaitable<void> {
        auto c = co_await connect();
        if (!c) co_return;
        auto client = std::move(c->client);
        auto& server = *c->server;
        // Kept in a variable, since the Cancel frame is compared with its trace context at the
        // end.
        auto context = client.context();
        auto serve = [](FakeServer& server) -> asio::awaitable<RequestFrame> {
            co_await server.next_request();
            // The second frame is returned unchecked; the test body decides whether it is the
            // Cancel.
            co_return co_await server.next();
        };
        auto give_up = [](AgentClient client, RequestContext context) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            auto call = client.protocol_version(context);
            auto wait = timer.async_wait(asio::use_awaitable);
            // The || operator cancels the side that loses. The timer ends first because no answer
            // comes, and so the call is withdrawn while its request is in flight.
            auto winner = co_await (std::move(call) || std::move(wait));
            // Index 1 is the second operand, the timer.
            EXPECT_EQ(winner.index(), 1u);
        };
        auto served = serve(server);
        auto joined = give_up(client, context) && std::move(served);
        // The first side returns void, so the join yields the frame from the server side alone.
        auto frame = co_await std::move(joined);
        const auto* cancel = std::get_if<RequestFrame::Cancel>(&frame.value);
        CO_REQUIRE(cancel != nullptr);
        EXPECT_EQ(cancel->request_id, 0u);
        EXPECT_EQ(cancel->trace_context, context.trace_context);
    });
}

TEST_F(ClientTest, NoMoreThanTheLimitIsInFlight) {
    run([&]() -> asio::awaitable<void> {
        ClientOptions options;
        // Three calls start below, so one of them has to wait for a free place.
        options.max_in_flight = 2;
        auto c = co_await connect(options);
        if (!c) co_return;
        auto client = std::move(c->client);
        auto& server = *c->server;
        auto serve = [](FakeServer& server) -> asio::awaitable<void> {
            auto a = co_await server.next_request();
            auto b = co_await server.next_request();
            // Give a misbehaving client every chance to send a third request early.
            asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
            co_await settle.async_wait(asio::use_awaitable);
            EXPECT_EQ(server.unread_bytes(), 0u);
            // Answering the second request first frees one place and shows that answers may come
            // out of order.
            co_await server.answer_version(b.id, 1);
            auto c = co_await server.next_request();
            // The waiting call is sent only now, and its id goes on from 0 and 1.
            EXPECT_EQ(c.id, 2u);
            co_await server.answer_version(a.id, 0);
            co_await server.answer_version(c.id, 2);
        };
        auto call = [](AgentClient client, std::uint32_t expected) -> asio::awaitable<void> {
            EXPECT_EQ(co_await client.protocol_version(client.context()), expected);
        };
        {
            // Each expected number equals the id the call should get, which relies on the three
            // calls starting in the order written here on a single thread.
            auto joined = call(client, 0) && call(client, 1) && call(client, 2) && serve(server);
            co_await std::move(joined);
        }
    });
}

TEST_F(ClientTest, AServerOfAnotherUidIsRefusedBeforeAnythingIsSent) {
    run([&]() -> asio::awaitable<void> {
        auto socket = co_await connect_agent_socket(io_.get_executor(), path_);
        CO_REQUIRE(socket);
        FakeServer server(co_await acceptor_.async_accept(asio::use_awaitable));
        ClientOptions options;
        // Both ends live in this process, so the real peer has the test's own uid and one more
        // than that can't match.
        options.server_uid = ::geteuid() + 1;
        {
            // The client takes over the socket, so a refusal has to close it as well. The check
            // after this block sees the stream end with no frame on it.
            auto made = make_agent_client(std::move(*socket), options);
            CO_REQUIRE(!(made));
            EXPECT_EQ(made.error().kind, IoErrorKind::PermissionDenied);
        }
        EXPECT_TRUE(co_await server.sees_clean_end());
    });
}

TEST_F(ClientTest, ConnectingRefusesPathsTheOsWouldMisread) {
    run([&]() -> asio::awaitable<void> {
        // The length of 3 is given explicitly; built from the literal alone, the string would stop
        // at the NUL and hold just "a".
        auto nul = co_await connect_agent_socket(io_.get_executor(), std::string("a\0b", 3));
        CO_REQUIRE(!(nul));
        EXPECT_EQ(nul.error().message, "filesystem paths cannot contain interior nuls");
        // 201 characters are more than the path field of a Unix socket address holds on Linux,
        // which is 108 bytes.
        auto lengthy =
            co_await connect_agent_socket(io_.get_executor(), "/" + std::string(200, 'x'));
        CO_REQUIRE(!(lengthy));
        EXPECT_EQ(lengthy.error().kind, IoErrorKind::InvalidInput);
        // A well-formed path with no socket behind it, so here the error comes from the connect
        // itself.
        auto missing = co_await connect_agent_socket(io_.get_executor(), dir_ + "/none.sock");
        CO_REQUIRE(!(missing));
        EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    });
}

// The task started by run() owns the connection: the dispatcher object may be gone before the
// task first runs (spawned from outside the runtime, it only runs later).
TEST_F(ClientTest, TheDispatcherTaskOutlivesItsObject) {
    // Both live outside the coroutines, because the first run sets them up and the second one uses
    // them.
    std::optional<AgentClient> client;
    std::unique_ptr<FakeServer> server;
    run([&]() -> asio::awaitable<void> {
        auto socket = co_await connect_agent_socket(io_.get_executor(), path_);
        CO_REQUIRE(socket);
        server = std::make_unique<FakeServer>(co_await acceptor_.async_accept(asio::use_awaitable));
        auto made = make_agent_client(std::move(*socket));
        CO_REQUIRE(made);
        // A copy of the handle keeps the client usable once made is gone.
        client = made->first;
        // Posted, not started: this coroutine and `made` end first.
        asio::post(io_,
                   [task = std::make_shared<asio::awaitable<void>>(std::move(made->second).run()),
                    this]() mutable { asio::co_spawn(io_, std::move(*task), asio::detached); });
    });
    // The same io_ runs a second time and carries the dispatcher task over from the first run.
    io_.restart();
    run([&]() -> asio::awaitable<void> {
        auto serve = [](FakeServer& server) -> asio::awaitable<void> {
            auto r = co_await server.next_request();
            co_await server.answer_version(r.id, 10);
        };
        auto call = [](AgentClient client) -> asio::awaitable<void> {
            EXPECT_EQ(co_await client.protocol_version(client.context()), 10u);
        };
        auto joined = call(*client) && serve(*server);
        // The call already holds its own copy, made when the coroutine was created. Dropping this
        // one makes that copy the last, so the dispatcher can end after the answer.
        client.reset();
        co_await std::move(joined);
    });
}

// Calls from many threads at once: every call gets its own answer (TSan watches the rest).
TEST_F(ClientTest, ManyCallersOnAThreadPoolEachGetTheirOwnAnswer) {
    constexpr int kCallers = 8;
    constexpr int kCalls = 100;
    // Four threads for eight callers and the dispatcher, so their steps overlap in changing
    // combinations.
    asio::thread_pool pool(4);
    // The server echoes each request's id as the protocol version, on its own thread.
    const std::string path = dir_ + "/pool.sock";
    // The server has its own context and socket, as the fixture's io_ is never run in this test.
    asio::io_context server_io;
    // This constructor opens, binds and listens, all before the thread starts, so the client can't
    // connect too early.
    asio::local::stream_protocol::acceptor acceptor(server_io,
                                                    asio::local::stream_protocol::endpoint(path));
    std::thread server_thread([&] {
        asio::co_spawn(
            server_io,
            [&]() -> asio::awaitable<void> {
                auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
                FakeServer server(std::move(accepted));
                for (;;) {
                    auto body = co_await server.reader.read();
                    // The end of the stream is the normal way out. With the coroutine done,
                    // server_io has no work left and the thread ends.
                    if (!body || !*body) co_return;
                    auto frame = decode_request_frame(**body);
                    if (!frame) co_return;
                    const auto* r = std::get_if<RequestFrame::Request>(&frame->value);
                    // A Cancel frame needs no answer.
                    if (!r) continue;
                    AgentResponse reply =
                        Response::ProtocolVersion{static_cast<std::uint32_t>(r->id)};
                    co_await server.answer(r->id, std::move(reply));
                }
            },
            asio::detached);
        server_io.run();
    });

    // Atomic because callers on different pool threads add to them at the same time.
    std::atomic<int> answered{0};
    std::atomic<int> callers_done{0};
    // Guards failures while callers are running.
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    {
        auto socket = [&] {
            // A short-lived context that only drives the connecting coroutine. The socket itself
            // is made on the pool's executor, so it stays usable after this context is gone.
            asio::io_context connect_io;
            std::optional<Socket> out;
            asio::co_spawn(
                connect_io,
                [&]() -> asio::awaitable<void> {
                    auto s = co_await connect_agent_socket(pool.get_executor(), path);
                    if (s) out.emplace(std::move(*s));
                },
                asio::detached);
            // Returns once the coroutine has finished, so out is settled before it is handed back.
            connect_io.run();
            return out;
        }();
        ASSERT_TRUE(socket);
        // Lives only in this block. Its client handle has to go at the end of it, or the stream
        // would stay open and server_thread.join() would never return.
        auto made = make_agent_client(std::move(*socket));
        ASSERT_TRUE(made);
        asio::co_spawn(pool, std::move(made->second).run(), asio::detached);
        for (int i = 0; i < kCallers; ++i) {
            // A strand for each caller keeps that caller's steps in sequence, while different
            // callers still run in parallel. The lambda has no captures: the client is copied into
            // the coroutine, and the references are to locals that outlive pool.join().
            asio::co_spawn(
                asio::make_strand(pool),
                [](AgentClient client, std::atomic<int>& answered, std::atomic<int>& done,
                   std::mutex& mutex, std::vector<std::string>& failures) -> asio::awaitable<void> {
                    for (int n = 0; n < kCalls; ++n) {
                        // A fresh context for each call, so that each has its own deadline and a
                        // long run doesn't use up the first one.
                        auto context = client.context();
                        auto version = co_await client.protocol_version(context);
                        if (version) {
                            answered.fetch_add(1);
                        } else {
                            std::lock_guard lock(mutex);
                            failures.push_back(version.error().display() + " at call " +
                                               std::to_string(n));
                        }
                    }
                    // Counts callers that reached the end, whether or not their calls succeeded.
                    done.fetch_add(1);
                }(made->first, answered, callers_done, failures_mutex, failures),
                asio::detached);
        }
    }
    // The last client handle goes with the last caller; the dispatcher then closes the stream
    // and the server's loop ends.
    server_thread.join();
    // After this no pool thread is left, so the results below can be read without the lock.
    pool.join();
    EXPECT_EQ(callers_done.load(), kCallers);
    // 8 callers with 100 calls each make 800 answers.
    EXPECT_EQ(answered.load(), kCallers * kCalls);
    // Reported here on the test's own thread, after the callers have only collected the texts.
    for (const auto& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace velmora::ipc
