// The only translation unit that includes CLI11: it matches tokens to subcommands, options
// and positionals. Everything the user reads (help, usage, errors) and every rule beyond
// plain matching (value checks, repeats, required values, environment fallbacks, defaults,
// the `help` subcommands) is ours, so the texts do not depend on the library's wording.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <ranges>

#include "render_detail.hpp"
#include "velmora/base/text.hpp"
#include "velmora/cli/command.hpp"

namespace velmora::cli {
namespace {

// One command of the tree paired with its CLI11 counterpart. `command` points into the caller's
// spec or into `owned_spec`, and `app` into the `CLI::App` that `parse_matches` holds, so both
// must outlive the node. Children are held by pointer so that their addresses stay fixed while
// CLI11 keeps a reference to `help_names`.
struct Node {
    const CommandSpec* command = nullptr;
    CLI::App* app = nullptr;
    std::string bin;                              // "velmora diag dpi"
    std::vector<CLI::Option*> options;            // parallel to command->args
    std::vector<std::unique_ptr<Node>> children;  // parallel to command->subcommands, then help
    std::unique_ptr<CommandSpec> owned_spec;      // the synthetic `help` command
    std::vector<std::string> help_names;          // what a `help` node was given
    bool is_help = false;
};

// Extras are allowed so that CLI11 collects unknown tokens instead of throwing; `parse_matches`
// picks them up afterwards and words the error itself.
void configure(CLI::App& app) {
    app.allow_extras(true);
    app.set_help_flag("-h,--help");
}

// Registers the command with CLI11 and recurses into its subcommands, extending `bin` on the way:
// "velmora" becomes "velmora diag", then "velmora diag dpi". A command that has subcommands also
// gets a `help` child, added last.
void build(Node& node, CLI::App& app, const CommandSpec& command, std::string bin) {
    node.command = &command;
    node.app = &app;
    node.bin = std::move(bin);
    configure(app);
    if (command.version) app.set_version_flag("-V,--version", *command.version);
    for (const auto& arg : command.args) {
        CLI::Option* opt = nullptr;
        switch (arg.kind) {
            case ArgSpec::Kind::Flag:
                opt = app.add_flag("--" + arg.long_name);
                break;
            case ArgSpec::Kind::Option:
                opt = app.add_option("--" + arg.long_name);
                break;
            case ArgSpec::Kind::Positional:
                // A name without dashes makes CLI11 treat the option as a positional.
                opt = app.add_option(arg.id);
                break;
        }
        // Keeps every repeat instead of failing inside CLI11, so `collect` can see a count above 1
        // and report it.
        if (arg.kind != ArgSpec::Kind::Flag)
            opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        // Must run once per argument, in order: `collect` uses one index for both `args` and
        // `options`.
        node.options.push_back(opt);
    }
    if (command.subcommands.empty()) return;
    // Zero is allowed because a missing subcommand is dealt with after the parse, with our own
    // text.
    app.require_subcommand(0, 1);
    for (const auto& sub : command.subcommands) {
        auto child = std::make_unique<Node>();
        build(*child, *app.add_subcommand(sub.name, sub.about), sub, node.bin + " " + sub.name);
        node.children.push_back(std::move(child));
    }
    auto help = std::make_unique<Node>();
    // On the heap because `command` keeps pointing at it when the node is moved into `children`.
    help->owned_spec = std::make_unique<CommandSpec>(help_command_spec());
    help->command = help->owned_spec.get();
    help->is_help = true;
    help->app = app.add_subcommand("help", help->command->about);
    help->bin = node.bin + " help";
    configure(*help->app);
    // CLI11 writes the words after `help` straight into this vector during the parse.
    help->app->add_option("command", help->help_names);
    node.children.push_back(std::move(help));
}

// The chosen chain of commands, root first.
std::vector<const Node*> chosen_chain(const Node& root) {
    // Starts with the root, so the chain is never empty and callers may use `back()`. For `velmora
    // diag dpi` it becomes root, `diag`, `dpi`.
    std::vector<const Node*> chain{&root};
    for (;;) {
        const Node* node = chain.back();
        // Without arguments this gives the subcommands that were parsed, not those that are
        // registered.
        const auto subs = node->app->get_subcommands();
        if (subs.empty()) return chain;
        const auto it = std::find_if(node->children.begin(), node->children.end(),
                                     [&](const auto& c) { return c->app == subs.front(); });
        if (it == node->children.end()) return chain;
        chain.push_back(it->get());
    }
}

Printed usage_error(std::string_view message, const Node& node) {
    return {ExitStatus::Usage, true, render_error(message, render_usage(*node.command, node.bin))};
}

std::string quoted_value(std::string_view value) {
    return base::escape_control(value);
}

// Tokens the matcher would read differently from the grammar: "--flag=value" (a flag takes
// no value) is rejected, and "--option=" becomes the option and an empty value, which the
// option's check then judges like any other value. Follows the subcommands as the matcher
// does, so a long name is looked up in the command it is given to.
std::variant<std::vector<std::string>, Printed> normalise(const Node& root,
                                                          std::span<const std::string> tokens) {
    std::vector<std::string> out;
    const Node* node = &root;
    bool options_ended = false;
    bool value_next = false;
    for (const auto& token : tokens) {
        // Comes before the other tests, so it also covers option values and tokens after `--`.
        if (!base::is_valid_utf8(token)) return usage_error("invalid UTF-8 was detected", root);
        out.push_back(token);
        if (options_ended) continue;
        // This token is the value of the option before it. Skipping it keeps a value such as
        // `list` in `--device list` from being taken for a subcommand.
        if (value_next) {
            value_next = false;
            continue;
        }
        if (token == "--") {
            options_ended = true;
            continue;
        }
        if (!token.starts_with("--")) {
            // Arguments in the tree have no short names, so there is nothing to look up for tokens
            // like `-h`.
            if (token.starts_with('-')) continue;
            const auto child =
                std::find_if(node->children.begin(), node->children.end(),
                             [&](const auto& c) { return c->command->name == token; });
            // Later long names are looked up in this child. A word that names no child, such as
            // the colour `ff0000`, leaves `node` where it is.
            if (child != node->children.end()) node = child->get();
            continue;
        }
        const auto eq = token.find('=');
        // For `--out=dir` the '=' is at 5, so 3 characters from position 2 give "out". Without '='
        // the count is npos and the rest of the token is taken.
        const std::string_view name =
            std::string_view(token).substr(2, eq == std::string::npos ? eq : eq - 2);
        const auto arg = std::find_if(
            node->command->args.begin(), node->command->args.end(), [&](const ArgSpec& a) {
                return a.kind != ArgSpec::Kind::Positional && a.long_name == name;
            });
        // Not an argument of this command (`--help`, or an unknown name): the token stays as it is
        // for CLI11.
        if (arg == node->command->args.end()) continue;
        if (eq == std::string::npos) {
            value_next = arg->kind == ArgSpec::Kind::Option;
        } else if (arg->kind == ArgSpec::Kind::Flag) {
            return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were "
                                           "expected",
                                           quoted_value(std::string_view(token).substr(eq + 1)),
                                           arg_display(*arg)),
                               *node);
        } else if (eq + 1 == token.size()) {
            // `--base=` becomes `--base` followed by an empty token. The change is made to the
            // copy in `out`, not to `token`.
            out.back().pop_back();
            out.emplace_back();
        }
    }
    return out;
}

