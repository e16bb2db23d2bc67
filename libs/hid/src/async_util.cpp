#include "async_util.hpp"

#include <fmt/format.h>

namespace velmora::hid::detail {

namespace {
std::string trimmed(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += unit;
    return out;
}
}  // namespace

std::string duration_text(Duration d) {
    const auto ns =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    if (ns >= 1'000'000'000) return trimmed(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return trimmed(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return trimmed(ns / 1'000, ns % 1'000, 3, "µs");
    return trimmed(ns, 0, 0, "ns");
}

asio::awaitable<void> sleep_for(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora::hid::detail
