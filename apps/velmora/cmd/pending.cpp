// Internal placeholder so that the program links while the device commands are written.
// Remove this file when cmd/list.cpp and cmd/diag.cpp exist.

#include "cmd/diag.hpp"
#include "cmd/list.hpp"

namespace velmora::cli {

asio::awaitable<base::Result<ListOutcome>> list_command() {
    co_return std::unexpected(base::Error("not built yet"));
}

asio::awaitable<base::Result<void>> diag_command(DiagCommand) {
    co_return std::unexpected(base::Error("not built yet"));
}

}  // namespace velmora::cli
