// Process entry of `velmora`: one single-threaded runtime on the main thread, driving `run`.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

#include "cmd/diag.hpp"
#include "cmd/list.hpp"
#include "velmora/assets/sync.hpp"
#include "velmora/cli/run.hpp"

// Drives one command from the process arguments to the exit status. The command bodies are bundled
// and handed to `run`, which is spawned on a one-thread io_context; `runtime.run()` blocks until
// no work is left, and the completion handler stores the outcome in `result`. A command's own
// error travels inside that outcome to `exit_status`, while an exception ends in a catch block
// that prints it and aborts.
int main(int argc, char** argv) {
    using velmora::cli::RunResult;
    std::optional<RunResult> result;
    try {
        asio::io_context runtime(1);
        std::vector<std::string> args(argv, argv + argc);
        velmora::cli::Commands commands{velmora::cli::list_command, velmora::cli::diag_command,
                                        [](velmora::assets::SyncArgs args) {
                                            // Only this command needs HTTP and TLS; their set-up
                                            // costs the others memory. No other thread runs yet.
                                            velmora::assets::init_http();
                                            return velmora::assets::sync_assets(std::move(args));
                                        }};
        asio::co_spawn(runtime, velmora::cli::run(std::move(args), std::move(commands)),
                       [&](std::exception_ptr failure, RunResult outcome) {
                           // Rethrown from the handler, the exception leaves `runtime.run()` and
                           // lands in the catch blocks below.
                           if (failure) std::rethrow_exception(failure);
                           result = std::move(outcome);
                       });
        runtime.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "internal error: %s\n", e.what());
        std::abort();
    } catch (...) {
        std::fputs("internal error\n", stderr);
        std::abort();
    }
    // Still empty when the runtime ran out of work before the coroutine finished.
    if (!result) {
        std::fputs("internal error: the command did not complete\n", stderr);
        std::abort();
    }
    return velmora::cli::exit_status(*result, std::cerr);
}
