#pragma once
// One-shot channel: one value from one sender to one receiver. The sender can tell when the
// receiver is gone; the receiver sees Closed when the sender is dropped without sending.
// API CONTRACT (implementation pending): keep these signatures.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <utility>

namespace velmora::base {

enum class RecvError {
    Closed,   // every sender is gone and nothing is left
    Empty,    // try_receive: nothing yet
    Timeout,  // blocking_receive_for: the wait ran out
};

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
    void close();  // as if dropped, keeping the object
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

}  // namespace velmora::base