// Gives nullopt for an accepted value, else the full error message. A fixed value set takes
// precedence: when there is one, `check` is not consulted. Names are compared exactly, including
// case.
std::optional<std::string> check_value(const ArgSpec& arg, std::string_view value) {
    if (!arg.possible_values.empty()) {
        const bool known = std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                                       [&](const PossibleValue& p) { return p.name == value; });
        if (known) return std::nullopt;
        std::vector<std::string_view> names;
        for (const auto& p : arg.possible_values) names.push_back(p.name);
        return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]",
                           quoted_value(value), arg_display(arg), fmt::join(names, ", "));
    }
    if (arg.check) {
        if (auto reason = arg.check(value)) {
            return fmt::format("invalid value '{}' for '{}': {}", quoted_value(value),
                               arg_display(arg), *reason);
        }
    }
    return std::nullopt;
}

// The values of one chosen command, or the first rule it breaks.
std::variant<Matches, Printed> collect(const Node& node) {
    Matches matches;
    matches.name = node.command->name;
    // Goes in tree order, so when several arguments are wrong the one listed first is reported,
    // not the one typed first.
    for (std::size_t i = 0; i < node.command->args.size(); ++i) {
        const ArgSpec& arg = node.command->args[i];
        const CLI::Option& opt = *node.options[i];
        // Tested before the flag branch, so a repeated flag is rejected too.
        if (opt.count() > 1) {
            return usage_error(
                fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg)),
                node);
        }
        if (arg.kind == ArgSpec::Kind::Flag) {
            if (opt.count() == 1) matches.flags.insert(arg.id);
            continue;
        }
        // Sources in order of precedence: the command line, the environment value, the default. A
        // value from the first two goes through `check_value`, so a bad variable is reported like
        // a bad option; the default is stored unchecked.
        std::optional<std::string> value;
        if (opt.count() == 1)
            value = opt.results().empty() ? std::string() : opt.results().front();
        else if (arg.env_value)
            value = arg.env_value;
        if (value) {
            if (auto error = check_value(arg, *value)) return usage_error(*error, node);
        } else if (arg.default_value) {
            value = arg.default_value;
        } else if (arg.required) {
            // Reached only when all three sources are empty.
            return usage_error(fmt::format("the following required arguments were not "
                                           "provided:\n  {}",
                                           arg_display(arg)),
                               node);
        }
        // An absent optional argument gets no entry, which `get_one` reports as nullopt.
        if (value) matches.values.emplace(arg.id, std::move(*value));
    }
    return matches;
}

std::string help_text(const Node& node) {
    return render_help(*node.command, node.bin);
}

}  // namespace

