#include "velmora/agent/connection.hpp"

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "velmora/agent/dispatcher.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/semaphore.hpp"
#include "velmora/base/span_executor.hpp"
#include "velmora/ipc/codec.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view kTarget = "velmora_agent::rpc";
// Frees every request task still waiting for room once the connection has ended.
constexpr std::size_t kReleaseAll = std::size_t{1} << 30;

using ipc::Clock;
using Deadlines = std::multimap<Clock::time_point, std::uint64_t>;

// The deadline on the wall clock, saturating far in the future.
std::chrono::system_clock::time_point wall_clock(Clock::time_point deadline) {
    using std::chrono::system_clock;
    const auto steady_now = Clock::now();
    const auto wall_now = system_clock::now();
    if (deadline <= steady_now)
        return wall_now - std::chrono::duration_cast<system_clock::duration>(steady_now - deadline);
    const auto left = std::chrono::duration_cast<system_clock::duration>(deadline - steady_now);
    if (left >= system_clock::time_point::max() - wall_now) return system_clock::time_point::max();
    return wall_now + left;
}

log::Span request_span(const ipc::RequestContext& context) {
    return VLOG_SPAN(log::Level::Info, kTarget, "RPC",
                     log::field("rpc.trace_id", context.trace_context.trace_id_hex()),
                     log::time_field("rpc.deadline", wall_clock(context.deadline)),
                     log::field("otel.kind", "server"), log::field("otel.name", ""));
}

// Stops one request task; pressed on the connection's strand, where the task runs.
struct RequestControl {
    asio::cancellation_signal signal;
    bool stopped = false;
    void stop() {
        stopped = true;
        signal.emit(asio::cancellation_type::terminal);
    }
};

// The request's part of the connection's in-flight table.
struct InFlight {
    std::shared_ptr<RequestControl> control;
    Deadlines::iterator deadline;
    log::Span span;
};

struct Answer {
    std::uint64_t id = 0;
    std::vector<std::uint8_t> body;
    Reclaim reclaim;
};

// Everything of a connection runs on its socket's strand, request tasks included: methods
// wait for devices, locks and events and never compute for long, so they interleave at their
// waits, and an answer can be written by the task that made it, without waking another worker
// thread (each such hand-over costs more than the rest of a round trip).
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(ipc::Socket socket, ServiceState state, ConnectionOptions options)
        : socket_(std::move(socket)),
          strand_(socket_.get_executor()),
          state_(std::move(state)),
          options_(options),
          writer_(socket_),
          room_wake_(strand_, Clock::time_point::max()),
          deadline_timer_(strand_, Clock::time_point::max()),
          answer_room_(options.response_queue) {}

    asio::awaitable<void> run();

    base::Semaphore& answer_room() { return answer_room_; }
    bool ended() const { return ended_; }

    // From the connection's request tasks, on its strand: the answer joins the queue, and the
    // task that made it then writes what the socket takes.
    void queue(Answer answer) {
        if (ended_) return;  // dropped; a taken event goes back
        answers_.push_back(std::move(answer));
    }
    void write_queued() { pump(); }
    // A request task that was dropped before it finished. Posted: it may be destroyed by a
    // runtime going down, off the strand.
    void forgotten(std::uint64_t id) {
        asio::post(strand_, [self = shared_from_this(), id] {
            auto it = self->table_.find(id);
            if (it == self->table_.end()) return;
            {
                const log::SpanGuard entered(it->second.span);
                VLOG_INFO(kTarget, "ResponseCancelled");
            }
            self->forget(it);
            self->pump();
        });
    }

  private:
    using Table = std::unordered_map<std::uint64_t, InFlight>;

    asio::awaitable<void> read_side();
    void accept(ipc::RequestFrame::Request request);
    void cancel(const ipc::RequestFrame::Cancel& cancel);
    void pump();
    bool write_answers();
    void write_when_ready();
    void arm_deadline(Clock::time_point deadline);
    void expire_deadlines();
    void trace_pass(bool overall_ready) const;

    void forget(Table::iterator it) {
        deadlines_.erase(it->second.deadline);
        table_.erase(it);
        room_wake_.cancel();
    }
    void fail(std::string step, std::string detail) {
        if (failure_ || ended_) return;
        const log::SpanGuard outside{log::Span{}};
        VLOG_WARN(kTarget, fmt::format("Requests stream errored out: {}", step),
                  log::field("error", detail));
        failure_ = true;
        end();
    }
    void end() {
        ended_ = true;
        std::error_code ignored;
        socket_.close(ignored);
        room_wake_.cancel();
        deadline_timer_.cancel();
        answers_.clear();
        answer_room_.release(kReleaseAll);
        if (done_) done_->cancel();
    }

    ipc::Socket socket_;
    asio::any_io_executor strand_;
    ServiceState state_;
    ConnectionOptions options_;
    ipc::FrameWriter writer_;
    asio::steady_timer room_wake_;       // the reader at the cap: a request left the table
    asio::steady_timer deadline_timer_;  // due at the earliest deadline, or later (see arm)
    Clock::time_point timer_due_ = Clock::time_point::max();
    base::Semaphore answer_room_;
    asio::steady_timer* done_ = nullptr;  // run() waits on it for the end

    Table table_;
    Deadlines deadlines_;
    std::deque<Answer> answers_;
    std::vector<Reclaim> unflushed_;  // events whose answers are written but not yet sent
    bool reading_over_ = false;
    bool reading_paused_ = false;
    bool writing_ = false;  // waiting for the socket to take more
    bool ended_ = false;
    bool failure_ = false;
};

