#pragma once
// Strands on the agent's runtime. A strand made from a strand would run inside it and so
// serialise everything made from it; these helpers always start from the context's own
// executor.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace velmora::agent::detail {

inline asio::any_io_executor context_executor(const asio::any_io_executor& executor) {
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>())
        return s->get_inner_executor();
    if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>())
        return s->get_inner_executor();
    return executor;
}

inline asio::any_io_executor fresh_strand(const asio::any_io_executor& executor) {
    return asio::make_strand(context_executor(executor));
}

}  // namespace velmora::agent::detail
