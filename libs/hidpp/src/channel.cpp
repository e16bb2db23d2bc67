#include "hidpp/channel.hpp"

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmora/base/detail/park.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/oneshot.hpp"
#include "velmora/base/thread.hpp"

namespace hidpp {

namespace detail {

using RequestResult = std::expected<HidppMessage, ChannelError>;
using Clock = std::chrono::steady_clock;

// A place in the deadline list. Guarded by the list's mutex.
class DeadlineEntry {
  public:
    virtual void expire() = 0;

  protected:
    ~DeadlineEntry() = default;

  private:
    friend class DeadlineList;
    Clock::time_point at_{};
    DeadlineEntry* prev_ = nullptr;
    DeadlineEntry* next_ = nullptr;
    bool linked_ = false;
};

// The deadlines of every request in the process, served by one thread. Arming costs a lock
// and a link at the tail (deadlines mostly grow), not a timer per request; the thread wakes
// only when a deadline passes or a new one lies before its next wake-up. It is started once
// and never stopped: it touches only this list, which is never destroyed.
class DeadlineList {
  public:
    // The running list, started on first use; the error text when its thread cannot start.
    static std::expected<DeadlineList*, std::string> start() {
        static std::mutex starting;
        std::lock_guard lock(starting);
        if (auto* list = running_.load(std::memory_order_acquire)) return list;
        auto* list = new DeadlineList();
        auto thread = velmora::base::spawn_thread("velmora-hidpp-timer", [list] { list->run(); });
        if (!thread) {
            delete list;
            return std::unexpected(thread.error());
        }
        thread->detach();
        running_.store(list, std::memory_order_release);
        return list;
    }
    // Only after a successful start().
    static DeadlineList& running() { return *running_.load(std::memory_order_acquire); }

    void arm(DeadlineEntry& entry, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        entry.at_ = at;
        DeadlineEntry* after = tail_;
        while (after != nullptr && at < after->at_) after = after->prev_;
        entry.prev_ = after;
        entry.next_ = after != nullptr ? after->next_ : head_;
        (entry.next_ != nullptr ? entry.next_->prev_ : tail_) = &entry;
        (after != nullptr ? after->next_ : head_) = &entry;
        entry.linked_ = true;
        if (at < wake_at_) {
            wake_at_ = at;
            wake_.notify_one();
        }
    }
    void disarm(DeadlineEntry& entry) {
        std::lock_guard lock(mutex_);
        unlink(entry);
    }

  private:
    DeadlineList() = default;

    void unlink(DeadlineEntry& entry) {
        if (!entry.linked_) return;
        (entry.prev_ != nullptr ? entry.prev_->next_ : head_) = entry.next_;
        (entry.next_ != nullptr ? entry.next_->prev_ : tail_) = entry.prev_;
        entry.prev_ = entry.next_ = nullptr;
        entry.linked_ = false;
    }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = Clock::now();
            while (head_ != nullptr && head_->at_ <= now) {
                DeadlineEntry& due = *head_;
                unlink(due);
                // Under the lock, so its owner cannot be gone: disarming waits for it.
                due.expire();
            }
            // An emptied list keeps the old wake-up: one spare wake beats a wake-up call for
            // every request that follows.
            if (head_ != nullptr) wake_at_ = head_->at_;
            if (wake_at_ <= now) wake_at_ = Clock::time_point::max();
            if (wake_at_ == Clock::time_point::max()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, wake_at_);
            }
        }
    }

    static inline std::atomic<DeadlineList*> running_{nullptr};

    std::mutex mutex_;
    std::condition_variable wake_;
    DeadlineEntry* head_ = nullptr;
    DeadlineEntry* tail_ = nullptr;
    Clock::time_point wake_at_ = Clock::time_point::max();
};

// One request in flight: its reply slot, filled by the reader, and the request's own
// outcome, filled by its deadline and its write. The request waits on it as a parked
// operation, so one wait covers reply, deadline and write failure without racing branches.
class RequestState final : public DeadlineEntry {
  public:
    using Op = velmora::base::detail::ParkedOp<RequestResult>;
    using Outcome = Op::Outcome;

