#include "velmora/agent/client_events.hpp"

namespace velmora::agent {
namespace {

// Wakes every waiter once the queue has ended; each finds it empty and answers nothing.
constexpr std::size_t kReleaseAll = std::size_t{1} << 30;

}  // namespace

void ClientEvents::push(SessionEvent event) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(event));
    }
    ready_.release();
}

void ClientEvents::push_front(SessionEvent event) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_front(std::move(event));
    }
    ready_.release();
}

void ClientEvents::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    ready_.release(kReleaseAll);
}

bool ClientEvents::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t ClientEvents::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

asio::awaitable<std::optional<SessionEvent>> ClientEvents::take(
    std::chrono::steady_clock::duration wait) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ && queue_.empty()) co_return std::nullopt;
    }
    // One permit per queued event; after the end there are permits to spare.
    const bool ready = co_await ready_.acquire_for(wait);
    if (!ready) co_return std::nullopt;
    std::lock_guard lock(mutex_);
    if (queue_.empty()) co_return std::nullopt;
    SessionEvent event = std::move(queue_.front());
    queue_.pop_front();
    co_return event;
}

}  // namespace velmora::agent
