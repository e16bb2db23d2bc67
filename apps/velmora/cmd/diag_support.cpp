// What the write diagnostics share when a step fails on a device they have changed.

#include "cmd/diag_support.hpp"

#include <fmt/format.h>

namespace velmora::cli {

bool may_have_changed(const hid::HidError& error) {
    return error.get_if<hid::HidError::Hidpp>() ||
           error.get_if<hid::HidError::UnsupportedResponse>();
}

base::Error restore_failed(base::Error error, std::string_view start, std::string_view reason,
                           std::string_view left_at) {
    return base::Error(fmt::format("{}; restoring {} failed too ({}), so the device is left at {}",
                                   error.message(), start, reason, left_at),
                       error.causes());
}

}  // namespace velmora::cli
