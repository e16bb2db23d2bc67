/*
 * Drives one coroutine to its end on an event loop that lives inside this call, blocking the
 * calling thread meanwhile and turning standard exceptions into log lines.
 */
#include "own_runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

#include "velmora/base/log.hpp"

namespace velmora::agent_core::detail {

void run_on_own_runtime(asio::awaitable<void> loop, std::string_view target,
                        std::string_view build_failure, std::string_view failure) {
    // Optional, so that building it can fail inside the try while the runtime itself lives until
    // the function returns.
    std::optional<asio::io_context> runtime;
    try {
        runtime.emplace(1);
    } catch (const std::exception& e) {
        VLOG_WARN(target, build_failure, log::field("error", e.what()));
        return;
    }
    asio::co_spawn(*runtime, std::move(loop), [&](std::exception_ptr error) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                VLOG_WARN(target, failure, log::field("error", e.what()));
            } catch (...) {
                VLOG_WARN(target, failure);
            }
        }
        // run() would otherwise go on while other coroutines still had work pending.
        runtime->stop();
    });
    runtime->run();
}

}  // namespace velmora::agent_core::detail
