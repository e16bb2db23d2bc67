/*
 * Tests how log events pick up the spans that are entered when they are written. SpanGuard enters
 * a span for a scope, while SpanExecutor carries one along with a coroutine from thread to thread.
 * CaptureSink keeps the events, whose span lists run from the outermost inwards, and the last
 * stage prints those spans ahead of the target.
 */
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <set>
#include <thread>

#include "log_format.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/span_executor.hpp"

namespace velmora::log {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(LogSpan, EventsCarryEnteredSpansAndRecordedFields) {
    CaptureSink capture;
    VLOG_INFO("t", "outside");
    // The name is declared empty and filled in later by record(). It keeps its declared place: the
    // nested event shows id, name and then the new field extra.
    const auto outer = VLOG_SPAN(Level::Info, "t", "RPC", field("id", 7), field("name", ""));
    ASSERT_TRUE(outer);
    {
        const SpanGuard entered(outer);
        VLOG_INFO("t", "before record");
        // Recording changes later events only; the one captured just before still shows nothing
        // but id.
        outer.record(field("name", "Agent.status"));
        outer.record(field("extra", 1));
        const auto inner = Span::make("step", {field("n", 2)});
        {
            const SpanGuard nested(inner);
            VLOG_INFO("t", "nested", field("x", 1));
        }
        VLOG_INFO("t", "after nested");
    }
    VLOG_INFO("t", "left");

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_TRUE(events[0].spans.empty());
    ASSERT_EQ(events[1].spans.size(), 1u);
    EXPECT_EQ(events[1].spans[0].name, "RPC");
    EXPECT_EQ(events[1].spans[0].fields, (Fields{{"id", "7"}}));  // empty fields not shown
    ASSERT_EQ(events[2].spans.size(), 2u);
    EXPECT_EQ(events[2].spans[0].fields,
              (Fields{{"id", "7"}, {"name", "Agent.status"}, {"extra", "1"}}));
    EXPECT_EQ(events[2].spans[1].name, "step");
    // The lookup covers the whole list of spans: n comes from the inner one, name from the outer
    // one.
    EXPECT_EQ(events[2].span_field("n"), "2");
    EXPECT_EQ(events[2].span_field("name"), "Agent.status");
    EXPECT_EQ(events[2].span_field("missing"), std::nullopt);
    EXPECT_EQ(events[3].spans.size(), 1u);
    EXPECT_TRUE(events[4].spans.empty());
}

TEST(LogSpan, FilteredOutSpanBuildsNothingAndIsNone) {
    CaptureSink capture("t=warn");
    int built = 0;
    auto value = [&] {
        ++built;
        return std::string("x");
    };
    // The macro evaluates its fields only if the filter admits the span. Info is below the warn
    // threshold here, so value() is not called and built stays 0.
    const auto span = VLOG_SPAN(Level::Info, "t", "RPC", field("v", value()));
    EXPECT_FALSE(span);
    EXPECT_EQ(built, 0);
    const auto outer = Span::make("outer", {});
    const SpanGuard in_outer(outer);
    {
        // Entering an empty span hides the outer one rather than leaving it in force. The first
        // warning therefore has no spans, and the second, after this guard has ended, has one
        // again.
        const SpanGuard entered(span);  // none: outside every span meanwhile
        VLOG_WARN("t", "still logged");
    }
    VLOG_WARN("t", "in outer");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].spans.empty());
    EXPECT_EQ(events[1].spans.size(), 1u);
}

TEST(LogSpan, LineShowsSpansBeforeTheTarget) {
    using namespace std::chrono;
    const auto when = sys_days{2026y / 12 / 21} + 18h;
    Event e{Level::Info, "velmora_agent::rpc", "SendResponse", {{"n", "1"}}, {}};
    // A span without fields still prints its braces, as "inner{}".
    e.spans = {{"RPC", {{"rpc.trace_id", "00ff"}, {"otel.kind", "server"}}}, {"inner", {}}};
    EXPECT_EQ(detail::format_line(e, when),
              "2026-12-21T18:00:00.000000Z  INFO RPC{rpc.trace_id=00ff otel.kind=server}: "
              "inner{}: velmora_agent::rpc: SendResponse n=1\n");
}

// A coroutine on a span executor logs inside the span after every resumption, on whichever
// thread of a pool resumes it; the thread's own state is restored afterwards.
TEST(LogSpan, ExecutorCarriesTheSpanAcrossResumptions) {
    // Declared before the pool, so it outlives the threads that log into it.
    CaptureSink capture;
    asio::thread_pool pool(4);
    const auto span = Span::make("RPC", {field("id", 9)});
    const asio::any_io_executor executor =
        SpanExecutor<asio::any_io_executor>(asio::make_strand(pool.get_executor()), span);
    auto done = asio::co_spawn(
        executor,
        []() -> asio::awaitable<std::set<std::thread::id>> {
            std::set<std::thread::id> threads;
            for (int i = 0; i < 20; ++i) {
                // The timer uses the coroutine's own executor, so each of the 20 waits suspends
                // the coroutine and resumes it through SpanExecutor.
                asio::steady_timer timer(co_await asio::this_coro::executor,
                                         std::chrono::microseconds(50));
                co_await timer.async_wait(asio::use_awaitable);
                threads.insert(std::this_thread::get_id());
                VLOG_INFO("t", "step", field("i", i));
            }
            co_return threads;
        },
        asio::use_future);
    (void)done.get();
    // Something else on the pool's threads is outside the span again.
    asio::post(pool, [] { VLOG_INFO("t", "plain"); });
    // Waits until the posted handler has run, so its event is there to be found below.
    pool.join();

    const auto steps = capture.find("step");
    ASSERT_EQ(steps.size(), 20u);
    for (const auto& e : steps) EXPECT_EQ(e.span_field("id"), "9") << e.get("i").value();
    const auto plain = capture.find("plain");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_TRUE(plain[0].spans.empty());
}

}  // namespace
}  // namespace velmora::log
