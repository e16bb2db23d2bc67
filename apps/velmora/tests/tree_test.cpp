// The generic parts of the parser that the program's own tree uses only in part: environment
// fallbacks, defaults and checks on a small tree of its own.

#include <gtest/gtest.h>

#include "velmora/cli/command.hpp"
#include "velmora/cli/run.hpp"

namespace velmora::cli {
namespace {

CommandSpec tree(std::optional<std::string> env_value) {
    ArgSpec base;
    base.id = "base";
    base.long_name = "base";
    base.value_name = "BASE";
    base.help = "Origin";
    base.env_name = "TOOL_BASE";
    base.env_value = std::move(env_value);
    base.check = [](std::string_view v) -> std::optional<std::string> {
        if (v.starts_with("https://")) return std::nullopt;
        return std::string("not an https origin");
    };
    ArgSpec out;
    out.id = "out";
    out.long_name = "out";
    out.value_name = "OUT";
    out.help = "Destination directory.";
    out.default_value = "assets";

    CommandSpec sync;
    sync.name = "sync";
    sync.about = "Sync";
    sync.args = {base, out};
    CommandSpec group;
    group.name = "group";
    group.about = "Group";
    group.subcommand_required = true;
    group.subcommands = {sync};
    CommandSpec root;
    root.name = "tool";
    root.about = "Tool";
    root.subcommands = {group};
    return root;
}

const Matches* leaf_of(const std::variant<Matches, Printed>& parsed) {
    const Matches* m = std::get_if<Matches>(&parsed);
    while (m && m->subcommand) m = m->subcommand.get();
    return m;
}

TEST(Tree, EnvironmentFallbackAndDefault) {
    struct Case {
        std::optional<std::string> env;
        std::vector<std::string> args;
        std::optional<std::string> base;
        std::string out;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}, std::nullopt, "assets"},
        {"https://env", {}, "https://env", "assets"},
        {"https://env", {"--base", "https://arg", "--out", "x"}, "https://arg", "x"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"tool", "group", "sync"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto parsed = parse_matches(tree(c.env), args);
        const Matches* leaf = leaf_of(parsed);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(leaf->name, "sync");
        EXPECT_EQ(leaf->get_one("base"), c.base);
        EXPECT_EQ(leaf->get_one("out"), c.out);
    }
}

TEST(Tree, EnvironmentValueIsCheckedLikeAGivenOne) {
    const auto parsed =
        parse_matches(tree("ftp://env"), std::vector<std::string>{"tool", "group", "sync"});
    const Printed* printed = std::get_if<Printed>(&parsed);
    ASSERT_NE(printed, nullptr);
    EXPECT_EQ(printed->status, ExitStatus::Usage);
    EXPECT_TRUE(printed->to_stderr);
    EXPECT_TRUE(printed->text.starts_with(
        "error: invalid value 'ftp://env' for '--base <BASE>': not an https origin\n"));
}

TEST(Tree, HelpShowsDefaultAndVariableButNotItsValue) {
    const auto parsed = parse_matches(tree("https://user:secret@host"),
                                      std::vector<std::string>{"tool", "group", "sync", "-h"});
    const Printed* printed = std::get_if<Printed>(&parsed);
    ASSERT_NE(printed, nullptr);
    EXPECT_EQ(printed->status, ExitStatus::Success);
    EXPECT_NE(printed->text.find("          [env: TOOL_BASE]\n"), std::string::npos)
        << printed->text;
    EXPECT_NE(printed->text.find("          [default: assets]\n"), std::string::npos);
    EXPECT_EQ(printed->text.find("secret"), std::string::npos);
}

TEST(Tree, GroupAlonePrintsItsHelpAsAnError) {
    const auto parsed =
        parse_matches(tree(std::nullopt), std::vector<std::string>{"tool", "group"});
    const Printed* printed = std::get_if<Printed>(&parsed);
    ASSERT_NE(printed, nullptr);
    EXPECT_EQ(printed->status, ExitStatus::Usage);
    EXPECT_TRUE(printed->to_stderr);
    EXPECT_TRUE(printed->text.starts_with("Group\n\nUsage: tool group <COMMAND>\n"));
}

TEST(LoggingDeathTest, SecondInstallationAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            install_logging();
            install_logging();
        },
        "Unable to install global subscriber");
}

}  // namespace
}  // namespace velmora::cli
