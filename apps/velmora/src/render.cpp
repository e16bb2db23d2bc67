/*
 * Builds the text shown for help, usage and rejected command lines from the command tree,
 * returning strings and printing nothing. Full help is assembled from the other pieces: it opens
 * with the usage line, then lists subcommands, positionals and options. Usage and help take an
 * argument's heading from one shared helper, so both spell it the same way. The functions share no
 * mutable state and need no call order. A usage line has no trailing newline; the help and error
 * texts add it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "render_detail.hpp"
#include "velmora/base/text.hpp"
#include "velmora/cli/command.hpp"

namespace velmora::cli {
namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kIndent = "          ";  // help text under an argument

// Flags count too. The built-in --help does not, so a command that declares only positionals has
// no [OPTIONS] in its usage although its help still lists --help.
bool has_options(const CommandSpec& command) {
    return std::any_of(command.args.begin(), command.args.end(),
                       [](const ArgSpec& a) { return a.kind != ArgSpec::Kind::Positional; });
}

// Help text of one argument: its own text, the possible values with their help, then the
// default and the environment variable, each paragraph under the argument's heading.
void append_arg_body(std::string& out, const ArgSpec& arg) {
    fmt::format_to(std::back_inserter(out), "{}{}\n", kIndent, arg.help);
    if (!arg.possible_values.empty()) {
        std::size_t width = 0;
        for (const auto& v : arg.possible_values) width = std::max(width, v.name.size());
        fmt::format_to(std::back_inserter(out), "\n{}Possible values:\n", kIndent);
        for (const auto& v : arg.possible_values) {
            // Padding an empty string lines up the help texts: for auto, effects and perkey the
            // width is 7, so auto gets four spaces after its colon and effects one. The width is
            // that of the longest name, so the unsigned subtraction cannot wrap.
            fmt::format_to(std::back_inserter(out), "{}- {}:{:{}}{}\n", kIndent, v.name, "",
                           width - v.name.size() + 1, v.help);
        }
    }
    std::vector<std::string> notes;
    if (arg.default_value) notes.push_back(fmt::format("[default: {}]", *arg.default_value));
    // The variable's name only: its value may carry credentials (an origin URL with a token).
    if (arg.env_name) notes.push_back(fmt::format("[env: {}]", *arg.env_name));
    if (!notes.empty())
        fmt::format_to(std::back_inserter(out), "\n{}{}\n", kIndent, fmt::join(notes, " "));
}

}  // namespace

std::string arg_display(const ArgSpec& arg) {
    switch (arg.kind) {
        case ArgSpec::Kind::Positional:
            return arg.required ? fmt::format("<{}>", arg.value_name)
                                : fmt::format("[{}]", arg.value_name);
        case ArgSpec::Kind::Flag:
            return fmt::format("--{}", arg.long_name);
        // Options leave the switch for the return below, which shows both name and value.
        case ArgSpec::Kind::Option:
            break;
    }
    return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

CommandSpec help_command_spec() {
    CommandSpec help;
    help.name = "help";
    help.about = std::string(kHelpAbout);
    ArgSpec names;
    names.id = "command";
    names.kind = ArgSpec::Kind::Positional;
    names.value_name = "COMMAND";
    names.help = "Print help for the subcommand(s)";
    help.args.push_back(std::move(names));
    return help;
}

// One option and a required COLOR positional give "Usage: velmora diag lighting [OPTIONS]
// <COLOR>"; positionals keep their order in the tree.
std::string render_usage(const CommandSpec& command, std::string_view bin) {
    std::string usage = fmt::format("Usage: {}", bin);
    if (has_options(command)) usage += " [OPTIONS]";
    for (const auto& arg : command.args) {
        if (arg.kind != ArgSpec::Kind::Positional) continue;
        usage += " " + arg_display(arg);
    }
    if (!command.subcommands.empty())
        usage += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return usage;
}

std::string render_help(const CommandSpec& command, std::string_view bin) {
    std::string out = fmt::format("{}\n\n{}\n", command.about, render_usage(command, bin));

    if (!command.subcommands.empty()) {
        // Starts at the length of "help" because that row is printed in addition to the listed
        // subcommands and must fit the column.
        std::size_t width = std::string_view("help").size();
        for (const auto& sub : command.subcommands) width = std::max(width, sub.name.size());
        out += "\nCommands:\n";
        for (const auto& sub : command.subcommands)
            fmt::format_to(std::back_inserter(out), "  {:{}}  {}\n", sub.name, width, sub.about);
        fmt::format_to(std::back_inserter(out), "  {:{}}  {}\n", "help", width, kHelpAbout);
    }

    bool heading = false;
    for (const auto& arg : command.args) {
        if (arg.kind != ArgSpec::Kind::Positional) continue;
        // The first positional opens the section and later ones get a blank line; without
        // positionals no heading appears.
        out += heading ? "\n" : "\nArguments:\n";
        heading = true;
        fmt::format_to(std::back_inserter(out), "  {}\n", arg_display(arg));
        append_arg_body(out, arg);
    }

    out += "\nOptions:\n";
    for (const auto& arg : command.args) {
        if (arg.kind == ArgSpec::Kind::Positional) continue;
        fmt::format_to(std::back_inserter(out), "      {}\n", arg_display(arg));
        append_arg_body(out, arg);
        // This blank line also sets the last option apart from the --help entry, which every
        // command gets.
        out += "\n";
    }
    fmt::format_to(std::back_inserter(out), "  -h, --help\n{}Print help\n", kIndent);
    if (command.version)
        fmt::format_to(std::back_inserter(out), "\n  -V, --version\n{}Print version\n", kIndent);
    return out;
}

std::string render_error(std::string_view message, std::string_view usage) {
    return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage);
}

std::string program_name(std::string_view program_path, std::string_view fallback) {
    const auto slash = program_path.find_last_of('/');
    const std::string_view name =
        slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
    // A path ending in '/', such as "bin/", leaves an empty name and yields the fallback.
    return name.empty() ? std::string(fallback) : base::escape_control(name);
}

}  // namespace velmora::cli
