#pragma once
// Where the agent's per-user files live: the settings folder (config.toml, agent.lock) and
// the socket folder (agent.sock). These functions compute paths only; they create and test
// nothing, and read the environment anew on every call.
//
// Paths are byte strings as the platform keeps them; environment values are used as raw
// bytes, valid UTF-8 or not.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/io_error.hpp"

namespace velmora::core {

// What the path functions read: environment variables and the home folder of the current
// user's password entry. Injectable so that tests can set up every case.
class Environment {
  public:
    virtual ~Environment() = default;
    // The variable's value as raw bytes; none when unset.
    virtual std::optional<std::string> var(std::string_view name) const = 0;
    // The home folder of the password entry of the process's real user id; none when the
    // lookup fails or finds no entry.
    virtual std::optional<std::string> password_home() const = 0;
};

// The process environment and the password database (getpwuid_r).
const Environment& process_environment();

// A fixed environment (tests, tools).
class StaticEnvironment final : public Environment {
  public:
    StaticEnvironment() = default;
    StaticEnvironment(std::map<std::string, std::string, std::less<>> vars,
                      std::optional<std::string> password_home)
        : vars_(std::move(vars)), password_home_(std::move(password_home)) {}

    StaticEnvironment& set(std::string name, std::string value) {
        vars_.insert_or_assign(std::move(name), std::move(value));
        return *this;
    }
    StaticEnvironment& unset(std::string_view name) {
        if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
        return *this;
    }
    StaticEnvironment& set_password_home(std::optional<std::string> home) {
        password_home_ = std::move(home);
        return *this;
    }

    std::optional<std::string> var(std::string_view name) const override;
    std::optional<std::string> password_home() const override { return password_home_; }

  private:
    std::map<std::string, std::string, std::less<>> vars_;
    std::optional<std::string> password_home_;
};

// No home folder could be resolved for the current user.
struct PathError {
    enum class Kind { HomeNotFound };
    Kind kind = Kind::HomeNotFound;

    std::string display() const {
        return "could not resolve a home directory for the current user";
    }
    std::string debug() const { return "HomeNotFound"; }
};

// Appends one component after a "/" unless `base` already ends with one.
std::string join_path(std::string_view base, std::string_view component);

// HOME when set and not empty, else the password entry's home folder.
std::optional<std::string> home_dir(const Environment& env = process_environment());
// The settings folder: $XDG_CONFIG_HOME/velmora when that is absolute, else
// <home>/.config/velmora; none without a home folder.
std::optional<std::string> config_dir(const Environment& env = process_environment());
// The socket path: $XDG_RUNTIME_DIR/velmora/agent.sock when that is absolute, else
// agent.sock in the settings folder; none without a home folder.
std::optional<std::string> socket_path(const Environment& env = process_environment());
// The socket path as the local-socket layer takes it: an Other error without a home
// folder, an InvalidInput error when the path holds a NUL byte.
std::expected<std::string, IoError> socket_name(const Environment& env = process_environment());

}  // namespace velmora::core
