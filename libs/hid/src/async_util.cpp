/*
 * Suspends the caller on its own executor's steady timer; cancellation throws out.
 */
#include "async_util.hpp"

namespace velmora::hid::detail {

asio::awaitable<void> sleep_for(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora::hid::detail
