#pragma once
// Runs a coroutine as a child of the caller and waits for it until a deadline passes or the
// caller is told to stop. A child that loses is cancelled and abandoned, not awaited, so it
// must own what it touches; a value it still produces is destroyed with the shared state.
// Everything here runs on the caller's executor, which must be a strand or single-threaded.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

namespace velmora::agent::detail {

using Clock = std::chrono::steady_clock;

enum class RunEnd { Finished, DeadlinePassed, Stopped };

// The stop button of one run, pressed from the run's own executor.
class RunControl {
  public:
    explicit RunControl(asio::any_io_executor executor)
        : timer_(executor, Clock::time_point::max()) {}
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }
    bool stopped() const { return stopped_; }

  private:
    template <class T>
    friend asio::awaitable<std::pair<RunEnd, std::optional<T>>> run_until(
        asio::awaitable<T>, Clock::time_point, std::shared_ptr<RunControl>);
    asio::steady_timer timer_;
    bool stopped_ = false;
};

template <class T>
asio::awaitable<std::pair<RunEnd, std::optional<T>>> run_until(
    asio::awaitable<T> work, Clock::time_point deadline, std::shared_ptr<RunControl> control) {
    struct Child {
        asio::cancellation_signal cancel;
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };
    auto executor = co_await asio::this_coro::executor;
    auto child = std::make_shared<Child>();
    if (!control) control = std::make_shared<RunControl>(executor);
    control->timer_.expires_at(deadline);
    asio::co_spawn(executor, std::move(work),
                   asio::bind_cancellation_slot(child->cancel.slot(),
                                                [child, control](std::exception_ptr e, T value) {
                                                    child->done = true;
                                                    if (e)
                                                        child->error = e;
                                                    else
                                                        child->value.emplace(std::move(value));
                                                    control->timer_.cancel();
                                                }));
    std::error_code ec;
    while (!child->done && !control->stopped_) {
        co_await control->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;  // the deadline
        if (ec == asio::error::operation_aborted && !child->done && !control->stopped_) {
            // Not our own wake-up: the caller itself is being cancelled.
            child->cancel.emit(asio::cancellation_type::terminal);
            throw std::system_error(ec);
        }
    }
    if (child->done) {
        if (child->error) std::rethrow_exception(child->error);
        co_return std::pair{RunEnd::Finished, std::move(child->value)};
    }
    child->cancel.emit(asio::cancellation_type::terminal);
    co_return std::pair{control->stopped_ ? RunEnd::Stopped : RunEnd::DeadlinePassed,
                        std::optional<T>{}};
}

}  // namespace velmora::agent::detail
