/*
 * Forwards property queries to a wrapped Asio executor and submits each function to it together
 * with a copy of the span. Requiring or preferring a property yields a new wrapper around the
 * resulting executor with the same span, so adapting the executor does not lose it.
 */
#pragma once
// An executor that enters a log span around everything it runs. A coroutine spawned on it,
// and every coroutine it spawns on its own executor, logs inside the span at each resumption,
// whichever worker thread resumes it.

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <type_traits>
#include <utility>

#include "velmora/base/log.hpp"

namespace velmora::log {

template <class Inner>
class SpanExecutor {
  public:
    SpanExecutor(Inner inner, Span span) noexcept
        : inner_(std::move(inner)), span_(std::move(span)) {}

    const Inner& inner() const noexcept { return inner_; }

    template <class Property>
    requires asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
        const Property& property) const
        noexcept(asio::is_nothrow_query<const Inner&, const Property&>::value) {
        return asio::query(inner_, property);
    }

    template <class Property>
    requires asio::can_require<const Inner&, const Property&>::value auto require(
        const Property& property) const {
        using Required = std::decay_t<decltype(asio::require(inner_, property))>;
        // Returning the bare inner result would drop the span from work submitted through the
        // adapted executor.
        return SpanExecutor<Required>(asio::require(inner_, property), span_);
    }

    template <class Property>
    requires asio::can_prefer<const Inner&, const Property&>::value auto prefer(
        const Property& property) const {
        using Preferred = std::decay_t<decltype(asio::prefer(inner_, property))>;
        return SpanExecutor<Preferred>(asio::prefer(inner_, property), span_);
    }

    template <class Function>
    void execute(Function&& f) const {
        inner_.execute([span = span_, f = std::forward<Function>(f)]() mutable {
            // The guard is made on the thread that runs f and destroyed once f returns or throws.
            // The lambda owns its span copy, so the call does not depend on this executor still
            // existing.
            const SpanGuard entered(span);
            std::move(f)();
        });
    }

    // Spans take no part: wrappers over equal inner executors compare equal even if their spans
    // differ.
    friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    template <class>
    friend class SpanExecutor;
    Inner inner_;
    Span span_;
};

}  // namespace velmora::log