    explicit RequestState(WireReport wire) : wire(wire) {}
    RequestState(const RequestState&) = delete;
    RequestState& operator=(const RequestState&) = delete;
    ~RequestState() = default;

    // --- reply slot (reader thread, or whoever drops the pending entry) ---
    void deliver(const HidppMessage& message) {
        settle_with([&] {
            reply_ = message;
            slot_open_ = false;
        });
    }
    void close_slot() {
        settle_with([&] { slot_open_ = false; });
    }
    // Ends the request with `error` at once, write or no write.
    void fail(ChannelError error) {
        settle_with([&] {
            slot_open_ = false;
            if (!failure_) failure_ = std::move(error);
        });
    }
    bool receiver_gone() const { return receiver_gone_.load(std::memory_order_acquire); }

    // --- deadline (deadline thread) ---
    void expire() override {
        settle_with([&] {
            if (!ready()) failure_ = ChannelError::timeout();
        });
    }

    // --- the request's side (its executor) ---
    void write_finished(const std::expected<void, BoxedError>& written) {
        write_running_ = false;
        write_settled(written);
    }
    // The transport carries the write out on its own; nothing can cut it short.
    void write_handed_over() { write_running_ = false; }
    // The outcome of a handed-over write; from any thread.
    void write_settled(const std::expected<void, BoxedError>& written) {
        settle_with([&] {
            if (written) {
                written_ = true;
            } else {
                failure_ = ChannelError::implementation(written.error());
            }
        });
    }
    // A write that threw has not been sent: only the deadline can end the request then.
    void write_threw() { write_running_ = false; }
    // The request is over or abandoned: nobody receives a reply any more.
    void close_receiver() { receiver_gone_.store(true, std::memory_order_release); }
    // Cuts a write still in progress short (the deadline passed, or the caller gave up).
    void cancel_write() {
        if (!write_running_ || write_cancelled_) return;
        write_cancelled_ = true;
        write_cancel.emit(asio::cancellation_type::terminal);
    }

    // --- parking (see velmora/base/detail/park.hpp) ---
    void park(std::shared_ptr<Op> op) {
        {
            std::lock_guard lock(mutex_);
            if (!ready()) {
                waiter_ = std::move(op);
                return;
            }
            op->phase = velmora::base::detail::ParkPhase::woken;
        }
        op->schedule();
    }
    std::optional<Outcome> settle(Op& op) {
        std::lock_guard lock(mutex_);
        op.phase = velmora::base::detail::ParkPhase::done;
        if (op.cancelled) {
            return Outcome{velmora::base::detail::aborted(),
                           std::unexpected(ChannelError::no_response())};
        }
        if (!ready()) {
            op.phase = velmora::base::detail::ParkPhase::parked;
            waiter_ = op.shared_from_this();
            return std::nullopt;
        }
        return Outcome{std::error_code{}, outcome()};
    }
    void cancel_park(Op& op) {
        std::shared_ptr<Op> wake;
        {
            std::lock_guard lock(mutex_);
            if (op.phase == velmora::base::detail::ParkPhase::woken) op.cancelled = true;
            if (waiter_.get() == &op) {
                wake = std::move(waiter_);
                wake->phase = velmora::base::detail::ParkPhase::woken;
                wake->cancelled = true;
            }
        }
        // The caller gave up: its write goes too, as any operation of an abandoned request.
        cancel_write();
        if (wake) wake->schedule();
    }
    static Outcome gone() {
        return {std::error_code{}, std::unexpected(ChannelError::no_response())};
    }

    // The report being written; lives as long as the write, which holds this state.
    const WireReport wire;
    // The request's executor only.
    asio::cancellation_signal write_cancel;

