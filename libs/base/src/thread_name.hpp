#pragma once

#include <string_view>

namespace velmora::base::detail {

// The longest prefix of `name` that fits the OS limit of 15 bytes without splitting a UTF-8
// sequence.
std::string_view os_thread_name(std::string_view name);

}  // namespace velmora::base::detail
