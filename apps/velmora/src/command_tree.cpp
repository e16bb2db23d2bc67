/*
 * Builds the command tree as plain data: small helpers fill in `ArgSpec` and `CommandSpec` values,
 * and the three build functions nest them under the root. The parser matches tokens against this
 * tree and the help texts are rendered from it, so the order of arguments and subcommands here is
 * the order users see. The ids and subcommand names are also the keys the typed conversions look
 * up, so a rename has to be made on both sides.
 */
#include <cstdlib>
#include <utility>

#include "velmora/cli/cli.hpp"

namespace velmora::cli {
namespace {

constexpr const char* kDeviceHelp =
    "Run against the device whose name contains this string (case-insensitive) instead of "
    "auto-selecting. Useful when several devices are paired (e.g. a mouse and a keyboard over "
    "Bluetooth)";
constexpr const char* kWheelDeviceHelp =
    "Run against the device whose name contains this string (case-insensitive) instead of "
    "auto-selecting";
constexpr const char* kLightingDeviceHelp =
    "Run against the wired device whose name contains this string (case-insensitive). Useful "
    "when several keyboards are connected";
constexpr const char* kSensitivityHelp =
    "Set the auto-disengage sensitivity instead of toggling, keeping the current Free/Ratchet "
    "mode. N is 1-255 (the wheel's speed threshold to free-spin): lower = more sensitive; "
    "typical 10-40; 255 = permanent ratchet (only meaningful while in Ratchet mode; the current "
    "mode is always preserved). `0` is rejected \u2014 the device treats it as \"no change\"";

// For an option whose id is also its long name, so `--device` is read back as "device". The id is
// copied into `long_name` before it is moved from; swapping those two lines would leave the long
// name unspecified.
ArgSpec option(std::string id, std::string value_name, std::string help) {
    ArgSpec arg;
    arg.long_name = id;
    arg.id = std::move(id);
    arg.value_name = std::move(value_name);
    arg.help = std::move(help);
    return arg;
}

ArgSpec device_option(const char* help) {
    return option("device", "NAME", help);
}

// Adapts a typed parse function to a `ValueCheck`. The parsed value is dropped and only a
// rejection's reason is kept; the typed conversion later runs the same function on the same text,
// so check and conversion agree on what is valid.
template <class T, class Parse>
ValueCheck check_with(Parse parse) {
    return [parse](std::string_view text) -> std::optional<std::string> {
        auto value = parse(text);
        if (value) return std::nullopt;
        return std::move(value).error();
    };
}

// A command without subcommands; `subcommand_required` stays false, so naming it alone runs it
// instead of printing its help.
CommandSpec leaf(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
    CommandSpec command;
    command.name = std::move(name);
    command.about = std::move(about);
    command.args = std::move(args);
    return command;
}

// The names given to the leaves are compared one by one in `diag_command_from_matches`, which
// reads a name it does not list as `features`. A new leaf therefore needs a branch there too.
CommandSpec diag_command_tree() {
    ArgSpec target = option("target", "TARGET",
                            "DPI to set during the test. Must be one of the values reported by "
                            "the device's HID++ AdjustableDpi feature");
    target.check = check_with<std::uint16_t>(parse_dpi_target);

    // Filled in by hand because id and long name differ: the user types `--leave-flipped`, the
    // conversion asks for "leave_flipped".
    ArgSpec leave_flipped;
    leave_flipped.id = "leave_flipped";
    leave_flipped.kind = ArgSpec::Kind::Flag;
    leave_flipped.long_name = "leave-flipped";
    leave_flipped.help =
        "Leave the wheel in the toggled mode (skip the second toggle that restores the "
        "original). Useful for visually verifying the flip";

    ArgSpec sensitivity = option("sensitivity", "N", kSensitivityHelp);
    sensitivity.check = check_with<std::uint8_t>(parse_sensitivity);

    // A positional has no long name; the parser registers it under its id.
    ArgSpec color;
    color.id = "color";
    color.kind = ArgSpec::Kind::Positional;
    color.value_name = "COLOR";
    color.required = true;
    color.help = "Colour as `RRGGBB` hex (e.g. `ff0000` for red)";

    ArgSpec method = option("method", "METHOD", "Which HID++ lighting path to drive");
    // Taken from the same function as the accepted values, because the parser does not check a
    // default against `possible_values`.
    method.default_value = lighting_method_possible_value(LightingMethod::Auto).name;
    for (const auto m : {LightingMethod::Auto, LightingMethod::Effects, LightingMethod::PerKey})
        method.possible_values.push_back(lighting_method_possible_value(m));

    // No default here: leaving it out yields an empty `WheelArgs::resolution`, which stays
    // distinct from both accepted values.
    ArgSpec resolution = option("resolution", "RESOLUTION",
                                "Resolution to write directly to the device. This does not update "
                                "config.toml; use the GUI or TOML for persistent reconnect "
                                "behavior");
    for (const auto r : {WheelResolution::Low, WheelResolution::High})
        resolution.possible_values.push_back(wheel_resolution_possible_value(r));

    CommandSpec diag;
    diag.name = "diag";
    diag.about = "Real-device round-trip smoke tests against the HID++ write path";
    diag.subcommand_required = true;
    // `device_option` is called afresh for each leaf, while the other arguments are moved into the
    // single leaf that owns them.
    diag.subcommands = {
        leaf("features", "Dump every HID++ feature the active device reports"),
        leaf("controls", "Dump HID++ 0x1b04 reprogrammable controls and capability flags",
             {device_option(kDeviceHelp)}),
        leaf("dpi",
             "Read DPI \u2192 write a small delta \u2192 read back \u2192 restore \u2192 report",
             {std::move(target), device_option(kDeviceHelp)}),
        leaf("smartshift",
             "Read SmartShift mode \u2192 toggle \u2192 read back \u2192 toggle back \u2192 report",
             {std::move(leave_flipped), std::move(sensitivity), device_option(kDeviceHelp)}),
        leaf("lighting", "Set a wired RGB keyboard to a solid colour (e.g. `ff0000` for red)",
             {std::move(color), device_option(kLightingDeviceHelp), std::move(method)}),
        leaf("wheel", "Read or set the HID++ 0x2121 wheel reporting resolution",
             {std::move(resolution), device_option(kWheelDeviceHelp)}),
    };
    return diag;
}

}  // namespace

// The environment is read during this call, so the tree holds a snapshot and a later change to the
// variable has no effect on it. For `base` the command line wins over the variable; with neither,
// the value stays absent.
std::vector<ArgSpec> build_sync_args() {
    ArgSpec base =
        option("base", "BASE", "Override automatic mirror discovery with one uniform asset origin");
    base.env_name = std::string(kAssetsEnv);
    // A variable that is set but empty (`VELMORA_ASSETS= velmora ...`) names no origin.
    if (const char* value = std::getenv(base.env_name->c_str()); value && *value)
        base.env_value = value;

    ArgSpec out = option("out", "OUT",
                         "Destination directory. The default matches the resources path that the "
                         "settings application `velmora-gui` declares for its bundle in its "
                         "package manifest");
    // The conversion falls back to the same constant, so both places name one directory.
    out.default_value = std::string(kDefaultAssetsOut);

    std::vector<ArgSpec> args;
    args.push_back(std::move(base));
    args.push_back(std::move(out));
    return args;
}

CommandSpec build_assets_subcommands() {
    CommandSpec assets;
    assets.name = "assets";
    assets.about = "Manage assets fetched from Velmora's asset mirrors";
    assets.subcommand_required = true;
    assets.subcommands = {
        leaf("sync",
             "Download every device's bundle-required files from the fastest available mirror",
             build_sync_args()),
    };
    return assets;
}

// `subcommand_required` is left false on the root, unlike on `assets` and `diag`: a bare `velmora`
// passes the parser and is rejected by `cli_from_matches` with `kMissingSubcommand`, whereas a
// bare `velmora diag` gets its help as an error.
CommandSpec build_cli_command() {
    CommandSpec root;
    root.name = "velmora";
    root.version = "0.6.22";
    root.about = "Velmora: a local-first companion for Logitech HID++ peripherals.";
    root.subcommands.push_back(leaf("list", "List connected Logitech HID++ devices"));
    root.subcommands.push_back(build_assets_subcommands());
    root.subcommands.push_back(diag_command_tree());
    return root;
}

}  // namespace velmora::cli