  private:
    // The reply counts once the write is out, as it would after sending and then waiting.
    bool ready() const { return failure_ || (written_ && !slot_open_); }
    RequestResult outcome() {
        if (written_ && reply_) return std::move(*reply_);
        if (failure_) return std::unexpected(*failure_);
        return std::unexpected(ChannelError::no_response());
    }

    template <class Change>
    void settle_with(Change change) {
        std::shared_ptr<Op> wake;
        {
            std::lock_guard lock(mutex_);
            change();
            if (waiter_ && ready()) {
                wake = std::move(waiter_);
                wake->phase = velmora::base::detail::ParkPhase::woken;
            }
        }
        if (wake) wake->schedule();
    }

    std::mutex mutex_;
    std::shared_ptr<Op> waiter_;
    std::optional<HidppMessage> reply_;
    std::optional<ChannelError> failure_;
    bool written_ = false;
    bool slot_open_ = true;
    std::atomic<bool> receiver_gone_{false};
    bool write_running_ = true;     // the request's executor only
    bool write_cancelled_ = false;  // the request's executor only
};

// The sending end of a request's reply slot; dropping it unsent closes the slot.
class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            if (state_) state_->close_slot();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~ReplySender() {
        if (state_) state_->close_slot();
    }

    void send(const HidppMessage& message) && {
        auto state = std::move(state_);
        if (!state->receiver_gone()) {
            state->deliver(message);
        } else {
            state->close_slot();
        }
    }
    void fail(ChannelError error) && {
        auto state = std::move(state_);
        state->fail(std::move(error));
    }
    bool is_closed() const { return !state_ || state_->receiver_gone(); }

  private:
    std::shared_ptr<RequestState> state_;
};

struct PendingRequest {
    ResponseMatcher matcher;
    ReplySender reply;
    std::uint64_t sequence_id;
};

struct PendingQueue {
    std::mutex mutex;
    std::deque<PendingRequest> entries;
    // Set under the mutex once the reader has ended; read without it by `closed()`.
    std::atomic<bool> closed{false};
    // What every request fails with once closed; under the mutex.
    ChannelError reason = ChannelError::closed();
    // Woken when the queue closes; under the mutex.
    std::vector<velmora::base::OneShotSender<bool>> close_waiters;

    // No reply can come any more: every waiting request fails now, every later one at once,
    // with `why`.
    void close(ChannelError why) {
        std::deque<PendingRequest> orphans;
        std::vector<velmora::base::OneShotSender<bool>> waiters;
        {
            std::lock_guard lock(mutex);
            reason = why;
            closed.store(true, std::memory_order_release);
            orphans.swap(entries);
            waiters.swap(close_waiters);
        }
        for (auto& entry : orphans) std::move(entry.reply).fail(why);
        for (auto& waiter : waiters) std::move(waiter).send(true);
    }
};

struct ListenerMap {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<const Listener>> listeners;
};

struct ReaderState {
    std::mutex mutex;
    std::optional<std::string> failure;  // why the reader ended early, if it did

    void record_failure(std::exception_ptr error) {
        std::string text = "unknown exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        std::lock_guard lock(mutex);
        failure = std::move(text);
    }
};

struct ShutdownSignal {
    velmora::base::OneShotSender<bool> sender;
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "hidpp::channel";
// Linux caps report descriptors at 4096 bytes.
constexpr std::size_t kDescriptorBufferSize = 4096;

using velmora::log::field;

// Runs on the reader thread for every accepted report.
void dispatch(const HidppMessage& message, detail::PendingQueue& pending,
              detail::ListenerMap& listeners,
              std::vector<std::shared_ptr<const Listener>>& snapshot) {
    std::optional<detail::ReplySender> reply;
    {
        std::lock_guard lock(pending.mutex);
        auto& entries = pending.entries;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->matcher(message)) {
                reply.emplace(std::move(it->reply));
                entries.erase(it);
                break;
            }
        }
    }
    const bool consumed = reply.has_value();
    // An abandoned request's slot has no receiver: the reply is dropped, still consumed.
    if (reply) std::move(*reply).send(message);

    {
        std::lock_guard lock(listeners.mutex);
        snapshot.reserve(listeners.listeners.size());
        for (const auto& [id, callback] : listeners.listeners) snapshot.push_back(callback);
    }
    for (const auto& callback : snapshot) {
        // One broken listener must not silence the others or the channel.
        try {
            (*callback)(message, consumed);
        } catch (const std::exception& e) {
            VLOG_ERROR(kTarget, "hidpp listener failed", field("error", e.what()));
        } catch (...) {
            VLOG_ERROR(kTarget, "hidpp listener failed", field("error", "unknown exception"));
        }
    }
    snapshot.clear();
}

