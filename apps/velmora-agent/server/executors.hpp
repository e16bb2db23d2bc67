#pragma once
// Strands on the agent's runtime. A strand made from a strand would run inside it and so
// serialise everything made from it; these helpers always start from the strand's inner
// executor.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::agent::detail {

// The inner executor of a strand of an io_context or a thread pool, whatever properties
// (work tracking, blocking, relationship) its executor carries.
template <unsigned... Bits>
std::optional<asio::any_io_executor> strand_inner(const asio::any_io_executor& executor,
                                                  std::integer_sequence<unsigned, Bits...>) {
    std::optional<asio::any_io_executor> inner;
    auto try_one = [&](auto* type) {
        using Strand = std::remove_pointer_t<decltype(type)>;
        if (inner) return;
        if (const auto* s = executor.target<Strand>()) inner = s->get_inner_executor();
    };
    (try_one(static_cast<
             asio::strand<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>*>(
         nullptr)),
     ...);
    (try_one(static_cast<
             asio::strand<asio::thread_pool::basic_executor_type<std::allocator<void>, Bits>>*>(
         nullptr)),
     ...);
    if (!inner) try_one(static_cast<asio::strand<asio::any_io_executor>*>(nullptr));
    return inner;
}

inline asio::any_io_executor context_executor(const asio::any_io_executor& executor) {
    auto inner = strand_inner(executor, std::make_integer_sequence<unsigned, 8>{});
    return inner ? *inner : executor;
}

inline asio::any_io_executor fresh_strand(const asio::any_io_executor& executor) {
    return asio::make_strand(context_executor(executor));
}

}  // namespace velmora::agent::detail
