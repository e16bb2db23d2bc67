/*
 * Builds frames and splits a byte stream back into them, each a four-byte big-endian length
 * followed by the body. FrameDecoder parses without doing I/O: bytes go in through prepare() and
 * commit(), or feed(), and next() takes complete bodies out. FrameReader drives it from a socket,
 * and FrameWriter sends what has gathered in pending_. append_frame() and next() enforce the same
 * length limit.
 */
#include "velmora/ipc/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>

namespace velmora::ipc {
namespace {

// The most a single read offers beyond the usual buffer while a long body comes in.
constexpr std::size_t kMaxReadChunk = 1024 * 1024;

IoErrorKind kind_of(std::error_code ec) {
    // eof belongs to one of asio's own categories, so it has to be tested before the category
    // check turns it into Other.
    if (ec == asio::error::eof) return IoErrorKind::UnexpectedEof;
    if (ec.category() != std::system_category() &&
        ec.category() != asio::error::get_system_category())
        return IoErrorKind::Other;
    switch (ec.value()) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return IoErrorKind::ConnectionRefused;
        case ECONNRESET:
            return IoErrorKind::ConnectionReset;
        case ECONNABORTED:
            return IoErrorKind::ConnectionAborted;
        case ENOTCONN:
            return IoErrorKind::NotConnected;
        case EPIPE:
            return IoErrorKind::BrokenPipe;
        case EAGAIN:
            return IoErrorKind::WouldBlock;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        case EINTR:
            return IoErrorKind::Interrupted;
        default:
            return IoErrorKind::Other;
    }
}

}  // namespace

TransportError TransportError::from(std::error_code ec) {
    return {kind_of(ec), ec.message()};
}

// Most significant byte first: 300 gives 00 00 01 2C.
std::array<std::uint8_t, kFrameHeadSize> frame_head(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::expected<void, TransportError> append_frame(std::vector<std::uint8_t>& out,
                                                 std::span<const std::uint8_t> body) {
    // Checked before anything is inserted, so a refused body leaves out unchanged.
    if (body.size() > MAX_FRAME_LENGTH)
        return std::unexpected(TransportError{
            IoErrorKind::InvalidInput, fmt::format("frame body of {} bytes exceeds the limit of {}",
                                                   body.size(), MAX_FRAME_LENGTH)});
    const auto head = frame_head(static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return {};
}

// Returns space to read into, after moving the unread bytes [begin_, end_) to the front. The span
// is valid until the next prepare(), which may move the contents or reallocate, and what is
// written there counts only after commit().
std::span<std::uint8_t> FrameDecoder::prepare() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, pending());
        end_ = pending();
        begin_ = 0;
    }
    std::size_t want = kFrameBufferSize;
    if (pending() >= kFrameHeadSize) {
        const std::size_t length = std::size_t{buf_[0]} << 24 | std::size_t{buf_[1]} << 16 |
                                   std::size_t{buf_[2]} << 8 | std::size_t{buf_[3]};
        // With 104 bytes held of a frame whose length is 1000 and within the limit, 4 + 1000 - 104
        // = 900 are missing. The cap on the next line makes the buffer grow as bytes arrive, not
        // at once to the announced size.
        const std::size_t missing = kFrameHeadSize + std::min(length, MAX_FRAME_LENGTH) - pending();
        want = std::max(want, std::min(missing, kMaxReadChunk));
    }
    if (buf_.size() < end_ + want) buf_.resize(end_ + want);
    return {buf_.data() + end_, buf_.size() - end_};
}

void FrameDecoder::commit(std::size_t n) {
    end_ += std::min(n, buf_.size() - end_);
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
    // prepare() may offer less than what is left, so the input goes in by pieces. Nothing is
    // decoded here; next() must be called for that.
    while (!bytes.empty()) {
        auto room = prepare();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        commit(n);
        bytes = bytes.subspan(n);
    }
}

// nullopt means more bytes are needed, while a frame of length 0 gives an empty vector. An
// oversized length is refused from the head alone and is not consumed, so calling again fails the
// same way.
std::expected<std::optional<std::vector<std::uint8_t>>, TransportError> FrameDecoder::next() {
    if (pending() < kFrameHeadSize) return std::nullopt;
    const std::uint8_t* p = buf_.data() + begin_;
    const std::uint32_t length = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                 std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
    if (length > MAX_FRAME_LENGTH)
        return std::unexpected(TransportError{
            IoErrorKind::InvalidData,
            fmt::format("frame length {} exceeds the limit of {}", length, MAX_FRAME_LENGTH)});
    if (pending() < kFrameHeadSize + length) return std::nullopt;
    std::vector<std::uint8_t> body(p + kFrameHeadSize, p + kFrameHeadSize + length);
    begin_ += kFrameHeadSize + length;
    return body;
}

std::expected<void, TransportError> FrameDecoder::finish() const {
    if (pending() == 0) return {};
    return std::unexpected(TransportError{
        IoErrorKind::UnexpectedEof,
        fmt::format("end of stream inside a frame ({} bytes of it received)", pending())});
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>>
FrameReader::read() {
    for (;;) {
        auto body = decoder_.next();
        // Returns on an error or a body, so frames already buffered are handed out before the
        // socket is read again.
        if (!body || *body) co_return body;
        auto room = decoder_.prepare();
        std::error_code ec;
        const std::size_t n = co_await socket_.async_read_some(
            asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, ec));
        decoder_.commit(n);
        if (ec == asio::error::eof) {
            // The stream may end only between frames; there the result is nullopt, which
            // ClientCore treats as a closed connection.
            if (auto done = decoder_.finish(); !done) co_return std::unexpected(done.error());
            co_return std::nullopt;
        }
        if (ec) co_return std::unexpected(TransportError::from(ec));
    }
}

asio::awaitable<std::expected<void, TransportError>> FrameWriter::flush() {
    if (pending_.empty()) co_return std::expected<void, TransportError>{};
    std::error_code ec;
    // The write refers to pending_ directly, so nothing may be appended until it completes.
    // write_side() keeps to this by awaiting the flush.
    co_await asio::async_write(socket_, asio::buffer(pending_),
                               asio::redirect_error(asio::use_awaitable, ec));
    pending_.clear();
    if (ec) co_return std::unexpected(TransportError::from(ec));
    co_return std::expected<void, TransportError>{};
}

// Writes until pending_ is empty or an error stops it, and keeps the unsent tail. If 6 of 10 bytes
// go out and the socket would then block, 4 remain and the result is false.
std::expected<bool, TransportError> FrameWriter::flush_now() {
    std::size_t done = 0;
    std::error_code ec;
    while (done < pending_.size()) {
        const std::size_t n =
            socket_.write_some(asio::buffer(pending_.data() + done, pending_.size() - done), ec);
        done += n;
        if (ec) break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) return std::unexpected(TransportError::from(ec));
    return true;
}

asio::awaitable<std::expected<void, TransportError>> FrameWriter::write(
    std::span<const std::uint8_t> body) {
    if (auto queued = append(body); !queued) co_return queued;
    co_return co_await flush();
}

}  // namespace velmora::ipc
