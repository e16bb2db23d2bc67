#pragma once
// Log fields for optional values: the value's usual form when present, "none" when absent.
// Device-supplied text is quoted and escaped.

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/base/log.hpp"

namespace velmora::hid::detail {

template <class I>
log::Field optional_field(std::string_view name, const std::optional<I>& value) {
    return value ? log::field(name, *value) : log::field(name, "none");
}
inline log::Field optional_hex4_field(std::string_view name,
                                      const std::optional<std::uint16_t>& value) {
    return value ? log::hex4_field(name, *value) : log::field(name, "none");
}
inline log::Field optional_text_field(std::string_view name,
                                      const std::optional<std::string>& value) {
    return value ? log::debug_field(name, *value) : log::field(name, "none");
}

}  // namespace velmora::hid::detail
