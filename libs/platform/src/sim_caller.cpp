/*
 * Sends one JSON line to the simulator and reads the socket on the calling thread until the answer
 * with the same id arrives. A caller first waits for its turn, then checks or makes the
 * connection, then sends and reads; the turn is what protects the socket, the buffer and the id
 * counter. A timeout keeps the connection and leaves the late answer to be skipped, while a failed
 * send or read closes it so that the next call connects anew.
 */
#if VELMORA_SIMULATOR

#include "sim_caller.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::platform::detail {

namespace {

// Tested once the whole lines are taken out, so it bounds a single unfinished line and not the sum
// of many short ones.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

SimFailure timed_out() {
    return SimFailure{SimFailure::Kind::Timeout, "the simulator did not answer in time"};
}
SimFailure lost() {
    return SimFailure{SimFailure::Kind::Connection, "the simulator connection was lost"};
}

}  // namespace

SimCaller::SimCaller(std::string socket_path, std::chrono::milliseconds timeout)
    : path_(std::move(socket_path)), timeout_(timeout) {}

SimCaller::~SimCaller() {
    drop();
}

void SimCaller::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Half a line from the old socket would otherwise be joined to the first line of the new one
    // and spoil it.
    buffer_.clear();
}

// A simulator that went away between two calls is seen without a wait, so that the next call
// connects again rather than failing on the old socket.
bool SimCaller::still_open() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    // Late answers of calls that timed out: kept to be passed over.
    char chunk[4096];
    const auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

SimReply SimCaller::call(const std::string& method, nlohmann::json params) {
    // Fixed before the wait for a turn, so queueing uses up the same time: of 1000 ms, 700 spent
    // waiting leave 300 for the answer.
    const auto deadline = Clock::now() + timeout_;
    {
        std::unique_lock lock(mutex_);
        if (!turn_.wait_until(lock, deadline, [&] { return !busy_; }))
            return std::unexpected(timed_out());
        busy_ = true;
    }
    // Gives the turn back on every way out, failures included. The lock is released before the
    // notify so that the woken caller can take it at once.
    struct Turn {
        SimCaller& self;
        ~Turn() {
            {
                std::lock_guard lock(self.mutex_);
                self.busy_ = false;
            }
            self.turn_.notify_one();
        }
    } turn{*this};
    if (fd_ >= 0 && !still_open()) drop();
    if (fd_ < 0) {
        auto connected = connect_to_simulator(path_, timeout_);
        if (!connected) return std::unexpected(connected.error());
        fd_ = *connected;
    }
    // The counter runs on across reconnects, so a late answer cannot carry the id of a newer call.
    const std::uint64_t id = next_id_++;
    nlohmann::json line = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return exchange(id, text, deadline);
}

SimReply SimCaller::exchange(std::uint64_t id, const std::string& text,
                             Clock::time_point deadline) {
    if (!send_all(fd_, text)) {
        // A half-sent line would corrupt the stream: give the connection up.
        auto failure =
            SimFailure{SimFailure::Kind::Connection,
                       std::string("cannot send to the simulator: ") + std::strerror(errno)};
        // Comes after the text is built, because close() may change errno.
        drop();
        return std::unexpected(std::move(failure));
    }
    char chunk[4096];
    for (;;) {
        // Whole lines first: answers of calls that timed out earlier are passed over.
        for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
            auto message =
                nlohmann::json::parse(std::string_view(buffer_).substr(0, nl), nullptr, false);
            buffer_.erase(0, nl + 1);
            if (message.is_discarded() || !message.is_object()) continue;
            const auto got = message.find("id");
            if (got == message.end() || !got->is_number_unsigned() ||
                got->get<std::uint64_t>() != id)
                continue;
            return reply_of(message);
        }
        if (buffer_.size() > kMaxLine) {
            drop();
            return std::unexpected(lost());
        }
        // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and end the wait too
        // early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::unexpected(timed_out());
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        // Either the 60 second cap on one wait or the deadline has passed; the next round works
        // out which.
        if (ready == 0) continue;
        const auto n = ready < 0 ? -1 : ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            drop();
            return std::unexpected(lost());
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace velmora::platform::detail

#endif  // VELMORA_SIMULATOR
