/*
 * Carries one command line from its arguments to an exit status: logging is installed, the
 * arguments are parsed, and the matching command body is run. The bodies are passed in as
 * callables, so this code only dispatches and translates their results. A command's error travels
 * up unprinted until it is turned into a status at the end.
 */
#include "velmora/cli/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "velmora/base/log.hpp"

namespace velmora::cli {

void install_logging() {
    if (!log::try_install_global(log::Filter::from_env(), log::make_stderr_sink())) {
        std::fputs("Unable to install global subscriber\n", stderr);
        std::abort();
    }
}

// The coroutine holds references to both streams, so they must outlive it; the arguments and
// commands are its own copies.
asio::awaitable<RunResult> execute(std::vector<std::string> args, Commands commands,
                                   std::ostream& out, std::ostream& err) {
    auto parsed = parse_command_line(args, out, err);
    if (const auto* status = std::get_if<ExitStatus>(&parsed)) co_return *status;
    Cli cli = std::get<Cli>(std::move(parsed));

    if (std::holds_alternative<ListArgs>(cli.command)) {
        // The command has returned, so every channel it opened (and its reader thread) is
        // gone before the process ends.
        const auto listed = co_await commands.list();
        // Flushed before the result is checked, so output of a failed command is out before its
        // error is reported.
        out.flush();
        std::fflush(stdout);
        if (!listed) co_return std::unexpected(listed.error());
        co_return *listed == ListOutcome::NoDevice ? ExitStatus::Usage : ExitStatus::Success;
    }
    if (auto* assets = std::get_if<AssetsCommand>(&cli.command)) {
        // Nothing else runs on the runtime meanwhile, so blocking its thread costs nothing.
        auto synced = commands.sync(std::get<AssetsSync>(std::move(*assets)).args);
        out.flush();
        std::fflush(stdout);
        if (!synced) co_return std::unexpected(std::move(synced).error());
        co_return ExitStatus::Success;
    }
    // Only the diagnostics remain here. Another alternative added to Command needs its own branch
    // above, or std::get throws.
    auto done = co_await commands.diag(std::get<DiagCommand>(std::move(cli.command)));
    out.flush();
    std::fflush(stdout);
    if (!done) co_return std::unexpected(std::move(done).error());
    co_return ExitStatus::Success;
}

asio::awaitable<RunResult> run(std::vector<std::string> args, Commands commands) {
    install_logging();
    co_return co_await execute(std::move(args), std::move(commands), std::cout, std::cerr);
}

int exit_status(const RunResult& result, std::ostream& err) {
    if (result) return static_cast<int>(*result);
    err << "Error: " << result.error().chained() << '\n' << std::flush;
    return static_cast<int>(ExitStatus::Failure);
}

}  // namespace velmora::cli
