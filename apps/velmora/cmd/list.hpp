#pragma once
// The `list` command: prints the device inventory on standard output.

#include <asio/awaitable.hpp>

#include "velmora/base/error.hpp"
#include "velmora/cli/run.hpp"

namespace velmora::cli {

// Listed after printing the inventory; NoDevice after printing the no-device notes (the
// caller ends the process with status 2 once this has returned and its channels are closed);
// a failed scan as the error "failed to enumerate HID++ devices" with the scan error as cause;
// no device because every HID++ node refused access as an error naming those nodes.
asio::awaitable<base::Result<ListOutcome>> list_command();

}  // namespace velmora::cli
