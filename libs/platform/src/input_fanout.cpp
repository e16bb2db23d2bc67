#include "input_fanout.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::platform {

bool HidReader::start_push(Sink) {
    return false;
}
void HidReader::stop_push() {}

asio::awaitable<std::expected<void, HidError>> HidWriter::write(HidReport report) {
    auto [tx, rx] = base::make_oneshot<detail::WriteResult>();
    begin_write(std::move(report), [tx = std::move(tx)](detail::WriteResult result) mutable {
        std::move(tx).send(std::move(result));
    });
    co_return co_await detail::await_write(std::move(rx), HidError::disconnected());
}

}  // namespace velmora::platform

namespace velmora::platform::detail {

bool InputSubscriber::offer(const HidReport& report) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (!sink_) return queue_ && queue_->send(report);
    // Called outside the lock, so that a stop from within the sink does not deadlock; a stop
    // from elsewhere waits until the call is over.
    auto sink = sink_;
    pushing_on_ = std::this_thread::get_id();
    lock.unlock();
    (*sink)(report);
    lock.lock();
    pushing_on_.reset();
    idle_.notify_all();
    return !closed_;
}

void InputSubscriber::end(const std::optional<HidError>& error) {
    std::lock_guard lock(mutex_);
    if (queue_ && error && !sink_) queue_->send(std::unexpected(*error));
    queue_.reset();
}

void InputSubscriber::start_push(HidReader::Sink sink, base::QueueReceiver<InputItem>& queued) {
    std::lock_guard lock(mutex_);
    // Offers wait on the lock meanwhile, so the queued reports keep their place in line.
    while (auto item = queued.try_receive())
        if (item->has_value()) sink(**item);
    sink_ = std::make_shared<const HidReader::Sink>(std::move(sink));
}

void InputSubscriber::stop_push() {
    std::unique_lock lock(mutex_);
    sink_.reset();
    if (pushing_on_ == std::this_thread::get_id()) return;
    idle_.wait(lock, [&] { return !pushing_on_; });
}

void InputSubscriber::close() {
    stop_push();
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.reset();
}

InputFanout::Subscription InputFanout::subscribe() {
    auto [tx, rx] = base::make_unbounded_queue<InputItem>();
    auto subscriber = std::make_shared<InputSubscriber>(std::move(tx));
    std::lock_guard lock(mutex_);
    if (!finished_) {
        subscribers_.push_back(subscriber);
    } else {
        subscriber->end(std::nullopt);
    }
    return {std::move(subscriber), std::move(rx)};
}

void InputFanout::deliver(const HidReport& report) {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const auto& s) { return !s->offer(report); });
}

void InputFanout::finish(std::optional<HidError> error) {
    std::vector<std::shared_ptr<InputSubscriber>> subscribers;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        subscribers.swap(subscribers_);
    }
    // The queues close once they are drained.
    for (auto& s : subscribers) s->end(error);
}

bool InputFanout::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::size_t InputFanout::subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

namespace {

class QueueReader final : public HidReader {
  public:
    QueueReader(InputFanout::Subscription subscription, std::shared_ptr<void> keep)
        : subscriber_(std::move(subscription.subscriber)),
          queue_(std::move(subscription.queue)),
          keep_(std::move(keep)) {}
    ~QueueReader() override { subscriber_->close(); }

    bool start_push(Sink sink) override {
        subscriber_->start_push(std::move(sink), queue_);
        return true;
    }
    void stop_push() override { subscriber_->stop_push(); }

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
        for (;;) co_await forever.async_wait(asio::use_awaitable);
    }

  private:
    std::shared_ptr<InputSubscriber> subscriber_;
    base::QueueReceiver<InputItem> queue_;
    std::shared_ptr<void> keep_;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<HidReader> make_queue_reader(InputFanout::Subscription subscription,
                                             std::shared_ptr<void> keep) {
    return std::make_unique<QueueReader>(std::move(subscription), std::move(keep));
}

asio::awaitable<WriteResult> await_write(base::OneShotReceiver<WriteResult> outcome,
                                         HidError lost) {
    auto result = co_await outcome.receive();
    if (!result) co_return std::unexpected(std::move(lost));
    co_return std::move(*result);
}

}  // namespace velmora::platform::detail
