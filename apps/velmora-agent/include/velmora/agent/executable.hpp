#pragma once
// The running agent's own executable: the path on disk it was started from, as the operating
// system reports it.

#include <expected>
#include <string>

namespace velmora::agent {

// The path behind a process's exe link (/proc/<pid>/exe), never with the " (deleted)" that
// Linux adds once the file was replaced or removed; the OS error text on failure.
std::expected<std::string, std::string> executable_behind(const std::string& link);

// executable_behind("/proc/self/exe").
std::expected<std::string, std::string> current_executable();

}  // namespace velmora::agent
