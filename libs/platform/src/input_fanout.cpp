/*
 * Joins callback-style device I/O to coroutines. Input goes through InputFanout, which copies each
 * report into one queue per subscriber, and a QueueReader awaits its queue on the other side.
 * finish() ends the stream once and passes on the error, if there is one; output goes through a
 * one-shot channel that carries the result of a single write back to the waiting coroutine. One
 * mutex guards the list of senders and the end state.
 */
#include "input_fanout.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::platform {

// The callback owns the sending half. If it is destroyed without being called, the receiver gets
// nothing and the write ends as disconnected instead of waiting for ever.
asio::awaitable<std::expected<void, HidError>> HidWriter::write(HidReport report) {
    auto [tx, rx] = base::make_oneshot<detail::WriteResult>();
    begin_write(std::move(report), [tx = std::move(tx)](detail::WriteResult result) mutable {
        std::move(tx).send(std::move(result));
    });
    co_return co_await detail::await_write(std::move(rx), HidError::disconnected());
}

}  // namespace velmora::platform

namespace velmora::platform::detail {

// After a finish without error the sender is dropped on return, so the new subscriber gets a queue
// that is already closed and empty.
base::QueueReceiver<InputItem> InputFanout::subscribe() {
    auto [tx, rx] = base::make_unbounded_queue<InputItem>();
    std::lock_guard lock(mutex_);
    if (!finished_) {
        senders_.push_back(std::move(tx));
    } else if (end_) {
        // Too late for the input, not for how it ended.
        tx.send(std::unexpected(*end_));
    }
    return std::move(rx);
}

void InputFanout::deliver(const HidReport& report) {
    std::lock_guard lock(mutex_);
    // A send that returns false removes its subscriber; this is the only place where single
    // subscribers are dropped.
    std::erase_if(senders_, [&](const auto& tx) { return !tx.send(report); });
}

void InputFanout::finish(std::optional<HidError> error) {
    std::vector<base::QueueSender<InputItem>> senders;
    {
        std::lock_guard lock(mutex_);
        // The first call wins: a later one cannot replace the recorded error or send a second.
        if (finished_) return;
        finished_ = true;
        end_ = error;
        // Emptying the list under the lock means a later deliver() reaches nobody, so the error is
        // the last item in each queue. The sends then run without the lock.
        senders.swap(senders_);
    }
    if (error)
        for (auto& tx : senders) tx.send(std::unexpected(*error));
    // Dropping the senders closes the queues once they are drained.
}

bool InputFanout::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::size_t InputFanout::subscriber_count() const {
    std::lock_guard lock(mutex_);
    return senders_.size();
}

namespace {

// Reports the error once from read(); after that, or after a queue closed without error, further
// reads stay pending.
class QueueReader final : public HidReader {
  public:
    QueueReader(base::QueueReceiver<InputItem> queue, std::shared_ptr<void> keep)
        : queue_(std::move(queue)), keep_(std::move(keep)) {}

    asio::awaitable<std::expected<HidReport, HidError>> read() override {
        if (!ended_) {
            auto item = co_await queue_.receive();
            if (item) {
                if (item->has_value()) co_return std::move(**item);
                ended_ = true;
                co_return std::unexpected(item->error());
            }
            ended_ = true;
        }
        // The interface is gone: nothing will come any more. Wait until cancelled.
        asio::steady_timer forever(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max());
        // Cancelling the wait makes use_awaitable throw, and that exception is the way out of this
        // loop.
        for (;;) co_await forever.async_wait(asio::use_awaitable);
    }

  private:
    base::QueueReceiver<InputItem> queue_;
    // Never read: it only keeps the object behind it alive as long as this reader.
    std::shared_ptr<void> keep_;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<HidReader> make_queue_reader(base::QueueReceiver<InputItem> queue,
                                             std::shared_ptr<void> keep) {
    return std::make_unique<QueueReader>(std::move(queue), std::move(keep));
}

asio::awaitable<WriteResult> await_write(base::OneShotReceiver<WriteResult> outcome,
                                         HidError lost) {
    // Two layers: an empty outer result means the sender went away without answering and yields
    // `lost`; otherwise the inner value is the write's own success or error.
    auto result = co_await outcome.receive();
    if (!result) co_return std::unexpected(std::move(lost));
    co_return std::move(*result);
}

}  // namespace velmora::platform::detail
