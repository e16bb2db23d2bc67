#pragma once
// The running agent's own executable, as the operating system reports it.

#include <expected>
#include <string>

namespace velmora::agent {

// The path of /proc/self/exe; the OS error text on failure.
std::expected<std::string, std::string> current_executable();

}  // namespace velmora::agent