// Shared by the reader's two coroutines on its single-threaded context.
struct ReaderControl {
    asio::cancellation_signal stop_reading;   // cuts the loop's current wait short
    asio::cancellation_signal stop_watching;  // ends the shutdown watch
    bool stopping = false;
    BoxedError gone;  // the read error that said the interface went away
};

// Waits for the shutdown signal (sent, or its sender gone) and abandons the loop's current
// wait. One wait for the reader's lifetime rather than a race per report.
asio::awaitable<void> watch_shutdown(velmora::base::OneShotReceiver<bool> shutdown,
                                     ReaderControl& control) {
    (void)co_await shutdown.receive();
    control.stopping = true;
    control.stop_reading.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> reader_loop(std::shared_ptr<ReportTransport> transport,
                                  std::shared_ptr<detail::PendingQueue> pending,
                                  std::shared_ptr<detail::ListenerMap> listeners,
                                  std::chrono::steady_clock::duration read_error_pause,
                                  ReaderControl& control) {
    const auto executor = co_await asio::this_coro::executor;
    std::array<std::uint8_t, kLongReportLength> buffer{};
    std::vector<std::shared_ptr<const Listener>> snapshot;
    while (!control.stopping) {
        auto read = co_await transport->read_report(buffer);
        if (control.stopping) break;
        if (!read) {
            if (read.error() && read.error()->disconnected()) {
                // Nothing will answer any more: the waiting requests must not sit out their
                // deadlines.
                control.gone = read.error();
                break;
            }
            // A transport that keeps failing would otherwise spin this thread.
            asio::steady_timer pause(executor, read_error_pause);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        if (*read > buffer.size()) continue;
        const auto message = HidppMessage::from_wire(std::span(buffer.data(), *read));
        if (!message) continue;
        dispatch(*message, *pending, *listeners, snapshot);
    }
}

// Returns the error of a transport whose interface went away; null when reading ended otherwise.
BoxedError run_reader(std::shared_ptr<ReportTransport> transport,
                      std::shared_ptr<detail::PendingQueue> pending,
                      std::shared_ptr<detail::ListenerMap> listeners,
                      std::shared_ptr<detail::ReaderState> state,
                      velmora::base::OneShotReceiver<bool> shutdown,
                      std::chrono::steady_clock::duration read_error_pause) {
    asio::io_context context(1);
    ReaderControl control;
    asio::co_spawn(
        context, watch_shutdown(std::move(shutdown), control),
        asio::bind_cancellation_slot(control.stop_watching.slot(), [](std::exception_ptr) {}));
    asio::co_spawn(context,
                   reader_loop(std::move(transport), std::move(pending), std::move(listeners),
                               read_error_pause, control),
                   asio::bind_cancellation_slot(
                       control.stop_reading.slot(), [&control, &state](std::exception_ptr error) {
                           // An abandoned wait ends the loop by an exception too; only others are
                           // failures.
                           if (error && !control.stopping) state->record_failure(error);
                           control.stop_watching.emit(asio::cancellation_type::terminal);
                       }));
    context.run();
    return control.gone;
}

std::uint32_t random_listener_id() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}

const velmora::base::ReportFieldInfo* first_input_field(
    const velmora::base::ReportDescriptor& descriptor, std::optional<std::uint8_t> report_id) {
    for (const auto& f : descriptor.fields) {
        if (f.kind == velmora::base::ReportKind::Input && f.report_id == report_id) return &f;
    }
    return nullptr;
}

bool carries_hidpp_usage(const velmora::base::ReportFieldInfo* f, std::uint32_t usage) {
    return f != nullptr && !f->constant && f->usage_page == 0xFF00 && f->usage_minimum <= usage &&
           usage <= f->usage_maximum;
}

}  // namespace

