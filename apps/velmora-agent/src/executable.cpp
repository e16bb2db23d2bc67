#include "velmora/agent/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace velmora::agent {

namespace {

// What Linux appends to the link's text once the name the image ran from no longer leads to it.
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

std::expected<std::string, std::string> executable_behind(const std::string& link) {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            break;
        }
        path.resize(path.size() * 2);
    }
    // After an update renamed over the image, the text is "<path> (deleted)", and <path> now
    // names the new file: that is where the agent lives on disk. A file whose name really ends
    // so, still running, is the image itself and keeps its name.
    if (!path.ends_with(kDeletedSuffix) || same_file(path, link)) return path;
    path.resize(path.size() - kDeletedSuffix.size());
    return path;
}

std::expected<std::string, std::string> current_executable() {
    return executable_behind("/proc/self/exe");
}

}  // namespace velmora::agent
