// The bare cost of moving a value between a plain thread and a coroutine: the floor under
// every request round trip of the HID++ channel.

#include "velmora/base/queue.hpp"

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "velmora/base/oneshot.hpp"

namespace {

using velmora::base::make_oneshot;
using velmora::base::make_unbounded_queue;
using velmora::base::OneShotSender;

// An io_context on its own thread, as the CLI and the agent run theirs.
class Context {
  public:
    Context() : thread_([this] { ctx_.run(); }) {}
    ~Context() {
        work_.reset();
        thread_.join();
    }
    asio::io_context& get() { return ctx_; }

  private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
    std::thread thread_;
};

// One item hop thread -> coroutine, answered by a hop coroutine -> blocked thread.
void BM_QueueHopThreadToCoroutine(benchmark::State& state) {
    Context ctx;
    auto [tx, rx] = make_unbounded_queue<int>();
    auto [ack_tx, ack_rx] = make_unbounded_queue<int>();
    asio::co_spawn(
        ctx.get(),
        [rx = std::move(rx), ack = std::move(ack_tx)]() mutable -> asio::awaitable<void> {
            while (auto item = co_await rx.receive()) ack.send(*item);
        },
        asio::detached);
    int i = 0;
    for (auto _ : state) {
        tx.send(i++);
        benchmark::DoNotOptimize(ack_rx.blocking_receive());
    }
    tx = {};
}
BENCHMARK(BM_QueueHopThreadToCoroutine)->UseRealTime();

// Items streamed thread -> coroutine in batches: the per-item cost without a round trip.
void BM_QueueStreamThreadToCoroutine(benchmark::State& state) {
    constexpr int kBatch = 1000;
    Context ctx;
    auto [tx, rx] = make_unbounded_queue<int>();
    auto [ack_tx, ack_rx] = make_unbounded_queue<int>();
    asio::co_spawn(
        ctx.get(),
        [rx = std::move(rx), ack = std::move(ack_tx)]() mutable -> asio::awaitable<void> {
            while (auto item = co_await rx.receive()) {
                if (*item == kBatch - 1) ack.send(0);
            }
        },
        asio::detached);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) tx.send(i);
        benchmark::DoNotOptimize(ack_rx.blocking_receive());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    tx = {};
}
BENCHMARK(BM_QueueStreamThreadToCoroutine)->UseRealTime();

// The shape of a request: a coroutine creates a one-shot reply slot, queues its sender for a
// reader thread (this thread) and awaits the reply, which the reader sends.
void BM_OneShotRoundTrip(benchmark::State& state) {
    Context ctx;
    auto [pending_tx, pending_rx] = make_unbounded_queue<OneShotSender<int>>();
    asio::co_spawn(
        ctx.get(),
        [pending = std::move(pending_tx)]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto [reply_tx, reply_rx] = make_oneshot<int>();
                if (!pending.send(std::move(reply_tx))) co_return;
                benchmark::DoNotOptimize(co_await reply_rx.receive());
            }
        },
        asio::detached);
    for (auto _ : state) {
        auto slot = pending_rx.blocking_receive();
        std::move(*slot).send(1);
    }
    pending_rx.close();
    // Wake the coroutine once more so it sees the closed queue and ends.
    if (auto slot = pending_rx.blocking_receive()) std::move(*slot).send(1);
}
BENCHMARK(BM_OneShotRoundTrip)->UseRealTime();

}  // namespace
