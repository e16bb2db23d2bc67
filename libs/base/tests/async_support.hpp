#pragma once
// Helpers for tests of the async primitives: run coroutines on a context of their own thread.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

namespace velmora::base::testing {

// An io_context served by its own thread until destruction.
class IoThread {
  public:
    IoThread() : thread_([this] { ctx_.run(); }) {}
    ~IoThread() {
        work_.reset();
        thread_.join();
    }

    asio::io_context& ctx() { return ctx_; }
    std::thread::id id() const { return thread_.get_id(); }

    // Runs the coroutine returned by `f()` on this context.
    template <class F>
    auto spawn(F f) {
        return asio::co_spawn(ctx_, std::move(f), asio::use_future);
    }

  private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
    std::thread thread_;
};

// Runs the coroutine returned by `f()` on a fresh context of the calling thread.
template <class F>
auto run_here(F f) {
    asio::io_context ctx;
    auto result = asio::co_spawn(ctx, std::move(f), asio::use_future);
    ctx.run();
    return result.get();
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Deterministic spread of short delays for race loops.
inline std::chrono::microseconds jitter(std::uint32_t i) {
    return std::chrono::microseconds((i * 2654435761u >> 16) % 40);
}

template <class Pred>
void spin_until(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

}  // namespace velmora::base::testing
