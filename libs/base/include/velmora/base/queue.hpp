#pragma once
// Unbounded multi-producer, single-consumer queue. Sending never blocks and works from any
// thread; it fails once the receiver is gone. The receiver sees Closed when every sender is
// gone and the queue is drained. A cancelled receive loses no item.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <utility>

#include "velmora/base/detail/channel_core.hpp"
#include "velmora/base/oneshot.hpp"  // RecvError

namespace velmora::base {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue();

namespace detail {
template <class T>
using QueueCore = ChannelCore<T, DequeStore<T>, RecvError>;
}

template <class T>
class QueueSender {
  public:
    QueueSender() = default;  // inert
    QueueSender(const QueueSender&);
    QueueSender& operator=(const QueueSender&);
    QueueSender(QueueSender&&) noexcept;
    QueueSender& operator=(QueueSender&&) noexcept;
    ~QueueSender();

    // false (item dropped) when the receiver is gone or the sender is inert.
    bool send(T item) const;
    bool is_closed() const;

  private:
    explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded_queue();

    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
  public:
    QueueReceiver() = default;
    QueueReceiver(QueueReceiver&&) noexcept;
    QueueReceiver& operator=(QueueReceiver&&) noexcept;
    ~QueueReceiver();  // senders' send() starts failing

    // Completes on the awaiting coroutine's executor; honours Asio cancellation.
    asio::awaitable<std::expected<T, RecvError>> receive();
    std::expected<T, RecvError> blocking_receive();
    std::expected<T, RecvError> blocking_receive_for(std::chrono::steady_clock::duration timeout);
    std::expected<T, RecvError> try_receive();
    void close();  // refuse further sends; items already queued can still be received

  private:
    explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded_queue();
    void release();

    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
    auto core = std::make_shared<detail::QueueCore<T>>();
    return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

// --- QueueSender ---

template <class T>
QueueSender<T>::QueueSender(const QueueSender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
}

template <class T>
QueueSender<T>& QueueSender<T>::operator=(const QueueSender& other) {
    if (this != &other) {
        if (other.core_) other.core_->add_sender();
        if (core_) core_->drop_sender();
        core_ = other.core_;
    }
    return *this;
}

template <class T>
QueueSender<T>::QueueSender(QueueSender&& other) noexcept : core_(std::move(other.core_)) {}

template <class T>
QueueSender<T>& QueueSender<T>::operator=(QueueSender&& other) noexcept {
    if (this != &other) {
        if (core_) core_->drop_sender();
        core_ = std::move(other.core_);
    }
    return *this;
}

template <class T>
QueueSender<T>::~QueueSender() {
    if (core_) core_->drop_sender();
}

template <class T>
bool QueueSender<T>::send(T item) const {
    return core_ && core_->send(std::move(item), /*consumes_sender=*/false);
}

template <class T>
bool QueueSender<T>::is_closed() const {
    return !core_ || core_->receiver_closed();
}

// --- QueueReceiver ---

template <class T>
QueueReceiver<T>::QueueReceiver(QueueReceiver&& other) noexcept : core_(std::move(other.core_)) {}

template <class T>
QueueReceiver<T>& QueueReceiver<T>::operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

template <class T>
QueueReceiver<T>::~QueueReceiver() {
    release();
}

template <class T>
void QueueReceiver<T>::release() {
    if (auto core = std::move(core_)) core->close_receiver(/*discard=*/true);
}

template <class T>
asio::awaitable<std::expected<T, RecvError>> QueueReceiver<T>::receive() {
    // No shortcut for a ready item: completing without suspending would hand the item to
    // an awaitable operator that may already have picked another winner.
    if (!core_) co_return std::unexpected(RecvError::Closed);
    co_return co_await detail::async_park<std::expected<T, RecvError>>(core_, asio::use_awaitable);
}

template <class T>
std::expected<T, RecvError> QueueReceiver<T>::blocking_receive() {
    if (!core_) return std::unexpected(RecvError::Closed);
    return core_->blocking_receive();
}

template <class T>
std::expected<T, RecvError> QueueReceiver<T>::blocking_receive_for(
    std::chrono::steady_clock::duration timeout) {
    if (!core_) return std::unexpected(RecvError::Closed);
    return core_->blocking_receive_for(timeout);
}

template <class T>
std::expected<T, RecvError> QueueReceiver<T>::try_receive() {
    if (!core_) return std::unexpected(RecvError::Closed);
    return core_->try_receive(RecvError::Empty);
}

template <class T>
void QueueReceiver<T>::close() {
    if (core_) core_->close_receiver(/*discard=*/false);
}

}  // namespace velmora::base