// Reports a request task that ends without finishing (the runtime went down under it, or
// its method threw): the connection forgets the request and the client gets no answer.
class ForgetGuard {
  public:
    ForgetGuard(std::weak_ptr<Connection> connection, std::uint64_t id)
        : connection_(std::move(connection)), id_(id) {}
    ~ForgetGuard() {
        if (!armed_) return;
        if (auto connection = connection_.lock()) connection->forgotten(id_);
    }
    ForgetGuard(const ForgetGuard&) = delete;
    ForgetGuard& operator=(const ForgetGuard&) = delete;
    void disarm() { armed_ = false; }

  private:
    std::weak_ptr<Connection> connection_;
    std::uint64_t id_;
    bool armed_ = true;
};

asio::awaitable<void> execute_request(std::weak_ptr<Connection> connection, ServiceState state,
                                      ipc::RequestFrame::Request request, log::Span span,
                                      std::shared_ptr<RequestControl> control) {
    ForgetGuard guard(connection, request.id);
    span.record(log::field("otel.name",
                           fmt::format("Agent.{}", ipc::method_name(request.request.index()))));
    if (control->stopped) {
        guard.disarm();
        co_return;
    }
    std::optional<Dispatched> done;
    try {
        done.emplace(co_await dispatch_request(std::move(state), request.context,
                                               std::move(request.request)));
    } catch (...) {
        // Cancelled by the client or the deadline: the connection has forgotten it already.
        if (!control->stopped) throw;
    }
    if (control->stopped) {
        guard.disarm();
        co_return;
    }
    VLOG_INFO(kTarget, "CompleteRequest");
    ipc::ResponseFrame frame{request.id, std::move(done->response)};
    Answer answer{request.id, ipc::encode_response_frame(frame), std::move(done->reclaim)};
    auto c = connection.lock();
    if (c && !c->ended()) {
        // The usual case takes room at once; far deadlines wait in slices, so no duration
        // overflows.
        bool room = c->answer_room().try_acquire();
        while (!room) room = co_await c->answer_room().acquire_for(std::chrono::hours(1));
        c->queue(std::move(answer));
    }
    VLOG_INFO(kTarget, "BufferResponse");
    guard.disarm();
    if (c) c->write_queued();
}

void Connection::accept(ipc::RequestFrame::Request request) {
    auto span = request_span(request.context);
    const log::SpanGuard entered(span);
    VLOG_TRACE(kTarget, "OpenTelemetry subscriber not installed; making unsampled child context.");
    VLOG_INFO(kTarget, "ReceiveRequest");
    if (table_.contains(request.id)) {
        VLOG_TRACE(kTarget, "DuplicateRequest");
        return;
    }
    auto control = std::make_shared<RequestControl>();
    const auto deadline = request.context.deadline;
    const auto queued = deadlines_.emplace(deadline, request.id);
    table_.emplace(request.id, InFlight{control, queued, span});
    arm_deadline(deadline);
    VLOG_INFO(kTarget, "BeginRequest");
    // On the connection's strand; the span executor keeps the method's own log lines in the
    // request's span.
    const asio::any_io_executor executor =
        span ? asio::any_io_executor(log::SpanExecutor<asio::any_io_executor>(strand_, span))
             : strand_;
    auto task =
        execute_request(weak_from_this(), state_, std::move(request), std::move(span), control);
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(control->signal.slot(), asio::detached));
}

void Connection::cancel(const ipc::RequestFrame::Cancel& cancel) {
    auto it = table_.find(cancel.request_id);
    if (it == table_.end()) {
        VLOG_TRACE(kTarget, "Received cancellation, but response handler is already complete.",
                   log::field("rpc.trace_id", cancel.trace_context.trace_id_hex()));
        return;
    }
    {
        const log::SpanGuard entered(it->second.span);
        VLOG_INFO(kTarget, "ReceiveCancel");
    }
    auto control = it->second.control;
    forget(it);
    control->stop();
    pump();
}

// The timer stays where it is when a later deadline comes in, and is moved only for an
// earlier one: a client's deadlines mostly grow, so requests rarely touch it.
void Connection::arm_deadline(Clock::time_point deadline) {
    if (deadline >= timer_due_) return;
    timer_due_ = deadline;
    deadline_timer_.expires_at(deadline);
    deadline_timer_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this(), deadline](std::error_code ec) {
            if (self->ended_ || ec == asio::error::operation_aborted) return;
            if (self->timer_due_ != deadline) return;  // moved meanwhile
            self->timer_due_ = Clock::time_point::max();
            self->expire_deadlines();
        }));
}

