/*
 * Runs the client end of a connection as three coroutines on one strand: one reads responses, one
 * writes requests and cancels, one expires calls. A call enters through enqueue() under the mutex,
 * moves from queue_ to in_flight_ when write_side() sends it, and is normally answered by
 * complete(), deadlines() or end(). The coroutines sleep on timers used as signals, so whoever
 * changes the queue, the withdrawn ids or the free slots cancels the matching timer. After end()
 * the loops leave once they see ended_.
 */
#include "dispatcher.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "velmora/ipc/codec.hpp"

namespace velmora::ipc::detail {
namespace {

using namespace asio::experimental::awaitable_operators;

// Wakes callers still waiting for queue room once the dispatcher has ended.
constexpr std::size_t kReleaseAll = std::size_t{1} << 30;

CallError closed() {
    return {CallError::ConnectionClosed{}};
}

}  // namespace

std::uint64_t random_span_id() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator();
}

asio::awaitable<void> ClientCore::run() {
    // The && operator completes normally once all three have returned, so each loop must notice
    // ended_ and leave, or run() would not finish.
    auto all = read_side() && write_side() && deadlines();
    co_await std::move(all);
}

bool ClientCore::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

// Does not check the queue's capacity: a room_ permit is released for each call that leaves the
// queue, so the caller must have acquired one first.
bool ClientCore::enqueue(PendingCall call) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(call));
    wake_locked();
    return true;
}

// Only records the id, since in_flight_ belongs to the strand. For a call still queued no entry is
// found there; write_side() drops it later if its reply is closed.
void ClientCore::withdraw(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    withdrawn_.push_back(id);
    wake_locked();
}

void ClientCore::handles_gone() {
    std::lock_guard lock(mutex_);
    handles_gone_ = true;
    wake_locked();
}

void ClientCore::abandon() {
    // Posted because end() touches strand-owned state; the captured shared_ptr keeps the core
    // alive until it has run.
    asio::post(strand_, [self = shared_from_this()] { self->end(closed()); });
}

// Needs mutex_ held. wake_posted_ folds a burst of changes into one handler: ten enqueue() calls
// before it runs post once.
void ClientCore::wake_locked() {
    if (ended_ || wake_posted_) return;
    wake_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        {
            std::lock_guard lock(self->mutex_);
            // Cleared before the cancels, so a change made from here on posts a wake of its own.
            self->wake_posted_ = false;
        }
        self->wake_.cancel();
        // A newly queued call may expire before the armed deadline, so deadlines() has to rescan
        // the queue too.
        self->deadline_timer_.cancel();
    });
}

void ClientCore::end(CallError reason) {
    std::deque<PendingCall> queued;
    {
        std::lock_guard lock(mutex_);
        // The first reason wins; later calls, such as those from operations failing on the closed
        // socket, do nothing.
        if (ended_) return;
        ended_ = true;
        queued.swap(queue_);
    }
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_.cancel();
    deadline_timer_.cancel();
    room_.release(kReleaseAll);
    for (auto& [id, entry] : in_flight_) std::move(entry.reply).send(std::unexpected(reason));
    in_flight_.clear();
    deadline_index_.clear();
    for (auto& call : queued) std::move(call.reply).send(std::unexpected(closed()));
}

void ClientCore::complete(std::uint64_t id, Reply reply) {
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) return;
    auto sender = std::move(it->second.reply);
    deadline_index_.erase(it->second.deadline);
    in_flight_.erase(it);
    std::move(sender).send(std::move(reply));
    wake_.cancel();  // room for another request, or the end
}

asio::awaitable<void> ClientCore::read_side() {
    FrameReader reader(socket_);
    for (;;) {
        auto body = co_await reader.read();
        if (ended()) co_return;
        if (!body) {
            end({CallError::Transport{body.error()}});
            co_return;
        }
        if (!*body) {
            end(closed());
            co_return;
        }
        auto frame = decode_response_frame(**body);
        if (!frame) {
            end({CallError::Transport{
                TransportError{IoErrorKind::InvalidData,
                               "undecodable response frame: " + frame.error().display()}}});
            co_return;
        }
        // An answer for an id not in flight (never sent, expired, withdrawn) is ignored.
        if (frame->outcome) {
            complete(frame->request_id, std::move(*frame->outcome));
        } else {
            complete(frame->request_id,
                     std::unexpected(CallError{CallError::Report{frame->outcome.error()}}));
        }
    }
}

