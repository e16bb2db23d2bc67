#pragma once
// A value behind an asynchronous FIFO mutex: the agent state record as the core's loop and the
// RPC service share it.

#include <asio/awaitable.hpp>
#include <utility>

#include "velmora/base/async_mutex.hpp"

namespace velmora::agent_core {

template <class T>
class Guarded {
  public:
    // The value while the mutex is held.
    class Access {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Guarded;
        Access(base::AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        base::AsyncMutex::Guard guard_;
        T* value_;
    };

    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    asio::awaitable<Access> lock() {
        auto guard = co_await mutex_.lock();
        co_return Access(std::move(guard), &value_);
    }
    Access lock_blocking() { return Access(mutex_.lock_blocking(), &value_); }

  private:
    base::AsyncMutex mutex_;
    T value_;
};

}  // namespace velmora::agent_core
