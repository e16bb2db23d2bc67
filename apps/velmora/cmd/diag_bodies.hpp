/*
 * Declares one coroutine for each diagnostic subcommand, and run_diag, which selects among them
 * from the parsed command. Arguments are taken by value and live in the coroutine frame, but the
 * context and the stream are references, so the caller must keep both alive until the awaited
 * result arrives.
 */
#pragma once
// The bodies of the `diag` subcommands, each printing its steps on `out` as they complete.

#include <asio/awaitable.hpp>
#include <iosfwd>

#include "cmd/device_context.hpp"
#include "velmora/base/error.hpp"
#include "velmora/cli/cli.hpp"

namespace velmora::cli {

asio::awaitable<base::Result<void>> run_diag(DiagCommand command, const DeviceContext& context,
                                             std::ostream& out);

asio::awaitable<base::Result<void>> diag_features(const DeviceContext& context, std::ostream& out);
asio::awaitable<base::Result<void>> diag_controls(ControlsArgs args, const DeviceContext& context,
                                                  std::ostream& out);
// Writes the starting DPI back before reporting success. After a failure that may have changed the
// device, the same is attempted before the error is returned.
asio::awaitable<base::Result<void>> diag_dpi(DpiArgs args, const DeviceContext& context,
                                             std::ostream& out);
asio::awaitable<base::Result<void>> diag_smartshift(SmartshiftArgs args,
                                                    const DeviceContext& context,
                                                    std::ostream& out);
asio::awaitable<base::Result<void>> diag_wheel(WheelArgs args, const DeviceContext& context,
                                               std::ostream& out);
asio::awaitable<base::Result<void>> diag_lighting(LightingArgs args, const DeviceContext& context,
                                                  std::ostream& out);

}  // namespace velmora::cli
