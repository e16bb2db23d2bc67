#pragma once
// The typed command line of `velmora`: the tree that is parsed, and the values the commands
// receive.

#include <cstdint>
#include <expected>
#include <hidpp/feature_values.hpp>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/assets/sync.hpp"
#include "velmora/cli/command.hpp"
#include "velmora/hid/write/lighting.hpp"

namespace velmora::cli {

// Which HID++ lighting path the lighting diagnostic drives; `debug_name` gives "Auto",
// "Effects" or "PerKey".
using LightingMethod = hid::LightingMethod;

using WheelResolution = hidpp::WheelResolution;

struct ListArgs {
    bool operator==(const ListArgs&) const = default;
};
struct FeaturesArgs {
    bool operator==(const FeaturesArgs&) const = default;
};
struct ControlsArgs {
    std::optional<std::string> device;
    bool operator==(const ControlsArgs&) const = default;
};
struct DpiArgs {
    std::optional<std::uint16_t> target;
    std::optional<std::string> device;
    bool operator==(const DpiArgs&) const = default;
};
struct SmartshiftArgs {
    bool leave_flipped = false;
    std::optional<std::uint8_t> sensitivity;  // never 0
    std::optional<std::string> device;
    bool operator==(const SmartshiftArgs&) const = default;
};
struct LightingArgs {
    std::string color;  // passed on unchanged
    std::optional<std::string> device;
    LightingMethod method = LightingMethod::Auto;
    bool operator==(const LightingArgs&) const = default;
};
struct WheelArgs {
    std::optional<WheelResolution> resolution;
    std::optional<std::string> device;
    bool operator==(const WheelArgs&) const = default;
};

using DiagCommand =
    std::variant<FeaturesArgs, ControlsArgs, DpiArgs, SmartshiftArgs, LightingArgs, WheelArgs>;

using SyncArgs = assets::SyncArgs;
// `assets sync`: its arguments go to the asset sync unchanged.
struct AssetsSync {
    SyncArgs args;
    bool operator==(const AssetsSync& other) const {
        return args.out == other.args.out && args.base == other.args.base;
    }
};
using AssetsCommand = std::variant<AssetsSync>;

using Command = std::variant<ListArgs, DiagCommand, AssetsCommand>;

struct Cli {
    Command command;
    bool operator==(const Cli&) const = default;
};

// The whole command tree, ready for the parser. Environment fallbacks (VELMORA_ASSETS) are
// read here.
CommandSpec build_cli_command();
// `assets` with its one subcommand `sync`, whose options `build_sync_args` gives.
CommandSpec build_assets_subcommands();
std::vector<ArgSpec> build_sync_args();
inline constexpr std::string_view kAssetsEnv = "VELMORA_ASSETS";
inline constexpr std::string_view kDefaultAssetsOut = "crates/velmora-gui/assets";

// Value checks of the arguments: the value, or the reason it is rejected.
std::expected<std::uint8_t, std::string> parse_sensitivity(std::string_view text);
std::expected<std::uint16_t, std::string> parse_dpi_target(std::string_view text);
PossibleValue lighting_method_possible_value(LightingMethod method);
PossibleValue wheel_resolution_possible_value(WheelResolution resolution);

// Typed conversions. The parser has enforced every rule of the tree, so only the root's
// conversion can fail: when no subcommand was given.
inline constexpr std::string_view kMissingSubcommand =
    "a subcommand is required but one was not provided";
std::expected<Cli, std::string> cli_from_matches(const Matches& root);
DiagCommand diag_command_from_matches(const Matches& diag);
ControlsArgs controls_args_from_matches(const Matches& matches);
DpiArgs dpi_args_from_matches(const Matches& matches);
SmartshiftArgs smartshift_args_from_matches(const Matches& matches);
LightingArgs lighting_args_from_matches(const Matches& matches);
WheelArgs wheel_args_from_matches(const Matches& matches);
AssetsCommand assets_command_from_matches(const Matches& assets);
SyncArgs sync_args_from_matches(const Matches& matches);

// Parses the process arguments into a `Cli`, or prints help, version or the rejection on
// `out`/`err` and gives the status the process ends with.
std::variant<Cli, ExitStatus> parse_command_line(std::span<const std::string> args,
                                                 std::ostream& out, std::ostream& err);

}  // namespace velmora::cli
