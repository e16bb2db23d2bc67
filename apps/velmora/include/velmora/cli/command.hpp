#pragma once
// The command tree as data, the values a parse yields, and the parser's outcomes. The tree
// is matched by CLI11; help, usage and error texts are rendered here from the same data so
// that they read the same whatever the parser library does.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::cli {

enum class ExitStatus : int { Success = 0, Failure = 1, Usage = 2 };

// One accepted value of an argument with a fixed value set, with its own help line.
struct PossibleValue {
    std::string name;
    std::string help;
};

// A value check: nullopt when the text is accepted, else the reason it is not.
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

struct ArgSpec {
    enum class Kind { Option, Flag, Positional };

    std::string id;  // identifier the typed conversion reads
    Kind kind = Kind::Option;
    std::string long_name;   // without the dashes; empty for a positional
    std::string value_name;  // shown in angle brackets; empty for a flag
    std::string help;
    bool required = false;
    std::optional<std::string> default_value;  // used when absent; shown in help
    // Environment fallback: the variable's name, and its value as read when the tree was
    // built (used as if given when the option is absent).
    std::optional<std::string> env_name;
    std::optional<std::string> env_value;
    std::vector<PossibleValue> possible_values;  // non-empty: the value must be one of these
    ValueCheck check;                            // empty: any text
};

struct CommandSpec {
    std::string name;
    std::string about;
    std::optional<std::string> version;  // only the root has one
    // Given with no further argument at all, the command prints its own help as an error.
    bool subcommand_required = false;
    std::vector<ArgSpec> args;  // in help order
    std::vector<CommandSpec> subcommands;
};

// The parse result of one command: the values by identifier, and the chosen subcommand.
struct Matches {
    std::string name;
    std::map<std::string, std::string, std::less<>> values;  // given, from env, or default
    std::set<std::string, std::less<>> flags;                // flags that were given
    std::shared_ptr<const Matches> subcommand;

    std::optional<std::string> get_one(std::string_view id) const;
    bool get_flag(std::string_view id) const { return flags.contains(id); }
};

// Text the parser printed instead of producing matches: help or version on standard output
// (status 0), or an error or an error-help on standard error (status 2).
struct Printed {
    ExitStatus status = ExitStatus::Success;
    bool to_stderr = false;
    std::string text;
};

// Matches `args` (args[0] is the program path; its file name is shown in usage lines)
// against the tree.
std::variant<Matches, Printed> parse_matches(const CommandSpec& root,
                                             std::span<const std::string> args);

// Texts rendered from the tree. `bin` is the program name followed by the names of the
// subcommands leading to `command` ("velmora diag dpi").
std::string render_help(const CommandSpec& command, std::string_view bin);
std::string render_usage(const CommandSpec& command, std::string_view bin);
// "error: {message}", the usage line and the hint to try --help.
std::string render_error(std::string_view message, std::string_view usage);

// The program name shown in usage lines: the file name of the program path.
std::string program_name(std::string_view program_path, std::string_view fallback);

}  // namespace velmora::cli