ListenerGuard::~ListenerGuard() {
    auto map = map_.lock();
    if (!map) return;
    decltype(map->listeners)::node_type removed;
    {
        std::lock_guard lock(map->mutex);
        removed = map->listeners.extract(id_);
    }
    // `removed` (the callback) goes here, outside the lock: it may own other guards.
}

ReportKinds report_kinds_from_descriptor(const velmora::base::ReportDescriptor& descriptor) {
    const velmora::base::ReportFieldInfo* first = nullptr;
    for (const auto& f : descriptor.fields) {
        if (f.kind == velmora::base::ReportKind::Input) {
            first = &f;
            break;
        }
    }
    if (first == nullptr) return {};
    if (!first->report_id) {
        // Without report ids there is one input report; it begins with `first`.
        return {carries_hidpp_usage(first, 0x0001), carries_hidpp_usage(first, 0x0002)};
    }
    return {carries_hidpp_usage(first_input_field(descriptor, kShortReportId), 0x0001),
            carries_hidpp_usage(first_input_field(descriptor, kLongReportId), 0x0002)};
}

asio::awaitable<std::expected<std::shared_ptr<HidppChannel>, ChannelError>> HidppChannel::create(
    std::shared_ptr<ReportTransport> transport, ChannelOptions options) {
    std::optional<ReportKinds> kinds = transport->report_kinds();
    if (!kinds) {
        std::vector<std::uint8_t> buffer(kDescriptorBufferSize);
        auto length = co_await transport->get_report_descriptor(buffer);
        if (!length) co_return std::unexpected(ChannelError::implementation(length.error()));
        auto parsed = velmora::base::parse_report_descriptor(
            std::span(buffer.data(), std::min(*length, buffer.size())));
        if (!parsed) co_return std::unexpected(ChannelError::report_descriptor(parsed.error()));
        kinds = report_kinds_from_descriptor(*parsed);
    }
    if (!kinds->short_reports && !kinds->long_reports) {
        co_return std::unexpected(ChannelError::hidpp_not_supported());
    }

    if (auto deadlines = detail::DeadlineList::start(); !deadlines) {
        co_return std::unexpected(ChannelError::implementation(
            make_text_error("could not start the HID++ deadline thread: " + deadlines.error())));
    }

    auto pending = std::make_shared<detail::PendingQueue>();
    auto listeners = std::make_shared<detail::ListenerMap>();
    auto reader_state = std::make_shared<detail::ReaderState>();
    auto [shutdown_tx, shutdown_rx] = velmora::base::make_oneshot<bool>();

    // std::function needs a copyable body: the move-only receiver rides in a shared_ptr.
    auto receiver = std::make_shared<velmora::base::OneShotReceiver<bool>>(std::move(shutdown_rx));
    auto body = [transport, pending, listeners, reader_state, receiver,
                 pause = options.read_error_pause] {
        BoxedError gone;
        try {
            gone = run_reader(transport, pending, listeners, reader_state, std::move(*receiver),
                              pause);
        } catch (...) {
            reader_state->record_failure(std::current_exception());
        }
        // However the reader ended, nothing reads replies any more.
        pending->close(gone ? ChannelError::implementation(gone) : ChannelError::closed());
    };
    auto thread = velmora::base::spawn_thread("", std::move(body));
    if (!thread) {
        co_return std::unexpected(ChannelError::implementation(
            make_text_error("could not start the HID++ reader thread: " + thread.error())));
    }

    std::shared_ptr<HidppChannel> channel(new HidppChannel());
    channel->vendor_id_ = transport->vendor_id();
    channel->product_id_ = transport->product_id();
    channel->transport_ = std::move(transport);
    channel->pending_ = std::move(pending);
    channel->listeners_ = std::move(listeners);
    channel->reader_state_ = std::move(reader_state);
    channel->shutdown_ = std::make_unique<detail::ShutdownSignal>();
    channel->shutdown_->sender = std::move(shutdown_tx);
    channel->reader_ = std::move(*thread);
    channel->options_ = options;
    channel->kinds_ = *kinds;
    co_return channel;
}

