#include "velmora/ipc/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "bytes.hpp"

namespace velmora::ipc {
namespace {

using test::hex;

// EXPECT_TRUE, not ASSERT_TRUE: the ASSERT macros return without a value, so they do not compile
// in a function that returns one.
std::vector<std::uint8_t> framed(std::size_t body_size, std::uint8_t fill = 0xAB) {
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> body(body_size, fill);
    EXPECT_TRUE(append_frame(out, body));
    return out;
}

TEST(FrameHead, IsTheBodyLengthBigEndian) {
    EXPECT_EQ(frame_head(0x0102'0304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(append_frame(out, hex("00 00 00 0A")));
    EXPECT_EQ(out, hex("00 00 00 04 00 00 00 0A"));
}

TEST(FrameWriting, RefusesABodyOverTheLimitAndWritesNothing) {
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> body(MAX_FRAME_LENGTH + 1);
    auto result = append_frame(out, body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoErrorKind::InvalidInput);
    EXPECT_TRUE(out.empty());
}

TEST(FrameDecoder, CutsAStreamFedInAnyPiecesIntoBodies) {
    std::vector<std::uint8_t> stream;
    ASSERT_TRUE(append_frame(stream, hex("01 02 03")));
    ASSERT_TRUE(append_frame(stream, {}));
    ASSERT_TRUE(append_frame(stream, hex("04")));
    // The stream is 7 + 4 + 5 = 16 bytes. Pieces of 5 end inside the first body and then inside
    // the second head; 100 delivers everything in one feed.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 100u}) {
        FrameDecoder decoder;
        std::vector<std::vector<std::uint8_t>> bodies;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const auto n = std::min(piece, stream.size() - at);
            decoder.feed(std::span(stream).subspan(at, n));
            // One feed can complete several frames, so bodies are drained until none is ready.
            for (;;) {
                auto body = decoder.next();
                ASSERT_TRUE(body);
                // Tests whether a body is present, not its size: the second frame's empty body
                // must still be collected.
                if (!*body) break;
                bodies.push_back(std::move(**body));
            }
        }
        EXPECT_EQ(bodies, (std::vector<std::vector<std::uint8_t>>{hex("01 02 03"), {}, hex("04")}))
            << piece;
        EXPECT_TRUE(decoder.finish());
    }
}

TEST(FrameDecoder, AcceptsABodyOfExactlyTheLimit) {
    FrameDecoder decoder;
    decoder.feed(framed(MAX_FRAME_LENGTH));
    auto body = decoder.next();
    ASSERT_TRUE(body && *body);
    EXPECT_EQ((*body)->size(), MAX_FRAME_LENGTH);
}

TEST(FrameDecoder, RefusesALengthOverTheLimitAsSoonAsTheHeadIsIn) {
    FrameDecoder decoder;
    decoder.feed(hex("00 80 00 01"));  // 8,388,609, no body
    auto body = decoder.next();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(body.error().message, "frame length 8388609 exceeds the limit of 8388608");
}

TEST(FrameDecoder, AnEndInsideAFrameIsAnError) {
    for (const char* partial : {"00", "00 00 00", "00 00 00 05 01 02"}) {
        FrameDecoder decoder;
        decoder.feed(hex(partial));
        auto body = decoder.next();
        ASSERT_TRUE(body);
        // A partial frame is no error for next, since more bytes may follow; only finish makes it
        // one.
        EXPECT_FALSE(*body);
        auto end = decoder.finish();
        ASSERT_FALSE(end) << partial;
        EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
    }
}

TEST(FrameDecoder, AnnouncedLengthsTakeNoMemoryBeforeTheBytesArrive) {
    FrameDecoder decoder;
    decoder.feed(hex("00 80 00 00"));  // 8 MiB announced
    EXPECT_LE(decoder.prepare().size(), 1024u * 1024u + kFrameBufferSize);
}

// Hands the stream over as socket reads would: into the room offered, at most `chunk` at a
// time, taking every complete body after each read. Notes the most memory held on the way.
struct Reading {
    std::vector<std::vector<std::uint8_t>> bodies;
    std::size_t peak = 0;
};
Reading read_in_chunks(FrameDecoder& decoder, std::span<const std::uint8_t> stream,
                       std::size_t chunk) {
    Reading reading;
    while (!stream.empty()) {
        auto room = decoder.prepare();
        const std::size_t n = std::min({room.size(), chunk, stream.size()});
        std::memcpy(room.data(), stream.data(), n);
        decoder.commit(n);
        stream = stream.subspan(n);
        reading.peak = std::max(reading.peak, decoder.capacity());
        for (;;) {
            auto body = decoder.next();
            EXPECT_TRUE(body);
            if (!body || !*body) break;
            reading.bodies.push_back(std::move(**body));
        }
    }
    return reading;
}

// A peer that announces 8 MiB and sends little holds little; what is held follows what has
// come in (half as much again at most), however much the head announced.
TEST(FrameDecoder, HoldsMemoryThatFollowsTheBytesReceivedNotTheLengthAnnounced) {
    for (std::size_t sent : {std::size_t{0}, std::size_t{2}, kFrameBufferSize, std::size_t{100000},
                             std::size_t{1} << 20, std::size_t{4} << 20}) {
        SCOPED_TRACE(sent);
        FrameDecoder decoder;
        decoder.feed(hex("00 80 00 00"));  // 8 MiB announced
        decoder.feed(std::vector<std::uint8_t>(sent, 0xAB));
        auto body = decoder.next();
        ASSERT_TRUE(body);
        EXPECT_FALSE(*body);
        EXPECT_GT(decoder.prepare().size(), 0u);  // the room a reader then waits with
        EXPECT_LE(decoder.capacity(),
                  std::max(kFrameBufferSize, (kFrameHeadSize + sent) * 3 / 2));
    }
}

// A body of the limit still comes through whole, never holding more than the frame itself on
// the way; once it is out the decoder is back to its usual buffer.
TEST(FrameDecoder, AFullLongFrameComesThroughAndItsMemoryGoesBackOnceItIsOut) {
    std::vector<std::uint8_t> stream = framed(MAX_FRAME_LENGTH, 0x5A);
    ASSERT_TRUE(append_frame(stream, hex("01 02 03")));
    for (std::size_t chunk : {std::size_t{65536}, std::size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        FrameDecoder decoder;
        const Reading reading = read_in_chunks(decoder, stream, chunk);
        ASSERT_EQ(reading.bodies.size(), 2u);
        EXPECT_EQ(reading.bodies[0], std::vector<std::uint8_t>(MAX_FRAME_LENGTH, 0x5A));
        EXPECT_EQ(reading.bodies[1], hex("01 02 03"));
        EXPECT_LE(reading.peak, kFrameHeadSize + MAX_FRAME_LENGTH + kFrameBufferSize);
        EXPECT_LE(decoder.capacity(), kFrameBufferSize);
        EXPECT_TRUE(decoder.finish());
    }
}

}  // namespace
}  // namespace velmora::ipc
