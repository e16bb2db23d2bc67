#pragma once
// Small coroutine helpers for the inventory's concurrent probes. They assume the caller's
// executor runs its handlers one at a time (a single-threaded runtime or a strand), as the
// scan does.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::hid::detail {

using Duration = std::chrono::steady_clock::duration;

// Runs `work` as a coroutine of its own and returns its value, or nothing once `budget` has
// passed. A timed-out work is cancelled and abandoned, not awaited, so it must own everything
// it touches.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> work, Duration budget) {
    struct State {
        explicit State(asio::any_io_executor ex) : timer(ex) {}
        asio::steady_timer timer;
        asio::cancellation_signal cancel;
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<State>(executor);
    state->timer.expires_after(budget);
    asio::co_spawn(executor, std::move(work),
                   asio::bind_cancellation_slot(state->cancel.slot(),
                                                [state](std::exception_ptr error, T value) {
                                                    state->done = true;
                                                    if (error)
                                                        state->error = error;
                                                    else
                                                        state->value.emplace(std::move(value));
                                                    state->timer.cancel();
                                                }));
    asio::error_code ec;
    if (!state->done)
        co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->done) {
        if (state->error) std::rethrow_exception(state->error);
        co_return std::move(state->value);
    }
    state->cancel.emit(asio::cancellation_type::terminal);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);  // we were cancelled
    co_return std::nullopt;
}

// Runs every work concurrently and returns their values in the given order once all have
// finished. Cancelling the join cancels every work still running.
template <class T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> works) {
    struct State {
        explicit State(asio::any_io_executor ex, std::size_t n)
            : timer(ex, asio::steady_timer::time_point::max()), values(n), remaining(n) {}
        asio::steady_timer timer;
        std::deque<asio::cancellation_signal> cancels;
        std::vector<std::optional<T>> values;
        std::exception_ptr error;
        std::size_t remaining;
    };
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<State>(executor, works.size());
    for (std::size_t i = 0; i < works.size(); ++i) {
        auto& cancel = state->cancels.emplace_back();
        asio::co_spawn(executor, std::move(works[i]),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [state, i](std::exception_ptr error, T value) {
                               if (error && !state->error) state->error = error;
                               if (!error) state->values[i].emplace(std::move(value));
                               if (--state->remaining == 0) state->timer.cancel();
                           }));
    }
    while (state->remaining > 0) {
        asio::error_code ec;
        co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (state->remaining > 0 && ec == asio::error::operation_aborted) {
            for (auto& cancel : state->cancels) cancel.emit(asio::cancellation_type::terminal);
            throw std::system_error(ec);
        }
    }
    if (state->error) std::rethrow_exception(state->error);
    std::vector<T> out;
    out.reserve(state->values.size());
    for (auto& v : state->values) out.push_back(std::move(*v));
    co_return out;
}

// Waits for `d` (cancellable).
asio::awaitable<void> sleep_for(Duration d);

}  // namespace velmora::hid::detail
