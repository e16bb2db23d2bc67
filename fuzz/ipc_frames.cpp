// Arbitrary bytes as the agent socket's incoming stream: cut into frames, and every body
// decoded both as a request (the agent's side) and as a response (the client's side). Nothing
// may crash, hang or allocate beyond the frame limit, and whatever decodes must encode again
// to bytes that decode and encode to the same bytes (values may hold NaN, so bytes compare).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velmora/ipc/codec.hpp"
#include "velmora/ipc/frame.hpp"

namespace {

using velmora::ipc::Clock;

const Clock::time_point kNow = Clock::time_point(std::chrono::hours(1000));

void check_body(std::span<const std::uint8_t> body) {
    if (auto request = velmora::ipc::decode_request_frame(body, kNow)) {
        const auto again = velmora::ipc::encode_request_frame(*request, kNow);
        auto back = velmora::ipc::decode_request_frame(again, kNow);
        if (!back || velmora::ipc::encode_request_frame(*back, kNow) != again) std::abort();
    } else {
        (void)request.error().display();
    }
    if (auto response = velmora::ipc::decode_response_frame(body)) {
        const auto again = velmora::ipc::encode_response_frame(*response);
        auto back = velmora::ipc::decode_response_frame(again);
        if (!back || velmora::ipc::encode_response_frame(*back) != again) std::abort();
    } else {
        (void)response.error().display();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    // The whole input as one body, then as a stream of frames.
    check_body(input);
    velmora::ipc::FrameDecoder decoder;
    decoder.feed(input);
    for (;;) {
        auto body = decoder.next();
        if (!body || !*body) break;
        check_body(**body);
    }
    (void)decoder.finish();
    return 0;
}