HidppChannel::~HidppChannel() {
    if (shutdown_ && shutdown_->sender) std::move(shutdown_->sender).send(true);
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) {
            // Released from inside a listener: the reader cannot join itself. It sees the
            // signal when the listener returns and ends on its own.
            reader_.detach();
            return;
        }
        try {
            reader_.join();
        } catch (const std::exception& e) {
            VLOG_ERROR(kTarget, "hidpp reader thread could not be joined",
                       field("error", e.what()));
        }
    }
    if (reader_state_) {
        std::optional<std::string> failure;
        {
            std::lock_guard lock(reader_state_->mutex);
            failure = reader_state_->failure;
        }
        if (failure) VLOG_ERROR(kTarget, "hidpp reader thread failed", field("error", *failure));
    }
}

asio::awaitable<std::expected<void, ChannelError>> HidppChannel::channel_send(
    HidppMessage message) {
    HidppMessage out = message;
    if (message.type() == MessageType::Short && !kinds_.short_reports) {
        if (!kinds_.long_reports)
            co_return std::unexpected(ChannelError::message_type_not_supported());
        out = message.as_long();
    } else if (message.type() == MessageType::Long && !kinds_.long_reports) {
        co_return std::unexpected(ChannelError::message_type_not_supported());
    }
    const WireReport wire = out.to_wire();
    auto written = co_await transport_->write_report(wire.span());
    if (!written) co_return std::unexpected(ChannelError::implementation(written.error()));
    co_return std::expected<void, ChannelError>{};
}

namespace {

// Saturates, so that a huge timeout means "never" rather than overflowing.
detail::Clock::time_point deadline_after(detail::Clock::duration timeout) {
    const auto now = detail::Clock::now();
    if (timeout > detail::Clock::time_point::max() - now) return detail::Clock::time_point::max();
    return now + timeout;
}

// Runs however the request ends: no reply is received any more, and the deadline goes.
struct RequestGuard {
    std::shared_ptr<detail::RequestState> state;
    ~RequestGuard() {
        state->close_receiver();
        detail::DeadlineList::running().disarm(*state);
    }
};

}  // namespace

