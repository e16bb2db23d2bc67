#pragma once
// The client's dispatcher: the one task that owns the connection to the agent. Calls reach it
// through the request queue and the withdrawal list (any thread, under the mutex); the
// in-flight table, the deadline index and the writer belong to the connection's strand.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "velmora/base/oneshot.hpp"
#include "velmora/base/semaphore.hpp"
#include "velmora/ipc/client.hpp"

namespace velmora::ipc::detail {

using Reply = CallResult<AgentResponse>;

std::uint64_t random_span_id();

struct PendingCall {
    std::uint64_t id = 0;
    RequestContext context;
    AgentRequest request;
    base::OneShotSender<Reply> reply;
};

// The connection and the dispatcher's state. The in-flight table, the deadline index and the
// writer belong to the strand; the request queue and the withdrawn ids are handed over under
// the mutex, from any thread.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
  public:
    ClientCore(Socket socket, ClientOptions options)
        : socket_(std::move(socket)),
          options_(options),
          room_(options.queue_capacity),
          strand_(asio::make_strand(socket_.get_executor())),
          wake_(strand_, Clock::time_point::max()),
          deadline_timer_(strand_, Clock::time_point::max()),
          writer_(socket_) {}

    const ClientOptions& options() const { return options_; }
    std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
    base::Semaphore& room() { return room_; }

    bool ended() const;

    // Any thread. False once the dispatcher has ended.
    bool enqueue(PendingCall call);

    // Any thread: the caller of `id` stopped waiting.
    void withdraw(std::uint64_t id);

    // Any thread: the last client handle is gone.
    void handles_gone();

    // The dispatcher was dropped without running.
    void abandon();

    // The three sides of the dispatcher, on the strand, until the connection ends.
    asio::awaitable<void> run();

    asio::any_io_executor strand() const { return strand_; }

  private:
    void wake_locked();

    // Strand. Fails every call still waiting with `reason` (queued ones: connection closed)
    // and closes the connection.
    void end(CallError reason);

    void complete(std::uint64_t id, Reply reply);

    asio::awaitable<void> read_side();

    // Writes what is ready: withdrawals of requests in flight, then queued calls while fewer
    // than the limit are in flight.
    asio::awaitable<void> write_side();

    // False (and the connection ended) when a body is over the frame limit.
    bool append(const std::vector<std::uint8_t>& body);

    // Fails calls whose deadline passed, in flight (no Cancel is sent: the agent abandons the
    // request at the same deadline) or still queued.
    asio::awaitable<void> deadlines();

    struct InFlight {
        base::OneShotSender<Reply> reply;
        TraceContext trace;
        std::multimap<Clock::time_point, std::uint64_t>::iterator deadline;
    };

    Socket socket_;
    ClientOptions options_;
    std::atomic<std::uint64_t> next_id_{0};
    base::Semaphore room_;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer wake_;
    asio::steady_timer deadline_timer_;

    mutable std::mutex mutex_;
    std::deque<PendingCall> queue_;
    std::vector<std::uint64_t> withdrawn_;
    bool handles_gone_ = false;
    bool ended_ = false;
    bool wake_posted_ = false;

    std::unordered_map<std::uint64_t, InFlight> in_flight_;
    std::multimap<Clock::time_point, std::uint64_t> deadline_index_;
    Clock::time_point armed_deadline_ = Clock::time_point::max();
    FrameWriter writer_;
};

class HandleToken {
  public:
    explicit HandleToken(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    ~HandleToken() { core_->handles_gone(); }
    HandleToken(const HandleToken&) = delete;
    HandleToken& operator=(const HandleToken&) = delete;

  private:
    std::shared_ptr<ClientCore> core_;
};

}  // namespace velmora::ipc::detail
