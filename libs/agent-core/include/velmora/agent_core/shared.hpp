#pragma once
// A value behind a reader-writer lock, shared between the core and the threads that act on
// input. A writer works on a copy that replaces the value only when the writer returns, so a
// writer that throws leaves the old value in place and nothing is ever half-written.

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace velmora::agent_core {

template <class T>
class Shared {
    static_assert(std::is_nothrow_move_assignable_v<T>);

  public:
    Shared() = default;
    explicit Shared(T value) : value_(std::move(value)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Runs `f` on the value under the read lock and returns its result by value.
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::invoke(std::forward<F>(f), std::as_const(value_));
    }

    // Runs `f` on a copy of the value under the write lock; the copy becomes the value when
    // `f` returns. An exception from `f` propagates and the value stays as it was.
    template <class F>
    auto write(F&& f) {
        using R = std::invoke_result_t<F, T&>;
        std::unique_lock lock(mutex_);
        T next = value_;
        if constexpr (std::is_void_v<R>) {
            std::invoke(std::forward<F>(f), next);
            value_ = std::move(next);
        } else {
            R result = std::invoke(std::forward<F>(f), next);
            value_ = std::move(next);
            return result;
        }
    }

    // Replaces the value; the old one is destroyed after the lock is released.
    void store(T value) {
        {
            std::unique_lock lock(mutex_);
            std::swap(value_, value);
        }
    }

    T snapshot() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

  private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

}  // namespace velmora::agent_core