void Connection::expire_deadlines() {
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        auto it = table_.find(deadlines_.begin()->second);
        {
            const log::SpanGuard entered(it->second.span);
            VLOG_ERROR(kTarget, "DeadlineExceeded");
        }
        auto control = it->second.control;
        forget(it);
        control->stop();
    }
    if (!deadlines_.empty()) arm_deadline(deadlines_.begin()->first);
    pump();
}

void Connection::trace_pass(bool overall_ready) const {
    VLOG_TRACE(kTarget,
               fmt::format("Cancellations: {}, Expired requests: {}, Inbound: {}, Overall: {}",
                           "Pending", deadlines_.empty() ? "Empty" : "Pending",
                           reading_over_     ? "Closed"
                           : reading_paused_ ? "Paused"
                                             : "Pending",
                           overall_ready ? "Ready" : "Pending"));
}

// Moves queued answers into the writer and writes what the socket takes at once. False once
// the connection has failed.
bool Connection::write_answers() {
    while (!answers_.empty() && !writer_.full()) {
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        answer_room_.release();
        auto it = table_.find(answer.id);
        if (it == table_.end()) continue;  // cancelled or expired meanwhile
        const log::SpanGuard entered(it->second.span);
        if (it->second.deadline->first <= Clock::now()) {
            VLOG_ERROR(kTarget, "DeadlineExceeded");
            forget(it);
            continue;
        }
        VLOG_INFO(kTarget, "SendResponse");
        forget(it);
        if (auto queued = writer_.append(answer.body); !queued) {
            fail("could not write to the transport", queued.error().message);
            return false;
        }
        if (answer.reclaim) unflushed_.push_back(std::move(answer.reclaim));
    }
    if (writer_.buffered() == 0) return true;
    auto flushed = writer_.flush_now();
    if (!flushed) {
        fail("could not flush the transport", flushed.error().message);
        return false;
    }
    if (*flushed) {
        for (auto& reclaim : unflushed_) reclaim.disarm();
        unflushed_.clear();
    }
    return true;
}

// The write side: runs whenever an answer, a cancellation, a deadline or the end of reading
// may let it move, always on the strand.
void Connection::pump() {
    if (ended_ || writing_) return;
    const log::SpanGuard outside{log::Span{}};  // the connection's lines, not a request's
    while (!answers_.empty() || writer_.buffered() != 0) {
        if (!write_answers()) return;
        if (writer_.buffered() != 0) {
            write_when_ready();
            trace_pass(false);
            return;
        }
    }
    if (reading_over_ && table_.empty()) {
        trace_pass(true);
        std::error_code ec;
        socket_.shutdown(ipc::Socket::shutdown_send, ec);
        if (ec && ec != asio::error::not_connected) {
            fail("could not close the write end of the transport", ec.message());
            return;
        }
        end();
        return;
    }
    trace_pass(false);
}

void Connection::write_when_ready() {
    writing_ = true;
    socket_.async_wait(
        ipc::Socket::wait_write,
        asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
            self->writing_ = false;
            if (self->ended_) return;
            if (ec) {
                self->fail("could not ready the transport for writes", ec.message());
                return;
            }
            self->pump();
        }));
}

asio::awaitable<void> Connection::read_side() {
    auto self = shared_from_this();
    ipc::FrameReader reader(socket_);
    for (;;) {
        // At the cap nothing more is read: a client that pipelines without reading answers
        // cannot grow the agent.
        while (!ended_ && table_.size() >= options_.max_in_flight) {
            reading_paused_ = true;
            std::error_code ec;
            room_wake_.expires_at(Clock::time_point::max());
            co_await room_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        reading_paused_ = false;
        if (ended_) co_return;
        auto body = co_await reader.read();
        if (ended_) co_return;
        if (!body) {
            fail("could not read from the transport", body.error().message);
            co_return;
        }
        if (!*body) {
            reading_over_ = true;
            pump();
            co_return;
        }
        auto frame = ipc::decode_request_frame(**body);
        if (!frame) {
            fail("could not read from the transport", frame.error().display());
            co_return;
        }
        if (auto* request = std::get_if<ipc::RequestFrame::Request>(&frame->value)) {
            accept(std::move(*request));
        } else {
            cancel(std::get<ipc::RequestFrame::Cancel>(frame->value));
        }
    }
}

asio::awaitable<void> Connection::run() {
    auto self = shared_from_this();
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) {
        fail("could not ready the transport for writes", ec.message());
        co_return;
    }
    asio::steady_timer done(strand_, Clock::time_point::max());
    done_ = &done;
    asio::co_spawn(strand_, read_side(), asio::detached);
    while (!ended_) co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    done_ = nullptr;
}

}  // namespace

asio::awaitable<void> serve_connection(ipc::Socket socket, ServiceState state,
                                       ConnectionOptions options) {
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(state), options);
    co_await connection->run();
}

}  // namespace velmora::agent
