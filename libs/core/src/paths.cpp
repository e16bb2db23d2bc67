/*
 * Works out where the settings folder and the agent socket live, from an Environment that can be
 * the real process or a fixed set of values. Each lookup needs a home folder first, then lets an
 * absolute XDG variable replace the default location. Nothing here touches the file system or
 * creates a folder.
 */
#include "velmora/core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace velmora::core {
namespace {

class ProcessEnvironment final : public Environment {
  public:
    // The name is copied to get the terminating NUL that getenv needs, and the value is copied
    // because a later change to the environment may overwrite it.
    std::optional<std::string> var(std::string_view name) const override {
        const std::string key(name);
        const char* value = std::getenv(key.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }

    std::optional<std::string> password_home() const override {
        long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when it has no fixed limit, so the search then starts at 1024 bytes.
        std::size_t size = size_hint > 0 ? static_cast<std::size_t>(size_hint) : 1024;
        for (;;) {
            std::vector<char> buffer(size);
            passwd entry{};
            passwd* found = nullptr;
            const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
            // ERANGE means the buffer was too small. Starting from 1024 the size doubles up to 1
            // MiB; ERANGE at that size falls through and counts as no home folder.
            if (rc == ERANGE && size < (1u << 20)) {
                size *= 2;
                continue;
            }
            // A user without a password entry gives rc 0 and a null `found`, so both must be
            // tested.
            if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
            // pw_dir points into `buffer`, so it is copied before the buffer goes away.
            return std::string(entry.pw_dir);
        }
    }
};

// Set, not empty and absolute.
std::optional<std::string> absolute_var(const Environment& env, std::string_view name) {
    auto value = env.var(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return value;
}

std::string settings_folder(const Environment& env, const std::string& home) {
    if (auto base = absolute_var(env, "XDG_CONFIG_HOME")) return join_path(*base, "velmora");
    return join_path(join_path(home, ".config"), "velmora");
}

}  // namespace

const Environment& process_environment() {
    // Never deleted, so code that runs during static destruction can still use the reference.
    static const ProcessEnvironment* const instance = new ProcessEnvironment();
    return *instance;
}

std::optional<std::string> StaticEnvironment::var(std::string_view name) const {
    if (auto it = vars_.find(name); it != vars_.end()) return it->second;
    return std::nullopt;
}

// Adds a slash only where one is needed: "/a" and "/a/" with "b" both give "/a/b", and an empty
// base gives just "b".
std::string join_path(std::string_view base, std::string_view component) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(component);
    return out;
}

std::optional<std::string> home_dir(const Environment& env) {
    if (auto home = env.var("HOME"); home && !home->empty()) return home;
    // An empty home folder in the password entry would make every path relative to the
    // working directory; treat it as no home folder.
    if (auto home = env.password_home(); home && !home->empty()) return home;
    return std::nullopt;
}

// The home folder is required even when XDG_CONFIG_HOME is going to supply the base.
std::optional<std::string> config_dir(const Environment& env) {
    auto home = home_dir(env);
    if (!home) return std::nullopt;
    return settings_folder(env, *home);
}

std::optional<std::string> socket_path(const Environment& env) {
    auto home = home_dir(env);
    if (!home) return std::nullopt;
    std::string folder;
    if (auto runtime = absolute_var(env, "XDG_RUNTIME_DIR"))
        folder = join_path(*runtime, "velmora");
    else
        folder = settings_folder(env, *home);
    return join_path(folder, "agent.sock");
}

std::expected<std::string, IoError> socket_name(const Environment& env) {
    auto path = socket_path(env);
    if (!path) return std::unexpected(IoError(IoErrorKind::Other, PathError{}.display()));
    // A C string ends at its first NUL, so such a path would name a different socket.
    if (path->find('\0') != std::string::npos)
        return std::unexpected(
            IoError(IoErrorKind::InvalidInput, "filesystem paths cannot contain interior nuls"));
    return *std::move(path);
}

}  // namespace velmora::core
