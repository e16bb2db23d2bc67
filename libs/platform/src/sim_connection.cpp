/*
 * Shares one simulator connection among many threads: callers send JSON lines themselves, and a
 * reader thread hands each answer to the callback waiting under its id. Every connection gets a
 * new generation number, which ties requests, events and losses to the socket they belong to. A
 * request is entered in the pending map before it is sent, and whoever takes it out, be it the
 * reader, the expiry or the failed sender, runs its callback with no lock held. When the socket
 * ends, the reader marks the connection lost, fails its pending requests and then reports the
 * loss; the next connect joins that reader before it closes the old socket.
 */
#if VELMORA_SIMULATOR

#include "sim_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "velmora/base/log.hpp"
#include "velmora/base/thread.hpp"

namespace velmora::platform::detail {

namespace {

constexpr std::string_view kLog = "velmora::platform::sim";
// Bounds the unfinished rest that stays in the reader's buffer after the whole lines are handled.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

std::string errno_text(int err) {
    return std::strerror(err);
}

}  // namespace

std::expected<int, SimFailure> connect_to_simulator(const std::string& path,
                                                    std::chrono::milliseconds timeout) {
    auto fail = [&](std::string text) {
        return std::unexpected(SimFailure{SimFailure::Kind::Connection, std::move(text)});
    };
    // A zero byte inside the path would end it early in sun_path and so name a different socket.
    if (path.empty() || path.find('\0') != std::string::npos)
        return fail("invalid simulator socket path");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, which leaves room for the closing zero that the cleared addr
    // already holds. With the 108 bytes Linux has, 107 is the longest path.
    if (path.size() >= sizeof addr.sun_path)
        return fail("the simulator socket path is too long: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("cannot create a socket: " + errno_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail("cannot reach the simulator at " + path + ": " + errno_text(err));
    }
    // Only a simulator of our own user may play our devices.
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel reports the peer's user, so the other side cannot claim another one. A query that
    // fails is refused in the same way as a foreign user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
        ::close(fd);
        return fail("the simulator socket at " + path + " belongs to another user");
    }
    // A simulator that stops reading must not block our senders for good.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // 1500 ms becomes 1 s and 500000 us. A timeout of 0 would mean no limit to the socket.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

SimReply reply_of(nlohmann::json& answer) {
    // The value is moved out of the answer, so the caller must not read "ok" from it afterwards.
    // When both are present, "ok" wins over "error".
    if (auto ok = answer.find("ok"); ok != answer.end()) return std::move(*ok);
    auto error = answer.find("error");
    std::string text = error != answer.end() && error->is_string()
                           ? error->get<std::string>()
                           : "malformed answer from the simulator";
    return std::unexpected(SimFailure{SimFailure::Kind::Remote, std::move(text)});
}

bool send_all(int fd, std::string_view text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // One send may take only part of the text: if 6 of 10 bytes go out, the next round starts
        // at byte 6. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A send that returns 0 sets no errno, and the callers build their failure text from
            // it.
            if (n == 0) errno = EPIPE;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

SimConnection::SimConnection(std::string socket_path, std::chrono::milliseconds timeout,
                             Handlers handlers)
    : path_(std::move(socket_path)), timeout_(timeout), handlers_(std::move(handlers)) {}

SimConnection::~SimConnection() {
    {
        std::lock_guard lock(io_mutex_);
        stopping_ = true;
        // Wakes the reader out of its endless poll. The lock must be free again before the join
        // below, since the reader takes it to mark the connection lost.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    std::lock_guard lock(connect_mutex_);
    // Joined before the descriptors are closed, as the reader still polls both of them. The object
    // must therefore not be destroyed on the reader thread, which cannot join itself.
    if (reader_.joinable()) reader_.join();
    std::lock_guard io(io_mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (timer_fd_ >= 0) ::close(timer_fd_);
}

bool SimConnection::is_connected(std::uint64_t generation) const {
    std::lock_guard lock(io_mutex_);
    return connected_ && generation_ == generation;
}

bool SimConnection::hung_up(std::uint64_t generation) const {
    std::lock_guard lock(io_mutex_);
    if (!connected_ || generation_ != generation) return true;
    // The lock held here keeps the descriptor from being closed or replaced during the poll.
    // POLLRDHUP also reports a peer that closed while unread data is still queued.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::expected<std::uint64_t, SimFailure> SimConnection::ensure_connected() {
    auto fail = [&](std::string text) {
        return std::unexpected(SimFailure{SimFailure::Kind::Connection, std::move(text)});
    };
    // Held through the whole connect, so threads arriving together make one connection: the later
    // ones wait here and then find it ready.
    std::lock_guard connecting(connect_mutex_);
    {
        std::lock_guard lock(io_mutex_);
        if (connected_) return generation_;
        if (stopping_) return fail("the simulator connection is shut down");
    }
    // The previous reader (if any) has marked its connection lost and is ending.
    if (reader_.joinable()) {
        // A callback or on_lost handler that asks for a new connection runs on the old reader
        // itself, and joining it would deadlock.
        if (reader_.get_id() == std::this_thread::get_id())
            return fail("the simulator connection was lost");
        reader_.join();
    }
    {
        std::lock_guard lock(io_mutex_);
        // Closed only now that the reader has ended; sooner, the system could give the same number
        // to another file while the reader still used it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    {
        std::lock_guard lock(pending_mutex_);
        // Made before the first reader starts, because reader_loop uses the descriptor without
        // taking a lock.
        if (timer_fd_ < 0) {
            timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            if (timer_fd_ < 0) return fail("cannot create a timer: " + errno_text(errno));
        }
    }
    auto connected = connect_to_simulator(path_, timeout_);
    if (!connected) return std::unexpected(connected.error());
    const int fd = *connected;

    std::uint64_t generation;
    {
        std::lock_guard lock(io_mutex_);
        fd_ = fd;
        // Generations start at 1, which leaves 0 to mean that there was no connection. All three
        // fields are set before the reader starts, as it may find the socket closed at once and
        // must then be able to mark this generation lost.
        generation = ++generation_;
        connected_ = true;
    }
    auto thread = base::spawn_thread("velmora-sim-client",
                                     [this, fd, generation] { reader_loop(fd, generation); });
    if (!thread) {
        std::lock_guard lock(io_mutex_);
        // No reader exists to do this, so the connection is taken back by hand.
        connected_ = false;
        ::close(fd_);
        fd_ = -1;
        return fail("cannot start the simulator reader thread: " + thread.error());
    }
    reader_ = std::move(*thread);
    VLOG_DEBUG(kLog, "connected to the simulator", log::field("socket", path_));
    return generation;
}

void SimConnection::request(const std::string& method, nlohmann::json params, Callback done,
                            std::optional<std::uint64_t> generation) {
    auto failed = [&](std::uint64_t gen, SimFailure f) {
        done(gen, std::unexpected(std::move(f)));
    };
    std::uint64_t gen;
    if (generation) {
        // A given generation is never replaced by a new connection: if 3 is asked for and 4 is
        // current, the request fails below.
        gen = *generation;
    } else {
        auto connected = ensure_connected();
        // Nothing is pending yet, so the callback runs right here, on the caller's thread.
        if (!connected) return failed(0, connected.error());
        gen = *connected;
    }

    std::uint64_t id;
    {
        std::lock_guard lock(pending_mutex_);
        id = next_id_++;
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        // Entered before the line is sent: the answer can reach the reader before send_all
        // returns, and without an entry it would be ignored.
        pending_.emplace(id, Pending{deadline, gen, std::move(done)});
        // Deadlines only grow, so an armed timer is already early enough.
        if (!armed_) arm_timer(deadline);
    }
    nlohmann::json line = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    // Bytes that are not valid UTF-8 are replaced instead of making dump throw. Newlines within
    // strings are escaped, so the one added here is the only one.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    std::optional<SimFailure> send_failure;
    {
        // Held for the whole send, so that lines of two threads cannot mix and the socket stays
        // the one that was checked.
        std::lock_guard lock(io_mutex_);
        if (!connected_ || generation_ != gen) {
            send_failure =
                SimFailure{SimFailure::Kind::Connection, "the simulator connection was lost"};
        } else if (!send_all(fd_, text)) {
            // A half-sent line would corrupt the stream: give the connection up.
            send_failure = SimFailure{SimFailure::Kind::Connection,
                                      "cannot send to the simulator: " + errno_text(errno)};
            ::shutdown(fd_, SHUT_RDWR);
        }
    }
    if (send_failure) {
        Callback callback;
        {
            std::lock_guard lock(pending_mutex_);
            auto it = pending_.find(id);
            if (it == pending_.end()) return;  // already failed by the reader
            callback = std::move(it->second.done);
            pending_.erase(it);
        }
        // Runs with no lock held, so the callback may send another request.
        callback(gen, std::unexpected(std::move(*send_failure)));
    }
}

SimReply SimConnection::call(const std::string& method, nlohmann::json params) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<SimReply> reply;
    };
    // Shared with the callback, which may still run after this caller has given up waiting.
    auto slot = std::make_shared<Slot>();
    // On the reader thread this would wait for an answer that only the waiting thread itself could
    // read, so callbacks and handlers must use request instead.
    request(method, std::move(params), [slot](std::uint64_t, SimReply reply) {
        std::lock_guard lock(slot->mutex);
        slot->reply = std::move(reply);
        slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    // The reader expires the request at its deadline; the extra margin only guards
    // against a reader that is gone.
    if (!slot->cv.wait_for(lock, timeout_ + std::chrono::seconds(2),
                           [&] { return slot->reply.has_value(); }))
        return std::unexpected(
            SimFailure{SimFailure::Kind::Timeout, "the simulator did not answer " + method});
    return std::move(*slot->reply);
}

void SimConnection::arm_timer(std::chrono::steady_clock::time_point deadline) {
    if (timer_fd_ < 0) return;
    const auto since = deadline.time_since_epoch();
    // The timer takes absolute seconds and the nanoseconds left over: 12.345 s becomes 12 and
    // 345000000. This works because steady_clock counts on CLOCK_MONOTONIC here, the clock the
    // timer was made with.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(std::max<long>(secs.count(), 0));
    due.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    // Zero would disarm it: the earliest moment there is.
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
    // Noted only on success, so after a failure the next request tries to arm the timer again.
    if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &due, nullptr) == 0) armed_ = deadline;
}

// With `all` set, every request of this generation fails whatever its deadline. Otherwise those
// past their deadline fail whatever their generation, and the parameter is not used.
void SimConnection::expire_pending(std::uint64_t generation, bool all) {
    const auto now = std::chrono::steady_clock::now();
    struct Expired {
        std::uint64_t generation;
        Callback callback;
        SimFailure failure;
    };
    std::vector<Expired> expired;
    {
        std::lock_guard lock(pending_mutex_);
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto it = pending_.begin(); it != pending_.end();) {
            auto& p = it->second;
            if (all ? p.generation == generation : p.deadline <= now) {
                // Only collected here and called after the lock is released, since a callback may
                // call request, which takes the same lock.
                expired.push_back({p.generation, std::move(p.done),
                                   all ? SimFailure{SimFailure::Kind::Connection,
                                                    "the simulator connection was lost"}
                                       : SimFailure{SimFailure::Kind::Timeout,
                                                    "the simulator did not answer in time"}});
                it = pending_.erase(it);
            } else {
                if (!next || p.deadline < *next) next = p.deadline;
                ++it;
            }
        }
        if (!all) {
            // The timer has fired: it rests until the next request unless one still waits.
            armed_.reset();
            // With a 5 s timeout and requests sent at 0 s and 3 s, the timer fires at 5 s. Even if
            // the first was answered long ago, it is then set to 8 s for the second.
            if (next) arm_timer(*next);
        }
    }
    for (auto& e : expired) e.callback(e.generation, std::unexpected(std::move(e.failure)));
}

void SimConnection::reader_loop(int fd, std::uint64_t generation) {
    std::string buffer;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {timer_fd_, POLLIN, 0}};
        const int ready = ::poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (p[1].revents & POLLIN) {
            // The read clears the timer; left unread it would stay ready and the poll would return
            // at once, over and over.
            std::uint64_t fired = 0;
            (void)!::read(timer_fd_, &fired, sizeof fired);
            expire_pending(generation, false);
        }
        // Only the timer fired. A hangup or error does pass this line, and the recv below then
        // ends the loop.
        if (p[0].revents == 0) continue;
        const auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        // Lines are handled in place and removed together afterwards: "a\nb\nc" gives two lines,
        // start ends at 4 and "c" stays for the next chunk.
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
            handle_line(std::string_view(buffer).substr(start, nl - start), generation);
        buffer.erase(0, start);
        if (buffer.size() > kMaxLine) {
            VLOG_WARN(kLog, "simulator line too long; dropping the connection");
            break;
        }
    }
    {
        std::lock_guard lock(io_mutex_);
        if (generation_ == generation) {
            // Shut down but not closed: the descriptor stays reserved until the next connect or
            // the destructor has joined this thread.
            connected_ = false;
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    VLOG_DEBUG(kLog, "simulator connection lost", log::field("socket", path_));
    // Must follow the marking above. A request entered before this point is failed here, and one
    // entered later finds connected_ false and fails itself, so none is left behind.
    expire_pending(generation, true);
    if (handlers_.on_lost) handlers_.on_lost(generation);
}

void SimConnection::handle_line(std::string_view line, std::uint64_t generation) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        VLOG_DEBUG(kLog, "ignored a line that is not a JSON object from the simulator");
        return;
    }
    const auto id = message.find("id");
    // A null id counts as no id, so such a line is treated as an event.
    if (id != message.end() && !id->is_null()) {
        if (!id->is_number_unsigned()) return;
        Callback callback;
        {
            std::lock_guard lock(pending_mutex_);
            auto it = pending_.find(id->get<std::uint64_t>());
            if (it == pending_.end()) return;  // expired, or not ours
            callback = std::move(it->second.done);
            pending_.erase(it);
        }
        // The lock is released by now, so the callback may send the next request from here.
        callback(generation, reply_of(message));
        return;
    }
    const auto event = message.find("event");
    if (event == message.end() || !event->is_string() || !handlers_.on_event) return;
    // Stands in for params that are missing or not an object, so handlers can look up names
    // without checking the type first.
    static const nlohmann::json empty = nlohmann::json::object();
    const auto params = message.find("params");
    handlers_.on_event(generation, event->get<std::string>(),
                       params != message.end() && params->is_object() ? *params : empty);
}

}  // namespace velmora::platform::detail

#endif  // VELMORA_SIMULATOR
