// Cost of the agent's most frequent answer, a `status` frame: encoding the response (both
// passes and the one allocation), cutting it from a stream, and decoding it on the client.

#include <benchmark/benchmark.h>

#include "velmora/ipc/codec.hpp"
#include "velmora/ipc/frame.hpp"

namespace {

using namespace velmora::ipc;

// The benchmarks of the response share this one frame, so their encode, decode and framing costs
// can be set side by side.
ResponseFrame status_frame() {
    AgentStatus status;
    status.accessibility_trusted = true;
    status.hook_active = true;
    status.inventory_state = InventoryState::Enumerated;
    return ResponseFrame{42, Response::Status{status}};
}

void BM_EncodeStatusResponse(benchmark::State& state) {
    const auto frame = status_frame();
    for (auto _ : state) benchmark::DoNotOptimize(encode_response_frame(frame));
}
BENCHMARK(BM_EncodeStatusResponse);

// The body is encoded once ahead of the loop, which leaves only decoding in the timing.
void BM_DecodeStatusResponse(benchmark::State& state) {
    const auto body = encode_response_frame(status_frame());
    for (auto _ : state) benchmark::DoNotOptimize(decode_response_frame(body));
}
BENCHMARK(BM_DecodeStatusResponse);

void BM_FrameAndUnframeStatusResponse(benchmark::State& state) {
    const auto body = encode_response_frame(status_frame());
    std::vector<std::uint8_t> stream;
    (void)append_frame(stream, body);
    // One decoder serves all iterations. Each feed brings exactly one whole frame and next() takes
    // it out again, so nothing piles up, and the double dereference below relies on that frame
    // being complete.
    FrameDecoder decoder;
    for (auto _ : state) {
        decoder.feed(stream);
        auto cut = decoder.next();
        benchmark::DoNotOptimize(decode_response_frame(**cut));
    }
}
BENCHMARK(BM_FrameAndUnframeStatusResponse);

void BM_EncodeStatusRequest(benchmark::State& state) {
    RequestFrame::Request request;
    // The deadline is taken once, before the loop, so reading the clock is not part of the
    // measured cost.
    request.context.deadline = Clock::now() + std::chrono::seconds(10);
    request.request = Request::Status{};
    const RequestFrame frame{request};
    for (auto _ : state) benchmark::DoNotOptimize(encode_request_frame(frame));
}
BENCHMARK(BM_EncodeStatusRequest);

}  // namespace
