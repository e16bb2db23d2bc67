// Host cost of one HID++ 2.0 request round trip over an in-process transport that answers at
// once, beside the bare cost of moving the same report out and back through two queues and a
// reader thread, and the cost of decoding the reply.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "../libs/hidpp/tests/fake_transport.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/feature_request.hpp"
#include "velmora/base/queue.hpp"

namespace {

using hidpp::testing::Bytes;
using hidpp::testing::FakeTransport;
using hidpp::testing::hex;

const Bytes kReply = hex("10 01 05 21 01 02 03");

void BM_RequestRoundTrip(benchmark::State& state) {
    auto transport = std::make_shared<FakeTransport>();
    transport->set_responder(
        [](std::span<const std::uint8_t>, FakeTransport& t) { t.push_input(kReply); });
    auto channel = hidpp::testing::open_fake_channel(transport);
    const hidpp::FeatureHandle handle{channel, 0x01, 0x05};
    asio::io_context context(1);
    bool failed = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                auto reply = co_await hidpp::call_feature(handle, 2, {0x0A, 0, 0});
                if (!reply) failed = true;
                benchmark::DoNotOptimize(reply);
            }
        },
        asio::detached);
    context.run();
    if (failed) state.SkipWithError("a request failed");
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

// The same report out to a reader thread with its own context and back, through the queue
// primitive the transport uses: the floor under the round trip above.
void BM_BareQueueHop(benchmark::State& state) {
    auto [out_tx, out_rx] = velmora::base::make_unbounded_queue<Bytes>();
    auto [back_tx, back_rx] = velmora::base::make_unbounded_queue<Bytes>();
    std::thread reader([rx = std::move(out_rx), tx = std::move(back_tx)]() mutable {
        asio::io_context context(1);
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto report = co_await rx.receive();
                    if (!report) co_return;
                    tx.send(std::move(*report));
                }
            },
            asio::detached);
        context.run();
    });
    asio::io_context context(1);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                out_tx.send(kReply);
                auto report = co_await back_rx.receive();
                benchmark::DoNotOptimize(report);
            }
        },
        asio::detached);
    context.run();
    out_tx = {};  // closes the reader's queue
    reader.join();
}
BENCHMARK(BM_BareQueueHop)->UseRealTime();

void BM_ReplyDecode(benchmark::State& state) {
    const hidpp::Hidpp20Header request{0x01, 0x05, 2, 1};
    for (auto _ : state) {
        auto message = hidpp::HidppMessage::from_wire(kReply);
        bool matched = message && hidpp::matches_feature_reply(request, *message);
        auto decoded = hidpp::decode_hidpp20_reply(*message);
        benchmark::DoNotOptimize(matched);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_ReplyDecode);

}  // namespace
