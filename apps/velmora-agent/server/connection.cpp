#include "velmora/agent/connection.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <string>
#include <unordered_map>

#include "executors.hpp"
#include "run_until.hpp"
#include "velmora/agent/dispatcher.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/semaphore.hpp"
#include "velmora/ipc/codec.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view kTarget = "velmora_agent::rpc";
// Frees every request task still waiting for room once the connection has ended.
constexpr std::size_t kReleaseAll = std::size_t{1} << 30;

using ipc::Clock;

std::string span_name(std::size_t method) {
    return fmt::format("Agent.{}", ipc::method_name(method));
}

// The request's part of the connection's in-flight table.
struct InFlight {
    std::shared_ptr<detail::RunControl> control;
    asio::any_io_executor executor;  // the request task's strand
    Clock::time_point deadline;
    ipc::TraceContext trace;  // its id is only rendered when a log line needs it
    std::size_t method = 0;
};

struct Answer {
    std::uint64_t id = 0;
    std::vector<std::uint8_t> body;
    Reclaim reclaim;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(ipc::Socket socket, ServiceState state, ConnectionOptions options)
        : socket_(std::move(socket)),
          strand_(socket_.get_executor()),
          state_(std::move(state)),
          options_(options),
          writer_(socket_),
          wake_(strand_, Clock::time_point::max()),
          room_wake_(strand_, Clock::time_point::max()),
          answer_room_(options.response_queue) {}

    asio::awaitable<void> run();

    base::Semaphore& answer_room() { return answer_room_; }

    // From request tasks, on any strand.
    void deliver(Answer answer) {
        asio::post(strand_, [self = shared_from_this(), answer = std::move(answer)]() mutable {
            if (self->ended_) return;  // dropped; a taken event goes back
            self->answers_.push_back(std::move(answer));
            self->wake_.cancel();
        });
    }
    // The request task gave up at its deadline, or was dropped before it finished.
    void expired(std::uint64_t id) { abandon(id, log::Level::Error, "DeadlineExceeded"); }
    void forgotten(std::uint64_t id) { abandon(id, log::Level::Info, "ResponseCancelled"); }

  private:
    asio::awaitable<void> read_side();
    void accept(ipc::RequestFrame::Request request);
    void cancel(const ipc::RequestFrame::Cancel& cancel);

    void abandon(std::uint64_t id, log::Level level, std::string_view event) {
        asio::post(strand_, [self = shared_from_this(), id, level, event] {
            auto it = self->table_.find(id);
            if (it == self->table_.end()) return;
            VLOG_EVENT(level, kTarget, event,
                       log::field("rpc.trace_id", it->second.trace.trace_id_hex()),
                       log::field("otel.name", span_name(it->second.method)));
            self->forget(it);
        });
    }
    void forget(std::unordered_map<std::uint64_t, InFlight>::iterator it) {
        table_.erase(it);
        room_wake_.cancel();
        wake_.cancel();
    }
    void fail(std::string step, std::string detail) {
        if (failure_) return;
        failure_ = std::move(step);
        failure_detail_ = std::move(detail);
        wake_.cancel();
    }
    void end() {
        ended_ = true;
        std::error_code ignored;
        socket_.close(ignored);
        room_wake_.cancel();
        answers_.clear();
        answer_room_.release(kReleaseAll);
    }
    asio::awaitable<bool> flush();

    ipc::Socket socket_;
    asio::any_io_executor strand_;
    ServiceState state_;
    ConnectionOptions options_;
    ipc::FrameWriter writer_;
    asio::steady_timer wake_;       // the writer: answers, failures, the end of reading
    asio::steady_timer room_wake_;  // the reader at the cap: a request left the table
    base::Semaphore answer_room_;

    std::unordered_map<std::uint64_t, InFlight> table_;
    std::deque<Answer> answers_;
    std::vector<Reclaim> unflushed_;  // events whose answers are written but not yet sent
    bool reading_over_ = false;
    bool ended_ = false;
    std::optional<std::string> failure_;
    std::string failure_detail_;
};

// Reports a request task that ends without finishing (the runtime went down under it): the
// connection forgets the request and the client gets no answer.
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
                                      ipc::RequestFrame::Request request,
                                      std::shared_ptr<detail::RunControl> control) {
    ForgetGuard guard(connection, request.id);
    const auto method = request.request.index();
    const auto trace = request.context.trace_context;
    if (control->stopped()) {
        guard.disarm();
        co_return;
    }
    const auto deadline = request.context.deadline;
    auto work = dispatch_request(std::move(state), request.context, std::move(request.request));
    auto outcome = co_await detail::run_until(std::move(work), deadline, control);
    const auto end = outcome.first;
    auto& done = outcome.second;
    if (end == detail::RunEnd::Stopped) {
        guard.disarm();
        co_return;
    }
    if (end == detail::RunEnd::DeadlinePassed || !done) {
        if (auto c = connection.lock()) c->expired(request.id);
        guard.disarm();
        co_return;
    }
    VLOG_INFO(kTarget, "CompleteRequest", log::field("rpc.trace_id", trace.trace_id_hex()),
              log::field("otel.name", span_name(method)));
    ipc::ResponseFrame frame{request.id, std::move(done->response)};
    Answer answer{request.id, ipc::encode_response_frame(frame), std::move(done->reclaim)};
    if (auto c = connection.lock()) {
        // Far deadlines wait in slices, so no duration overflows.
        // The usual case takes room at once, without a trip through the runtime.
        bool room = c->answer_room().try_acquire();
        while (!room) room = co_await c->answer_room().acquire_for(std::chrono::hours(1));
        c->deliver(std::move(answer));
    }
    VLOG_INFO(kTarget, "BufferResponse", log::field("rpc.trace_id", trace.trace_id_hex()),
              log::field("otel.name", span_name(method)));
    guard.disarm();
}

