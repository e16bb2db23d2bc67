/*
 * Finds the running program's path through the /proc/self/exe link.
 */
#include "velmora/agent/executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::agent {

std::expected<std::string, std::string> current_executable() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        // readlink truncates silently, so a full buffer may hold a cut path: 256 of 256 bytes
        // means another try with 512.
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace velmora::agent
