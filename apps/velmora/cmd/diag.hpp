#pragma once
// The `diag` command: runs the one chosen diagnostic subcommand against one device (or, for
// `features`, every online device), printing its steps on standard output.

#include <asio/awaitable.hpp>

#include "velmora/base/error.hpp"
#include "velmora/cli/cli.hpp"

namespace velmora::cli {

asio::awaitable<base::Result<void>> diag_command(DiagCommand command);

}  // namespace velmora::cli
