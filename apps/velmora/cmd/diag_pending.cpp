// PENDING: the diagnostics that are not written yet. Delete this file as their bodies land
// (each in its own cmd/diag_<name>.cpp).

#include <string>

#include "cmd/diag_bodies.hpp"

namespace velmora::cli {

namespace {

// The one placeholder all four share.
base::Result<void> not_built_yet(std::string_view name) {
    return std::unexpected(base::Error("diag " + std::string(name) + " is not built yet"));
}

}  // namespace

asio::awaitable<base::Result<void>> diag_smartshift(SmartshiftArgs, const DeviceContext&,
                                                    std::ostream&) {
    co_return not_built_yet("smartshift");
}
asio::awaitable<base::Result<void>> diag_wheel(WheelArgs, const DeviceContext&, std::ostream&) {
    co_return not_built_yet("wheel");
}
asio::awaitable<base::Result<void>> diag_lighting(LightingArgs, const DeviceContext&,
                                                  std::ostream&) {
    co_return not_built_yet("lighting");
}

}  // namespace velmora::cli