void Connection::accept(ipc::RequestFrame::Request request) {
    const auto& trace = request.context.trace_context;
    const auto method = request.request.index();
    VLOG_INFO(kTarget, "ReceiveRequest", log::field("rpc.trace_id", trace.trace_id_hex()),
              log::field("otel.kind", "server"), log::field("otel.name", span_name(method)));
    if (table_.contains(request.id)) {
        VLOG_TRACE(kTarget, "DuplicateRequest", log::field("rpc.trace_id", trace.trace_id_hex()),
                   log::field("otel.name", span_name(method)));
        return;
    }
    // Requests interleave at their waits on the connection's own strand: methods wait for
    // devices, locks and events, never compute for long, and every hop to another strand
    // would cost a thread hand-over on the way in and on the way out.
    auto executor = strand_;
    auto control = std::make_shared<detail::RunControl>(executor);
    table_.emplace(request.id,
                   InFlight{control, executor, request.context.deadline, trace, method});
    VLOG_INFO(kTarget, "BeginRequest", log::field("rpc.trace_id", trace.trace_id_hex()),
              log::field("otel.name", span_name(method)));
    asio::co_spawn(
        executor, execute_request(weak_from_this(), state_, std::move(request), std::move(control)),
        asio::detached);
}

void Connection::cancel(const ipc::RequestFrame::Cancel& cancel) {
    auto it = table_.find(cancel.request_id);
    if (it == table_.end()) {
        VLOG_TRACE(kTarget, "Received cancellation, but response handler is already complete.",
                   log::field("rpc.trace_id", cancel.trace_context.trace_id_hex()));
        return;
    }
    VLOG_INFO(kTarget, "ReceiveCancel", log::field("rpc.trace_id", it->second.trace.trace_id_hex()),
              log::field("otel.name", span_name(it->second.method)));
    asio::post(it->second.executor, [control = it->second.control] { control->stop(); });
    forget(it);
}

asio::awaitable<void> Connection::read_side() {
    auto self = shared_from_this();
    ipc::FrameReader reader(socket_);
    for (;;) {
        // At the cap nothing more is read: a client that pipelines without reading answers
        // cannot grow the agent.
        while (!ended_ && table_.size() >= options_.max_in_flight) {
            std::error_code ec;
            room_wake_.expires_at(Clock::time_point::max());
            co_await room_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ended_) co_return;
        auto body = co_await reader.read();
        if (ended_) co_return;
        if (!body) {
            fail("could not read from the transport", body.error().message);
            co_return;
        }
        if (!*body) {
            reading_over_ = true;
            wake_.cancel();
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

asio::awaitable<bool> Connection::flush() {
    auto flushed = co_await writer_.flush();
    if (!flushed) {
        fail("could not flush the transport", flushed.error().message);
        co_return false;
    }
    for (auto& reclaim : unflushed_) reclaim.disarm();
    unflushed_.clear();
    co_return true;
}

asio::awaitable<void> Connection::run() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_side(), asio::detached);
    for (;;) {
        while (!failure_ && !answers_.empty()) {
            Answer answer = std::move(answers_.front());
            answers_.pop_front();
            answer_room_.release();
            auto it = table_.find(answer.id);
            if (it == table_.end()) continue;  // cancelled or expired meanwhile
            if (it->second.deadline <= Clock::now()) {
                VLOG_ERROR(kTarget, "DeadlineExceeded",
                           log::field("rpc.trace_id", it->second.trace.trace_id_hex()),
                           log::field("otel.name", span_name(it->second.method)));
                forget(it);
                continue;
            }
            VLOG_INFO(kTarget, "SendResponse",
                      log::field("rpc.trace_id", it->second.trace.trace_id_hex()),
                      log::field("otel.name", span_name(it->second.method)));
            forget(it);
            if (auto queued = writer_.append(answer.body); !queued) {
                fail("could not write to the transport", queued.error().message);
                break;
            }
            if (answer.reclaim) unflushed_.push_back(std::move(answer.reclaim));
            if (writer_.full()) {
                const bool flushed = co_await flush();
                if (!flushed) break;
            }
        }
        if (!failure_ && writer_.buffered() != 0) {
            // Answers may have come in while the flush waited: look again before sleeping.
            const bool flushed = co_await flush();
            (void)flushed;
            continue;
        }
        if (failure_) {
            VLOG_WARN(kTarget, fmt::format("Requests stream errored out: {}", *failure_),
                      log::field("error", failure_detail_));
            end();
            co_return;
        }
        if (reading_over_ && table_.empty() && answers_.empty()) {
            std::error_code ec;
            socket_.shutdown(ipc::Socket::shutdown_send, ec);
            if (ec && ec != asio::error::not_connected) {
                VLOG_WARN(kTarget,
                          "Requests stream errored out: could not close the write end of the "
                          "transport",
                          log::field("error", ec.message()));
            }
            end();
            co_return;
        }
        std::error_code ec;
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

asio::awaitable<void> serve_connection(ipc::Socket socket, ServiceState state,
                                       ConnectionOptions options) {
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(state), options);
    co_await connection->run();
}

}  // namespace velmora::agent
