#pragma once
// One-shot channel: one value from one sender to one receiver. The sender can tell when the
// receiver is gone; the receiver sees Closed when the sender is dropped without sending.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <utility>

#include "velmora/base/detail/channel_core.hpp"

namespace velmora::base {

enum class RecvError {
    Closed,   // every sender is gone and nothing is left
    Empty,    // try_receive: nothing yet
    Timeout,  // blocking_receive_for: the wait ran out
};

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

namespace detail {
template <class T>
using OneShotCore = ChannelCore<T, SlotStore<T>, RecvError>;
}

template <class T>
class OneShotSender {
  public:
    OneShotSender() = default;  // inert
    OneShotSender(OneShotSender&&) noexcept;
    OneShotSender& operator=(OneShotSender&&) noexcept;
    ~OneShotSender();  // closes: a waiting receiver gets Closed

    // Stores the value and wakes the receiver. Returns false (value dropped) when the
    // receiver is gone or the sender is inert. Consumes the sender.
    bool send(T value) &&;
    // The receiver has been dropped (or closed); also true for an inert sender.
    bool is_closed() const;
    explicit operator bool() const;  // not inert

  private:
    explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

    std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
class OneShotReceiver {
  public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&&) noexcept;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept;
    ~OneShotReceiver();  // the sender's is_closed() becomes true

    // Completes on the awaiting coroutine's executor. Honours Asio cancellation (completes
    // with asio::error::operation_aborted, i.e. throws in the coroutine); a value sent after
    // a cancelled receive is kept for the next receive.
    asio::awaitable<std::expected<T, RecvError>> receive();
    std::expected<T, RecvError> blocking_receive();
    std::expected<T, RecvError> blocking_receive_for(std::chrono::steady_clock::duration timeout);
    std::expected<T, RecvError> try_receive();
    void close();  // as if dropped, keeping the object; a value already sent stays receivable

  private:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core)
        : core_(std::move(core)) {}
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    void release();

    std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto core = std::make_shared<detail::OneShotCore<T>>();
    return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

// --- OneShotSender ---

template <class T>
OneShotSender<T>::OneShotSender(OneShotSender&& other) noexcept : core_(std::move(other.core_)) {}

template <class T>
OneShotSender<T>& OneShotSender<T>::operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
        if (core_) core_->drop_sender();
        core_ = std::move(other.core_);
    }
    return *this;
}

template <class T>
OneShotSender<T>::~OneShotSender() {
    if (core_) core_->drop_sender();
}

template <class T>
bool OneShotSender<T>::send(T value) && {
    auto core = std::move(core_);
    if (!core) return false;
    return core->send(std::move(value), /*consumes_sender=*/true);
}

template <class T>
bool OneShotSender<T>::is_closed() const {
    return !core_ || core_->receiver_closed();
}

template <class T>
OneShotSender<T>::operator bool() const {
    return core_ != nullptr;
}

// --- OneShotReceiver ---

template <class T>
OneShotReceiver<T>::OneShotReceiver(OneShotReceiver&& other) noexcept
    : core_(std::move(other.core_)) {}

template <class T>
OneShotReceiver<T>& OneShotReceiver<T>::operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

template <class T>
OneShotReceiver<T>::~OneShotReceiver() {
    release();
}

template <class T>
void OneShotReceiver<T>::release() {
    if (auto core = std::move(core_)) core->close_receiver(/*discard=*/true);
}

template <class T>
asio::awaitable<std::expected<T, RecvError>> OneShotReceiver<T>::receive() {
    // No shortcut for a ready item: completing without suspending would hand the item to
    // an awaitable operator that may already have picked another winner.
    if (!core_) co_return std::unexpected(RecvError::Closed);
    co_return co_await detail::async_park<std::expected<T, RecvError>>(core_, asio::use_awaitable);
}

template <class T>
std::expected<T, RecvError> OneShotReceiver<T>::blocking_receive() {
    if (!core_) return std::unexpected(RecvError::Closed);
    return core_->blocking_receive();
}

template <class T>
std::expected<T, RecvError> OneShotReceiver<T>::blocking_receive_for(
    std::chrono::steady_clock::duration timeout) {
    if (!core_) return std::unexpected(RecvError::Closed);
    return core_->blocking_receive_for(timeout);
}

template <class T>
std::expected<T, RecvError> OneShotReceiver<T>::try_receive() {
    if (!core_) return std::unexpected(RecvError::Closed);
    return core_->try_receive(RecvError::Empty);
}

template <class T>
void OneShotReceiver<T>::close() {
    if (core_) core_->close_receiver(/*discard=*/false);
}

}  // namespace velmora::base