asio::awaitable<void> ClientCore::write_side() {
    for (;;) {
        std::vector<std::uint64_t> withdrawn;
        std::vector<PendingCall> taken;
        bool gone;
        {
            std::lock_guard lock(mutex_);
            if (ended_) co_return;
            withdrawn.swap(withdrawn_);
            // Calls taken in this pass already count against the limit: with a limit of 4 and 3 in
            // flight, one is taken.
            while (in_flight_.size() + taken.size() < options_.max_in_flight && !queue_.empty()) {
                taken.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            gone = handles_gone_;
        }
        if (!taken.empty()) room_.release(taken.size());

        const auto now = Clock::now();
        // Slots freed here are not refilled in this pass, as taken is already fixed; the Cancel
        // leaves bytes buffered, so the loop runs again after the flush.
        for (auto id : withdrawn) {
            auto it = in_flight_.find(id);
            if (it == in_flight_.end()) continue;
            RequestFrame cancel{RequestFrame::Cancel{it->second.trace, id}};
            deadline_index_.erase(it->second.deadline);
            in_flight_.erase(it);
            if (!append(encode_request_frame(cancel, now))) co_return;
        }
        for (auto& call : taken) {
            if (call.reply.is_closed()) continue;  // the caller gave up before it was sent
            if (call.context.deadline <= now) {
                std::move(call.reply).send(std::unexpected(CallError{CallError::DeadlinePassed{}}));
                continue;
            }
            RequestFrame frame{
                RequestFrame::Request{call.context, call.id, std::move(call.request)}};
            if (!append(encode_request_frame(frame, now))) co_return;
            const auto deadline = call.context.deadline;
            // Registered before the flush below, so a response cannot arrive for an id that is not
            // yet known. Multimap iterators stay valid while other entries come and go, so the
            // stored one erases exactly this entry.
            const auto where = deadline_index_.emplace(deadline, call.id);
            in_flight_.emplace(call.id,
                               InFlight{std::move(call.reply), call.context.trace_context, where});
            // deadlines() is asleep until a later time and must re-arm for this one.
            if (deadline < armed_deadline_) deadline_timer_.cancel();
        }

        if (writer_.buffered() != 0) {
            auto flushed = co_await writer_.flush();
            if (!flushed) {
                end({CallError::Transport{flushed.error()}});
                co_return;
            }
            // A wake during the flush found no waiter on wake_ and left no trace, so the shared
            // state is read again before sleeping.
            continue;
        }
        bool more;
        {
            std::lock_guard lock(mutex_);
            more = !withdrawn_.empty() ||
                   (!queue_.empty() && in_flight_.size() < options_.max_in_flight);
        }
        if (more) continue;
        if (gone && in_flight_.empty()) {
            end(closed());
            co_return;
        }
        std::error_code ec;
        // Does not expire by itself; a cancel ends the wait. Wakes from other threads are posted
        // to the strand, so none can run between the check above and the start of the wait.
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

bool ClientCore::append(const std::vector<std::uint8_t>& body) {
    if (auto queued = writer_.append(body); !queued) {
        end({CallError::Transport{queued.error()}});
        return false;
    }
    return true;
}

asio::awaitable<void> ClientCore::deadlines() {
    for (;;) {
        if (ended()) co_return;
        const auto now = Clock::now();
        bool freed = false;
        while (!deadline_index_.empty() && deadline_index_.begin()->first <= now) {
            const auto id = deadline_index_.begin()->second;
            auto it = in_flight_.find(id);
            // Used unchecked because in_flight_ and deadline_index_ gain and lose their entries
            // together.
            auto sender = std::move(it->second.reply);
            in_flight_.erase(it);
            deadline_index_.erase(deadline_index_.begin());
            std::move(sender).send(std::unexpected(CallError{CallError::DeadlinePassed{}}));
            freed = true;
        }
        std::vector<PendingCall> expired;
        auto earliest = Clock::time_point::max();
        {
            std::lock_guard lock(mutex_);
            for (auto it = queue_.begin(); it != queue_.end();) {
                if (it->context.deadline <= now) {
                    expired.push_back(std::move(*it));
                    it = queue_.erase(it);
                } else {
                    earliest = std::min(earliest, it->context.deadline);
                    ++it;
                }
            }
        }
        if (!expired.empty()) room_.release(expired.size());
        for (auto& call : expired)
            std::move(call.reply).send(std::unexpected(CallError{CallError::DeadlinePassed{}}));
        if (freed) wake_.cancel();
        if (!deadline_index_.empty()) earliest = std::min(earliest, deadline_index_.begin()->first);
        armed_deadline_ = earliest;
        deadline_timer_.expires_at(earliest);
        std::error_code ec;
        co_await deadline_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace velmora::ipc::detail