asio::awaitable<std::expected<HidppMessage, ChannelError>> HidppChannel::request(
    HidppMessage message, ResponseMatcher matcher) {
    if (message.type() == MessageType::Short && !kinds_.short_reports) {
        if (!kinds_.long_reports)
            co_return std::unexpected(ChannelError::message_type_not_supported());
        message = message.as_long();
    } else if (message.type() == MessageType::Long && !kinds_.long_reports) {
        co_return std::unexpected(ChannelError::message_type_not_supported());
    }

    VLOG_TRACE(kTarget, "hidpp request", field("dev", message.device_index()),
               field("feat", message.byte2()), field("func", message.byte3()));

    auto state = std::make_shared<detail::RequestState>(message.to_wire());
    const RequestGuard guard{state};
    const std::uint64_t sequence_id = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    std::optional<ChannelError> closed;
    {
        std::lock_guard lock(pending_->mutex);
        if (pending_->closed.load(std::memory_order_relaxed)) closed = pending_->reason;
        // Requests whose callers gave up: nobody waits on their slots any more.
        std::erase_if(pending_->entries,
                      [](const detail::PendingRequest& e) { return e.reply.is_closed(); });
        // Queued before anything is sent, so no reply can arrive unclaimed.
        if (!closed) {
            pending_->entries.push_back(detail::PendingRequest{
                std::move(matcher), detail::ReplySender(state), sequence_id});
        }
    }
    if (closed) {
        const auto error = *closed;
        VLOG_TRACE(kTarget, "hidpp no response", field("dev", message.device_index()),
                   field("feat", message.byte2()), field("error", error.debug()));
        co_return std::unexpected(error);
    }

    detail::DeadlineList::running().arm(*state, deadline_after(options_.request_timeout));

    if (!write_at_once(state)) {
        // The write runs beside the wait so that the deadline can cut it short. Its handler
        // holds the transport: a request may end at its deadline while its write still unwinds.
        auto on_written = [state, transport = transport_](std::exception_ptr error,
                                                          std::expected<void, BoxedError> written) {
            if (error) {
                state->write_threw();
            } else {
                state->write_finished(written);
            }
        };
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor, transport_->write_report(state->wire.span()),
            asio::bind_cancellation_slot(state->write_cancel.slot(), std::move(on_written)));
    }

    std::expected<HidppMessage, ChannelError> result =
        co_await velmora::base::detail::async_park<detail::RequestResult>(state,
                                                                          asio::use_awaitable);
    // A deadline that passed mid-write leaves the write running.
    state->cancel_write();

    if (result) {
        VLOG_TRACE(kTarget, "hidpp response", field("dev", message.device_index()),
                   field("feat", message.byte2()));
        co_return result;
    }
    VLOG_TRACE(kTarget, "hidpp no response", field("dev", message.device_index()),
               field("feat", message.byte2()), field("error", result.error().debug()));
    cancel_pending(sequence_id);
    co_return result;
}

bool HidppChannel::write_at_once(const std::shared_ptr<detail::RequestState>& state) {
    WriteDone done = [state](std::expected<void, BoxedError> written) {
        state->write_settled(written);
    };
    try {
        if (!transport_->begin_write_report(state->wire.span(), done)) return false;
    } catch (...) {
        // As with a spawned write that throws, only the deadline ends the request.
        state->write_threw();
        return true;
    }
    state->write_handed_over();
    return true;
}

bool HidppChannel::closed() const {
    return pending_->closed.load(std::memory_order_acquire);
}

std::optional<ChannelError> HidppChannel::close_reason() const {
    std::lock_guard lock(pending_->mutex);
    if (!pending_->closed.load(std::memory_order_relaxed)) return std::nullopt;
    return pending_->reason;
}

asio::awaitable<void> HidppChannel::wait_closed() const {
    auto [tx, rx] = velmora::base::make_oneshot<bool>();
    {
        std::lock_guard lock(pending_->mutex);
        if (pending_->closed.load(std::memory_order_relaxed)) co_return;
        // Waits given up earlier are dropped here, so a channel waited on every pass keeps
        // no more than one.
        std::erase_if(pending_->close_waiters, [](const auto& w) { return w.is_closed(); });
        pending_->close_waiters.push_back(std::move(tx));
    }
    (void)co_await rx.receive();
}

void HidppChannel::cancel_pending(std::uint64_t sequence_id) {
    std::optional<detail::PendingRequest> removed;
    {
        std::lock_guard lock(pending_->mutex);
        auto& entries = pending_->entries;
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.sequence_id == sequence_id; });
        if (it != entries.end()) {
            removed.emplace(std::move(*it));
            entries.erase(it);
        }
    }
}

std::shared_ptr<ListenerGuard> HidppChannel::add_listener(Listener callback) {
    auto shared_callback = std::make_shared<const Listener>(std::move(callback));
    std::uint32_t id;
    {
        std::lock_guard lock(listeners_->mutex);
        do {
            id = random_listener_id();
        } while (listeners_->listeners.contains(id));
        listeners_->listeners.emplace(id, std::move(shared_callback));
    }
    return std::make_shared<ListenerGuard>(listeners_, id);
}

}  // namespace hidpp