// Flags are kept in `flags`, so asking for one here gives nullopt.
std::optional<std::string> Matches::get_one(std::string_view id) const {
    const auto it = values.find(id);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// Works in stages, and the first to object decides the output: token clean-up, the CLI11 parse,
// leftover tokens, the rules of each chosen command, then `help` and a missing subcommand.
// Leftovers come before the rules, so `velmora diag lighting --foo` complains about `--foo` and
// not about the missing colour.
std::variant<Matches, Printed> parse_matches(const CommandSpec& root_spec,
                                             std::span<const std::string> args) {
    const std::string bin = program_name(
        args.empty() ? std::string_view() : std::string_view(args.front()), root_spec.name);
    CLI::App app(root_spec.about, root_spec.name);
    Node root;
    build(root, app, root_spec, bin);

    auto normalised = normalise(root, args.empty() ? args : args.subspan(1));
    if (auto* printed = std::get_if<Printed>(&normalised)) return std::move(*printed);
    auto tokens = std::get<std::vector<std::string>>(std::move(normalised));
    // CLI11's vector overload consumes tokens from the back, so `diag dpi --target 800` is passed
    // as 800, --target, dpi, diag.
    std::reverse(tokens.begin(), tokens.end());

    try {
        app.parse(tokens);
    } catch (const CLI::CallForVersion&) {
        return Printed{ExitStatus::Success, false,
                       fmt::format("{} {}\n", root_spec.name, root_spec.version.value_or(""))};
    } catch (const CLI::CallForHelp&) {
        // The last node of the chain is the deepest command reached, so `velmora diag -h` shows
        // the help of `diag`.
        return Printed{ExitStatus::Success, false, help_text(*chosen_chain(root).back())};
    } catch (const CLI::CallForAllHelp&) {
        return Printed{ExitStatus::Success, false, help_text(*chosen_chain(root).back())};
    } catch (const CLI::ArgumentMismatch& e) {
        // "--target: 1 required ... missing": an option given without its value.
        const auto chain = chosen_chain(root);
        const std::string_view what = e.what();
        const std::string_view name = what.substr(0, what.find(':'));
        // Deepest command first, so the usage line shown belongs to the nearest command that has
        // this option.
        for (const Node* node : chain | std::views::reverse) {
            for (const auto& arg : node->command->args) {
                if (arg.kind == ArgSpec::Kind::Option && "--" + arg.long_name == name) {
                    return usage_error(fmt::format("a value is required for '{}' but none was "
                                                   "supplied",
                                                   arg_display(arg)),
                                       *node);
                }
            }
        }
        // No option of the chain has that name, so CLI11's own wording is shown.
        return usage_error(what, *chain.back());
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what(), *chosen_chain(root).back());
    }

    const auto chain = chosen_chain(root);
    for (const Node* node : chain) {
        // `false` limits the list to this command's own leftovers, which ties the error to the
        // command that could not place the token.
        for (const auto& extra : node->app->remaining(false)) {
            if (extra == "--") continue;
            // In a command with subcommands a plain word can only be a misspelt name: `lst` at the
            // root gives "unrecognized subcommand 'lst'", while `--foo` is an unexpected argument.
            const bool names_command =
                !node->command->subcommands.empty() && !extra.starts_with('-');
            const std::string shown = quoted_value(extra);
            return usage_error(names_command ? fmt::format("unrecognized subcommand '{}'", shown)
                                             : fmt::format("unexpected argument '{}' found", shown),
                               *node);
        }
    }

    std::vector<Matches> collected;
    for (const Node* node : chain) {
        // `build` leaves `options` empty on a help node, so `collect` must not index into it.
        if (node->is_help) break;
        auto one = collect(*node);
        if (auto* printed = std::get_if<Printed>(&one)) return std::move(*printed);
        collected.push_back(std::get<Matches>(std::move(one)));
    }

    const Node& last = *chain.back();
    // A help node is always somebody's child, so the chain has at least two entries and the owner
    // is the one before last.
    if (last.is_help) {
        // `help` and a path of subcommand names, read from the command that owns it.
        const Node* current = chain[chain.size() - 2];
        // `velmora help diag dpi` steps from the root to `diag` to `dpi`; `velmora diag help dpi`
        // starts at `diag` and ends at the same text.
        for (const auto& name : last.help_names) {
            const auto it = std::find_if(current->children.begin(), current->children.end(),
                                         [&](const auto& c) { return c->command->name == name; });
            if (it == current->children.end())
                return usage_error(fmt::format("unrecognized subcommand '{}'", quoted_value(name)),
                                   *current);
            current = it->get();
        }
        return Printed{ExitStatus::Success, false, help_text(*current)};
    }
    if (last.command->subcommand_required) {
        // Named with nothing after it (anything else was rejected above): its help, as an
        // error.
        return Printed{ExitStatus::Usage, true, help_text(last)};
    }

    // Links the commands from the deepest up: each takes the previous `tail` as its subcommand and
    // then becomes the new one. The root is always collected, so `tail` is set when the loop ends.
    std::shared_ptr<const Matches> tail;
    for (auto& m : collected | std::views::reverse) {
        m.subcommand = std::move(tail);
        tail = std::make_shared<const Matches>(std::move(m));
    }
    return *tail;
}

}  // namespace velmora::cli
