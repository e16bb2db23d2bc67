#pragma once
// Framing of the agent's socket: a 4-byte big-endian body length, then the body; bodies of
// at most 8 MiB both ways. FrameDecoder cuts a byte stream into bodies without I/O (and is
// what the fuzzer drives); FrameReader and FrameWriter run it over a Unix stream socket.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "velmora/ipc/envelope.hpp"

namespace velmora::ipc {

inline constexpr std::size_t MAX_FRAME_LENGTH = 8 * 1024 * 1024;
inline constexpr std::size_t kFrameHeadSize = 4;
inline constexpr std::size_t kFrameBufferSize = 8 * 1024;

// A transport failure: the kind the peer would see and what went wrong.
struct TransportError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    static TransportError from(std::error_code ec);
    std::string display() const { return message; }
    bool operator==(const TransportError&) const = default;
};

std::array<std::uint8_t, kFrameHeadSize> frame_head(std::uint32_t length);
// Appends the head and the body to `out`; a body over the limit is refused (InvalidInput) and
// nothing is appended.
std::expected<void, TransportError> append_frame(std::vector<std::uint8_t>& out,
                                                 std::span<const std::uint8_t> body);

class FrameDecoder {
  public:
    // Room for the next read: the usual 8 KiB, or, while a long body comes in, room that grows
    // with the bytes already in (the announced length alone never takes memory).
    std::span<std::uint8_t> prepare();
    void commit(std::size_t n);
    // Feeds bytes without I/O (tests, fuzzing).
    void feed(std::span<const std::uint8_t> bytes);

    // The next complete body; nothing while more bytes are needed; InvalidData for a length
    // over the limit, reported as soon as the head is in.
    std::expected<std::optional<std::vector<std::uint8_t>>, TransportError> next();
    // The stream has ended: clean between frames, UnexpectedEof inside one.
    std::expected<void, TransportError> finish() const;

    // The memory the decoder holds.
    std::size_t capacity() const { return buf_.capacity(); }

  private:
    std::size_t pending() const { return end_ - begin_; }
    std::size_t announced() const;  // the length field at the front; needs its 4 bytes
    void grow(std::size_t size);

    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

using Socket = asio::local::stream_protocol::socket;

// The one reader of a connection. It refers to the socket, which must stay put while it reads.
class FrameReader {
  public:
    explicit FrameReader(Socket& socket) : socket_(socket) {}

    // The next body, or nothing on a clean end of the stream.
    asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> read();

  private:
    Socket& socket_;
    FrameDecoder decoder_;
};

// The one writer of a connection: frames are queued whole and written by flush(), so the bytes
// of two frames never interleave. Like the reader, it refers to its socket.
class FrameWriter {
  public:
    explicit FrameWriter(Socket& socket) : socket_(socket) {}

    std::expected<void, TransportError> append(std::span<const std::uint8_t> body) {
        return append_frame(pending_, body);
    }
    std::size_t buffered() const { return pending_.size(); }
    // The server writes once this much is queued, and whenever nothing else is ready.
    bool full() const { return pending_.size() >= kFrameBufferSize; }
    asio::awaitable<std::expected<void, TransportError>> flush();
    // Writes what the socket takes at once, without waiting; true once nothing is left. The
    // socket must be in non-blocking mode. Spares a round through the runtime per answer.
    std::expected<bool, TransportError> flush_now();
    // append, then flush.
    asio::awaitable<std::expected<void, TransportError>> write(std::span<const std::uint8_t> body);

  private:
    Socket& socket_;
    std::vector<std::uint8_t> pending_;
};

}  // namespace velmora::ipc
