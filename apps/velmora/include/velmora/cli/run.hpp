#pragma once
// The library entry of `velmora`: log set-up, parsing and dispatch of one command.

#include <asio/awaitable.hpp>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/cli/cli.hpp"

namespace velmora::cli {

// How `list` ended when it did not fail: it printed the inventory, or it found no device
// (its notes are printed; the process ends with status 2).
enum class ListOutcome { Listed, NoDevice };

// The command bodies `run` dispatches to.
struct Commands {
    std::function<asio::awaitable<base::Result<ListOutcome>>()> list;
    std::function<asio::awaitable<base::Result<void>>(DiagCommand)> diag;
    // Blocks the calling thread until the sync has finished.
    std::function<base::Result<void>(SyncArgs)> sync;
};

// What a run ends with: the status to exit with (0, or 2 for a rejected command line or an
// empty `list`), or the error of the command, which `exit_status` prints (status 1).
using RunResult = base::Result<ExitStatus>;

// Installs the process-wide log subscriber (filter from VELMORA_LOG, output on standard
// error); aborts with "Unable to install global subscriber" if one is already installed.
void install_logging();

// Parses `args` (args[0] is the program path) and runs the chosen command. Help, version and
// rejections are printed on `out` / `err`; standard output is flushed before it returns.
asio::awaitable<RunResult> execute(std::vector<std::string> args, Commands commands,
                                   std::ostream& out, std::ostream& err);

// `install_logging`, then `execute` on standard output and standard error. Once per process.
asio::awaitable<RunResult> run(std::vector<std::string> args, Commands commands);

// The process exit status of a run; an error is printed on `err` as "Error: " and its chain.
int exit_status(const RunResult& result, std::ostream& err);

}  // namespace velmora::cli
