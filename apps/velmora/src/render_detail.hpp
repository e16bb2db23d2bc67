#pragma once
// Pieces of the rendering that the parser glue shares.

#include <string>

#include "velmora/cli/command.hpp"

namespace velmora::cli {

// "--target <TARGET>", "--leave-flipped", "<COLOR>".
std::string arg_display(const ArgSpec& arg);
// The `help` subcommand every command with subcommands has.
CommandSpec help_command_spec();

}  // namespace velmora::cli
