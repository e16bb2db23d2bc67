#pragma once
// Unbounded multi-producer, single-consumer queue. Sending never blocks and works from any
// thread; it fails once the receiver is gone. The receiver sees Closed when every sender is
// gone and the queue is drained. A cancelled receive loses no item.
// API CONTRACT (implementation pending): keep these signatures.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <utility>

#include "velmora/base/oneshot.hpp"  // RecvError

namespace velmora::base {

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
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue();

}  // namespace velmora::base
