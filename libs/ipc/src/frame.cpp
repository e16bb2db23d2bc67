/*
 * Turns a byte stream into message bodies and back, each body preceded by its length as a
 * four-byte big-endian head. On the way in, prepare() offers free room, the caller fills it and
 * reports the count to commit(), and next() cuts out one complete body or says that more bytes are
 * needed. The unread bytes lie between begin_ and end_ in buf_, and these steps move the two
 * marks. On the way out, frames gather in pending_ until a flush hands them to the socket.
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

IoErrorKind kind_of(std::error_code ec) {
    // Asio reports end of stream in a category of its own, so this test has to precede the
    // category check, which would turn it into Other.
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

std::array<std::uint8_t, kFrameHeadSize> frame_head(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::expected<void, TransportError> append_frame(std::vector<std::uint8_t>& out,
                                                 std::span<const std::uint8_t> body) {
    // Checked before out is touched, so a refused body leaves it unchanged and an accepted length
    // fits the 32-bit head. The body must not be a view into out, since the first insert may
    // reallocate it.
    if (body.size() > MAX_FRAME_LENGTH)
        return std::unexpected(TransportError{
            IoErrorKind::InvalidInput, fmt::format("frame body of {} bytes exceeds the limit of {}",
                                                   body.size(), MAX_FRAME_LENGTH)});
    const auto head = frame_head(static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return {};
}

// Needs four pending bytes, which prepare() and next() check first. The head 00 80 00 00 gives
// 0x80 << 16 = 8,388,608.
std::size_t FrameDecoder::announced() const {
    const std::uint8_t* p = buf_.data() + begin_;
    return std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 |
           std::size_t{p[3]};
}

// Grows to exactly `size`: the vector's own doubling would hold up to twice what is asked.
void FrameDecoder::grow(std::size_t size) {
    if (buf_.capacity() < size) {
        std::vector<std::uint8_t> grown;
        grown.reserve(size);
        grown.assign(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
                     buf_.begin() + static_cast<std::ptrdiff_t>(end_));
        // Taken before begin_ is zeroed, because the pending count depends on the old marks.
        end_ = pending();
        begin_ = 0;
        buf_.swap(grown);
    }
    buf_.resize(size);
}

std::span<std::uint8_t> FrameDecoder::prepare() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0) {
        // Source and target may overlap, hence memmove. Starting at 0 also lets a long frame end
        // up alone in the buffer, as the shortcut in next() requires.
        std::memmove(buf_.data(), buf_.data() + begin_, pending());
        end_ = pending();
        begin_ = 0;
    }
    if (end_ < buf_.size()) return {buf_.data() + end_, buf_.size() - end_};
    // Full. The usual buffer holds a short frame whole; a longer one grows to half as much
    // again as has arrived, never beyond the frame's end, so what a connection holds follows
    // what its peer has sent, whatever length it announced.
    std::size_t size = kFrameBufferSize;
    if (pending() >= kFrameHeadSize) {
        // The announced length is capped because next() may not have refused it yet. If 4,000,000
        // bytes of an 8,388,612-byte frame fill a buffer already past the usual size, it grows to
        // 6,000,000, then to 8,388,612 instead of 9,000,000.
        const std::size_t frame = kFrameHeadSize + std::min(announced(), MAX_FRAME_LENGTH);
        if (pending() >= frame)
            size = end_ + kFrameBufferSize;  // fed ahead of next()
        else if (frame > kFrameBufferSize)
            size = std::min(frame, std::max(kFrameBufferSize, end_ + end_ / 2));
    }
    grow(size);
    return {buf_.data() + end_, buf_.size() - end_};
}

void FrameDecoder::commit(std::size_t n) {
    // The clamp keeps end_ inside the buffer even if n is larger than the room offered.
    end_ += std::min(n, buf_.size() - end_);
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto room = prepare();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        commit(n);
        bytes = bytes.subspan(n);
    }
}

std::expected<std::optional<std::vector<std::uint8_t>>, TransportError> FrameDecoder::next() {
    if (pending() < kFrameHeadSize) return std::nullopt;
    const std::size_t length = announced();
    // Nothing is consumed on this error, so calling again gives the same error: without a usable
    // length there is no next frame boundary to find.
    if (length > MAX_FRAME_LENGTH)
        return std::unexpected(TransportError{
            IoErrorKind::InvalidData,
            fmt::format("frame length {} exceeds the limit of {}", length, MAX_FRAME_LENGTH)});
    const std::size_t frame = kFrameHeadSize + length;
    if (pending() < frame) return std::nullopt;
    if (buf_.size() > kFrameBufferSize && begin_ == 0 && end_ == frame) {
        // A long body that filled the buffer alone becomes the body itself: no second copy.
        std::vector<std::uint8_t> body = std::move(buf_);
        body.erase(body.begin(), body.begin() + kFrameHeadSize);
        // The buffer may be larger than the frame; this cuts off the part that was never filled.
        body.resize(length);
        buf_ = {};
        begin_ = end_ = 0;
        return body;
    }
    const std::uint8_t* p = buf_.data() + begin_ + kFrameHeadSize;
    std::vector<std::uint8_t> body(p, p + length);
    begin_ += frame;
    // If more than a usual buffer's worth is still unread, the large buffer stays until a later
    // frame has been taken out.
    if (buf_.size() > kFrameBufferSize && pending() <= kFrameBufferSize) {
        // Back to the usual buffer once a long frame is out.
        std::vector<std::uint8_t> usual(kFrameBufferSize);
        std::memcpy(usual.data(), buf_.data() + begin_, pending());
        end_ = pending();
        begin_ = 0;
        buf_.swap(usual);
    }
    return body;
}

std::expected<void, TransportError> FrameDecoder::finish() const {
    // Meaningful once next() has returned none; a complete frame still waiting would be counted as
    // a broken one too.
    if (pending() == 0) return {};
    return std::unexpected(TransportError{
        IoErrorKind::UnexpectedEof,
        fmt::format("end of stream inside a frame ({} bytes of it received)", pending())});
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>>
FrameReader::read() {
    for (;;) {
        auto body = decoder_.next();
        // Leaves on an error or a complete body; only an empty optional goes on to read more from
        // the socket.
        if (!body || *body) co_return body;
        auto room = decoder_.prepare();
        std::error_code ec;
        const std::size_t n = co_await socket_.async_read_some(
            asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, ec));
        decoder_.commit(n);
        if (ec == asio::error::eof) {
            // A stream that ends between frames is a normal close and yields none; leftover bytes
            // make it an error.
            if (auto done = decoder_.finish(); !done) co_return std::unexpected(done.error());
            co_return std::nullopt;
        }
        if (ec) co_return std::unexpected(TransportError::from(ec));
    }
}

asio::awaitable<std::expected<void, TransportError>> FrameWriter::flush() {
    if (pending_.empty()) co_return std::expected<void, TransportError>{};
    std::error_code ec;
    // The operation reads straight from pending_, so nothing may be appended until it completes.
    co_await asio::async_write(socket_, asio::buffer(pending_),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Dropped on failure too, when an unknown part of the bytes may already have been sent.
    pending_.clear();
    if (ec) co_return std::unexpected(TransportError::from(ec));
    co_return std::expected<void, TransportError>{};
}

std::expected<bool, TransportError> FrameWriter::flush_now() {
    std::size_t done = 0;
    std::error_code ec;
    while (done < pending_.size()) {
        const std::size_t n =
            socket_.write_some(asio::buffer(pending_.data() + done, pending_.size() - done), ec);
        done += n;
        if (ec) break;
    }
    // Sent bytes go before the result is judged, so they are not sent twice. If 6 of 10 bytes go
    // out before the socket would block, 4 stay and the answer is false; they may start mid-frame
    // and must go out first.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) return std::unexpected(TransportError::from(ec));
    return true;
}

asio::awaitable<std::expected<void, TransportError>> FrameWriter::write(
    std::span<const std::uint8_t> body) {
    // A refused body returns here without flushing.
    if (auto queued = append(body); !queued) co_return queued;
    co_return co_await flush();
}

}  // namespace velmora::ipc
