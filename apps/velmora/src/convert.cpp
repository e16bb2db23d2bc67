/*
 * Turns the parser's string matches into the typed `Cli`, and ties the whole command line together
 * in `parse_command_line`. That function builds the tree, parses against it, and either prints the
 * parser's text and returns its status or converts the matches. Conversion walks down the chosen
 * subcommands by name, with one function filling each argument struct.
 */
#include <ostream>

#include "velmora/cli/cli.hpp"

namespace velmora::cli {
namespace {

// The parser has run every check, so a value that is present is well-formed; these read it.
std::optional<std::string> text(const Matches& m, std::string_view id) {
    return m.get_one(id);
}

// Runs the parse function that served as the argument's check. Absent gives nullopt, and so would
// a rejected text, which the check has already ruled out.
template <class T, class Parse>
std::optional<T> typed(const Matches& m, std::string_view id, Parse parse) {
    const auto value = m.get_one(id);
    if (!value) return std::nullopt;
    const auto parsed = parse(*value);
    return parsed ? std::optional<T>(*parsed) : std::nullopt;
}

// Inverse of `lighting_method_possible_value`: it tries each method and compares names, so the
// spelling is defined in one place. A new method must be added to this list and to the one in the
// command tree.
std::optional<LightingMethod> lighting_method_named(std::string_view name) {
    for (const auto m : {LightingMethod::Auto, LightingMethod::Effects, LightingMethod::PerKey})
        if (lighting_method_possible_value(m).name == name) return m;
    return std::nullopt;
}

std::optional<WheelResolution> wheel_resolution_named(std::string_view name) {
    for (const auto r : {WheelResolution::Low, WheelResolution::High})
        if (wheel_resolution_possible_value(r).name == name) return r;
    return std::nullopt;
}

}  // namespace

ControlsArgs controls_args_from_matches(const Matches& m) {
    return {text(m, "device")};
}

DpiArgs dpi_args_from_matches(const Matches& m) {
    return {typed<std::uint16_t>(m, "target", parse_dpi_target), text(m, "device")};
}

SmartshiftArgs smartshift_args_from_matches(const Matches& m) {
    // Positional initialisation: the order must follow the fields of `SmartshiftArgs`.
    return {m.get_flag("leave_flipped"), typed<std::uint8_t>(m, "sensitivity", parse_sensitivity),
            text(m, "device")};
}

LightingArgs lighting_args_from_matches(const Matches& m) {
    LightingArgs args;
    args.color = text(m, "color").value_or("");
    args.device = text(m, "device");
    args.method =
        lighting_method_named(text(m, "method").value_or("")).value_or(LightingMethod::Auto);
    return args;
}

WheelArgs wheel_args_from_matches(const Matches& m) {
    WheelArgs args;
    if (const auto name = text(m, "resolution")) args.resolution = wheel_resolution_named(*name);
    args.device = text(m, "device");
    return args;
}

DiagCommand diag_command_from_matches(const Matches& diag) {
    // Dereferenced unchecked; the caller must have made sure that a subcommand is present.
    const Matches& sub = *diag.subcommand;
    if (sub.name == "controls") return controls_args_from_matches(sub);
    if (sub.name == "dpi") return dpi_args_from_matches(sub);
    if (sub.name == "smartshift") return smartshift_args_from_matches(sub);
    if (sub.name == "lighting") return lighting_args_from_matches(sub);
    if (sub.name == "wheel") return wheel_args_from_matches(sub);
    // What remains is `features`, the one diagnostic without arguments.
    return FeaturesArgs{};
}

SyncArgs sync_args_from_matches(const Matches& m) {
    SyncArgs args;
    // Always present: the option has a default.
    args.out = text(m, "out").value_or(std::string(kDefaultAssetsOut));
    // Stays empty when neither `--base` nor a non-empty variable gave an origin.
    args.base = text(m, "base");
    return args;
}

AssetsCommand assets_command_from_matches(const Matches& assets) {
    return AssetsSync{sync_args_from_matches(*assets.subcommand)};
}

std::expected<Cli, std::string> cli_from_matches(const Matches& root) {
    if (!root.subcommand) return std::unexpected(std::string(kMissingSubcommand));
    const Matches& sub = *root.subcommand;
    // Testing `sub.subcommand` here is what allows the conversion to dereference it; without one,
    // control falls through to the error at the end.
    if (sub.name == "diag" && sub.subcommand) return Cli{diag_command_from_matches(sub)};
    if (sub.name == "list") return Cli{ListArgs{}};
    if (sub.name == "assets" && sub.subcommand) return Cli{assets_command_from_matches(sub)};
    return std::unexpected(std::string(kMissingSubcommand));
}

std::variant<Cli, ExitStatus> parse_command_line(std::span<const std::string> args,
                                                 std::ostream& out, std::ostream& err) {
    const CommandSpec root = build_cli_command();
    auto parsed = parse_matches(root, args);
    if (auto* printed = std::get_if<Printed>(&parsed)) {
        (printed->to_stderr ? err : out) << printed->text << std::flush;
        return printed->status;
    }
    auto cli = cli_from_matches(std::get<Matches>(parsed));
    if (cli) return *std::move(cli);
    // Shown like the parser's own errors, with the root's usage line.
    const CommandSpec tree = build_cli_command();
    // With no arguments at all there is no program path, and the root command's name is shown
    // instead.
    const std::string bin =
        program_name(args.empty() ? "" : std::string_view(args.front()), tree.name);
    err << render_error(cli.error(), render_usage(tree, bin)) << std::flush;
    return ExitStatus::Usage;
}

}  // namespace velmora::cli
