#pragma once
// Encoders and decoders of the envelopes and of every message inside them. Encoders size the
// body in a first pass and fill one buffer of that size; decoders take one whole body and
// fail unless it is exactly one value.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "velmora/ipc/envelope.hpp"
#include "velmora/ipc/messages.hpp"
#include "velmora/ipc/wire.hpp"

namespace velmora::ipc {

// `now` is the instant the deadline's time left is measured from (the writer's clock) or
// added to (the reader's clock).
std::vector<std::uint8_t> encode_request_frame(const RequestFrame& frame,
                                               Clock::time_point now = Clock::now());
std::expected<RequestFrame, DecodeError> decode_request_frame(std::span<const std::uint8_t> body,
                                                              Clock::time_point now = Clock::now());

std::vector<std::uint8_t> encode_response_frame(const ResponseFrame& frame);
std::expected<ResponseFrame, DecodeError> decode_response_frame(std::span<const std::uint8_t> body);

// The pieces, for callers that frame them differently (and for tests of single records).
void encode_request(Encoder& e, const AgentRequest& request);
AgentRequest decode_request(Decoder& d);
void encode_response(Encoder& e, const AgentResponse& response);
AgentResponse decode_response(Decoder& d);

}  // namespace velmora::ipc
