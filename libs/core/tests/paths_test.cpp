/*
 * Checks how the settings folder and the agent's socket path are derived from environment values,
 * and which errors come back when they cannot be. A parameterised table feeds a StaticEnvironment
 * to config_dir, socket_path and socket_name, so most rules are tested without touching the real
 * process. Separate tests cover a NUL byte inside a path, the error texts, and the overload that
 * reads the live environment.
 */
#include "velmora/core/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::core {
namespace {

using Opt = std::optional<std::string>;

// For the inputs, nullopt and "" are different cases: the first leaves a variable unset, the
// second sets it to empty text. For the two expected paths, nullopt means that nothing can be
// resolved.
struct PathCase {
    const char* name;
    Opt home;
    Opt password_home;
    Opt xdg_config_home;
    Opt xdg_runtime_dir;
    Opt config_dir;
    Opt socket_path;
};

// Variables are set only when the case has a value, which keeps "unset" apart from "empty". The
// password home is handed over as an optional, since it is not an environment variable.
StaticEnvironment make_env(const PathCase& c) {
    StaticEnvironment env;
    if (c.home) env.set("HOME", *c.home);
    if (c.xdg_config_home) env.set("XDG_CONFIG_HOME", *c.xdg_config_home);
    if (c.xdg_runtime_dir) env.set("XDG_RUNTIME_DIR", *c.xdg_runtime_dir);
    env.set_password_home(c.password_home);
    return env;
}

class PathRules : public ::testing::TestWithParam<PathCase> {};

// socket_name must agree with socket_path: the same text when there is a path, and an error of
// kind Other when there is none. The ASSERT checks stop the test before an absent value or error
// is read.
TEST_P(PathRules, ResolveSettingsAndSocketFolders) {
    const PathCase& c = GetParam();
    const StaticEnvironment env = make_env(c);
    EXPECT_EQ(config_dir(env), c.config_dir);
    EXPECT_EQ(socket_path(env), c.socket_path);
    auto name = socket_name(env);
    if (c.socket_path) {
        ASSERT_TRUE(name.has_value());
        EXPECT_EQ(*name, *c.socket_path);
    } else {
        ASSERT_FALSE(name.has_value());
        EXPECT_EQ(name.error().kind(), IoErrorKind::Other);
        EXPECT_EQ(name.error().display(),
                  "could not resolve a home directory for the current user");
    }
}

// A home folder must resolve first, from a non-empty HOME or else a non-empty password entry;
// without one, even absolute XDG values give nothing. XDG values count only when absolute, and a
// trailing slash is not doubled. The runtime folder moves the socket alone: with /tmp/cfg and
// /run/user/501, settings stay in /tmp/cfg/velmora while the socket goes to /run/user/501/velmora.
// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Environment, PathRules,
    ::testing::Values(
        PathCase{"home_only", "/Users/ann", std::nullopt, std::nullopt, std::nullopt,
                 "/Users/ann/.config/velmora", "/Users/ann/.config/velmora/agent.sock"},
        PathCase{"home_with_trailing_slash", "/Users/ann/", std::nullopt, std::nullopt,
                 std::nullopt, "/Users/ann/.config/velmora",
                 "/Users/ann/.config/velmora/agent.sock"},
        PathCase{"empty_home_falls_back_to_password_entry", "", "/Users/ann", std::nullopt,
                 std::nullopt, "/Users/ann/.config/velmora",
                 "/Users/ann/.config/velmora/agent.sock"},
        PathCase{"unset_home_uses_password_entry", std::nullopt, "/home/bob", std::nullopt,
                 std::nullopt, "/home/bob/.config/velmora", "/home/bob/.config/velmora/agent.sock"},
        PathCase{"no_home_at_all_even_with_xdg_set", std::nullopt, std::nullopt, "/tmp/cfg",
                 "/run/user/501", std::nullopt, std::nullopt},
        PathCase{"empty_password_home_is_no_home", std::nullopt, "", std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt},
        PathCase{"relative_xdg_config_home_ignored", "/Users/ann", std::nullopt, "cfg",
                 std::nullopt, "/Users/ann/.config/velmora",
                 "/Users/ann/.config/velmora/agent.sock"},
        PathCase{"empty_xdg_config_home_ignored", "/Users/ann", std::nullopt, "", std::nullopt,
                 "/Users/ann/.config/velmora", "/Users/ann/.config/velmora/agent.sock"},
        PathCase{"absolute_xdg_config_home", "/Users/ann", std::nullopt, "/tmp/cfg", std::nullopt,
                 "/tmp/cfg/velmora", "/tmp/cfg/velmora/agent.sock"},
        PathCase{"xdg_config_home_with_trailing_slash", "/Users/ann", std::nullopt, "/tmp/cfg/",
                 std::nullopt, "/tmp/cfg/velmora", "/tmp/cfg/velmora/agent.sock"},
        PathCase{"runtime_dir_wins_for_socket", "/Users/ann", std::nullopt, "/tmp/cfg",
                 "/run/user/501", "/tmp/cfg/velmora", "/run/user/501/velmora/agent.sock"},
        PathCase{"relative_runtime_dir_ignored", "/Users/ann", std::nullopt, std::nullopt,
                 "run/user", "/Users/ann/.config/velmora", "/Users/ann/.config/velmora/agent.sock"},
        PathCase{"empty_runtime_dir_ignored", "/Users/ann", std::nullopt, "/tmp/cfg", "",
                 "/tmp/cfg/velmora", "/tmp/cfg/velmora/agent.sock"},
        PathCase{"non_utf8_bytes_kept", "/Users/\xff\xfe", std::nullopt, std::nullopt, std::nullopt,
                 "/Users/\xff\xfe/.config/velmora", "/Users/\xff\xfe/.config/velmora/agent.sock"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketName, RefusesInteriorNul) {
    StaticEnvironment env;
    // The explicit length of 10 keeps the NUL and the "b" after it; built from the literal alone,
    // the string would end at "/Users/a".
    env.set("HOME", std::string("/Users/a\0b", 10));
    auto name = socket_name(env);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(name.error().display(), "filesystem paths cannot contain interior nuls");
    // The pure path functions still hand the bytes back unchanged.
    EXPECT_EQ(socket_path(env), std::string("/Users/a\0b/.config/velmora/agent.sock", 37));
}

TEST(PathErrorText, MessageAndDebugForm) {
    EXPECT_EQ(PathError{}.display(), "could not resolve a home directory for the current user");
    EXPECT_EQ(PathError{}.debug(), "HomeNotFound");
}

// Changes variables of the whole test process, so both are saved first and put back at the end.
// The checks use EXPECT, which lets the restoring calls run even after a mismatch.
TEST(ProcessEnvironment, ReadsTheEnvironmentAnewOnEveryCall) {
    // Copies the text at once, because the pointer from getenv may no longer be valid after a
    // later setenv.
    const auto saved = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    // A variable that was unset is removed again and not left behind as an empty string.
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    const auto home = saved("HOME");
    const auto runtime = saved("XDG_RUNTIME_DIR");
    ::setenv("HOME", "/tmp/velmora-home-a", 1);
    ::setenv("XDG_RUNTIME_DIR", "/tmp/velmora-run-a", 1);
    EXPECT_EQ(socket_path(), "/tmp/velmora-run-a/velmora/agent.sock");
    ::setenv("XDG_RUNTIME_DIR", "/tmp/velmora-run-b", 1);
    // Seeing the second folder shows that the first result was not cached.
    EXPECT_EQ(socket_path(), "/tmp/velmora-run-b/velmora/agent.sock");
    restore("HOME", home);
    restore("XDG_RUNTIME_DIR", runtime);
}

}  // namespace
}  // namespace velmora::core
