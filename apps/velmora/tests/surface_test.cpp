// The command-line surface as a user meets it: argv in, status and both streams out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "velmora/cli/cli.hpp"

namespace velmora::cli {
namespace {

struct Outcome {
    std::variant<Cli, ExitStatus> parsed;
    std::string out;
    std::string err;

    int status() const {
        return std::holds_alternative<Cli>(parsed) ? -1
                                                   : static_cast<int>(std::get<ExitStatus>(parsed));
    }
};

Outcome parse(std::vector<std::string> args, std::string program = "velmora") {
    args.insert(args.begin(), std::move(program));
    std::ostringstream out, err;
    auto parsed = parse_command_line(args, out, err);
    return {std::move(parsed), out.str(), err.str()};
}

std::string usage_error(std::string_view message, std::string_view usage) {
    return std::string("error: ")
        .append(message)
        .append("\n\nUsage: ")
        .append(usage)
        .append("\n\nFor more information, try '--help'.\n");
}

struct Rejection {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
};

class Rejected : public testing::TestWithParam<Rejection> {
  protected:
    // The tree reads the asset origin's variable; the caller's must not leak in.
    void SetUp() override { ::unsetenv("VELMORA_ASSETS"); }
};

TEST_P(Rejected, PrintsTheErrorUsageAndHintOnStderrWithStatus2) {
    const auto& c = GetParam();
    const Outcome o = parse(c.args);
    EXPECT_EQ(o.status(), 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, usage_error(c.message, c.usage));
}

INSTANTIATE_TEST_SUITE_P(
    Surface, Rejected,
    testing::Values(
        Rejection{{}, "a subcommand is required but one was not provided", "velmora [COMMAND]"},
        Rejection{
            {"diag", "smartshift", "--sensitivity", "0"},
            "invalid value '0' for '--sensitivity <N>': number would be zero for non-zero type",
            "velmora diag smartshift [OPTIONS]"},
        Rejection{
            {"diag", "smartshift", "--sensitivity", "256"},
            "invalid value '256' for '--sensitivity <N>': number too large to fit in target type",
            "velmora diag smartshift [OPTIONS]"},
        Rejection{{"diag", "smartshift", "--sensitivity", "-1"},
                  "invalid value '-1' for '--sensitivity <N>': invalid digit found in string",
                  "velmora diag smartshift [OPTIONS]"},
        Rejection{
            {"diag", "smartshift", "--sensitivity", ""},
            "invalid value '' for '--sensitivity <N>': cannot parse integer from empty string",
            "velmora diag smartshift [OPTIONS]"},
        Rejection{
            {"diag", "smartshift", "--sensitivity="},
            "invalid value '' for '--sensitivity <N>': cannot parse integer from empty string",
            "velmora diag smartshift [OPTIONS]"},
        Rejection{{"diag", "smartshift", "--sensitivity", "1", "--sensitivity", "2"},
                  "the argument '--sensitivity <N>' cannot be used multiple times",
                  "velmora diag smartshift [OPTIONS]"},
        Rejection{{"diag", "smartshift", "--leave-flipped", "--leave-flipped"},
                  "the argument '--leave-flipped' cannot be used multiple times",
                  "velmora diag smartshift [OPTIONS]"},
        Rejection{{"diag", "smartshift", "--leave-flipped=false"},
                  "unexpected value 'false' for '--leave-flipped' found; no more were expected",
                  "velmora diag smartshift [OPTIONS]"},
        Rejection{{"diag", "dpi", "--target", "70000"},
                  "invalid value '70000' for '--target <TARGET>': 70000 is not in 0..=65535",
                  "velmora diag dpi [OPTIONS]"},
        Rejection{{"diag", "dpi", "--target=-1"},
                  "invalid value '-1' for '--target <TARGET>': -1 is not in 0..=65535",
                  "velmora diag dpi [OPTIONS]"},
        Rejection{{"diag", "dpi", "--target", "12ab"},
                  "invalid value '12ab' for '--target <TARGET>': invalid digit found in string",
                  "velmora diag dpi [OPTIONS]"},
        Rejection{{"diag", "dpi", "--target"},
                  "a value is required for '--target <TARGET>' but none was supplied",
                  "velmora diag dpi [OPTIONS]"},
        Rejection{{"diag", "lighting"},
                  "the following required arguments were not provided:\n  <COLOR>",
                  "velmora diag lighting [OPTIONS] <COLOR>"},
        Rejection{{"diag", "lighting", "ff0000", "00ff00"},
                  "unexpected argument '00ff00' found",
                  "velmora diag lighting [OPTIONS] <COLOR>"},
        Rejection{
            {"diag", "lighting", "ff0000", "--method", "Auto"},
            "invalid value 'Auto' for '--method <METHOD>'\n  [possible values: auto, effects, "
            "perkey]",
            "velmora diag lighting [OPTIONS] <COLOR>"},
        Rejection{{"diag", "lighting", "ff0000", "--leave-flipped=1"},
                  "unexpected argument '--leave-flipped=1' found",
                  "velmora diag lighting [OPTIONS] <COLOR>"},
        Rejection{{"diag", "wheel", "--resolution", "bogus"},
                  "invalid value 'bogus' for '--resolution <RESOLUTION>'\n  [possible values: low, "
                  "high]",
                  "velmora diag wheel [OPTIONS]"},
        Rejection{{"diag", "features", "--device", "mx"},
                  "unexpected argument '--device' found",
                  "velmora diag features"},
        Rejection{{"--device", "mx", "list"},
                  "unexpected argument '--device' found",
                  "velmora [COMMAND]"},
        Rejection{{"list", "--all"}, "unexpected argument '--all' found", "velmora list"},
        Rejection{{"assets", "sync", "--base"},
                  "a value is required for '--base <BASE>' but none was supplied",
                  "velmora assets sync [OPTIONS]"},
        Rejection{{"assets", "sync", "--out", "a", "--out", "b"},
                  "the argument '--out <OUT>' cannot be used multiple times",
                  "velmora assets sync [OPTIONS]"},
        Rejection{{"assets", "sync", "dest"},
                  "unexpected argument 'dest' found",
                  "velmora assets sync [OPTIONS]"},
        Rejection{{"assets", "--out", "dest"},
                  "unexpected argument '--out' found",
                  "velmora assets <COMMAND>"},
        Rejection{
            {"assets", "fetch"}, "unrecognized subcommand 'fetch'", "velmora assets <COMMAND>"},
        Rejection{{"help", "assets", "prune"},
                  "unrecognized subcommand 'prune'",
                  "velmora assets <COMMAND>"},
        Rejection{{"list", "diag"}, "unexpected argument 'diag' found", "velmora list"},
        Rejection{{"diag", "-V"}, "unexpected argument '-V' found", "velmora diag <COMMAND>"},
        Rejection{{"frobnicate"}, "unrecognized subcommand 'frobnicate'", "velmora [COMMAND]"},
        Rejection{
            {"diag", "battery"}, "unrecognized subcommand 'battery'", "velmora diag <COMMAND>"},
        Rejection{{"Diag"}, "unrecognized subcommand 'Diag'", "velmora [COMMAND]"},
        Rejection{{"help", "bogus"}, "unrecognized subcommand 'bogus'", "velmora [COMMAND]"},
        Rejection{
            {"help", "diag", "bogus"}, "unrecognized subcommand 'bogus'", "velmora diag <COMMAND>"},
        Rejection{{"diag", "dpi", "--device", std::string("\xff")},
                  "invalid UTF-8 was detected",
                  "velmora [COMMAND]"},
        // Echoed user text never carries raw control characters to the terminal.
        Rejection{
            {"diag", "dpi", "--target", "\x1b[2J"},
            "invalid value '\\u{1b}[2J' for '--target <TARGET>': invalid digit found in string",
            "velmora diag dpi [OPTIONS]"}));

TEST(Surface, UsageLinesNameTheProgramByTheFileNameOfItsPath) {
    const Outcome o = parse({}, "/opt/tools/vm");
    EXPECT_EQ(o.err,
              usage_error("a subcommand is required but one was not provided", "vm [COMMAND]"));
    EXPECT_EQ(parse({"--version"}, "/opt/tools/vm").out, "velmora 0.6.22\n");
}

TEST(Surface, VersionIsOnStdoutWithStatus0) {
    for (const char* flag : {"--version", "-V"}) {
        const Outcome o = parse({flag});
        EXPECT_EQ(o.status(), 0);
        EXPECT_EQ(o.out, "velmora 0.6.22\n");
        EXPECT_EQ(o.err, "");
    }
}

// The one command tree that must come out exactly: what `velmora diag lighting --help` shows.
constexpr std::string_view kLightingHelp =
    "Set a wired RGB keyboard to a solid colour (e.g. `ff0000` for red)\n"
    "\n"
    "Usage: velmora diag lighting [OPTIONS] <COLOR>\n"
    "\n"
    "Arguments:\n"
    "  <COLOR>\n"
    "          Colour as `RRGGBB` hex (e.g. `ff0000` for red)\n"
    "\n"
    "Options:\n"
    "      --device <NAME>\n"
    "          Run against the wired device whose name contains this string (case-insensitive). "
    "Useful when several keyboards are connected\n"
    "\n"
    "      --method <METHOD>\n"
    "          Which HID++ lighting path to drive\n"
    "\n"
    "          Possible values:\n"
    "          - auto:    Prefer 0x8070 ColorLedEffects, fall back to 0x8080 per-key (default)\n"
    "          - effects: Force 0x8070 ColorLedEffects (the fixed-effect onboard override)\n"
    "          - perkey:  Force 0x8080 PerKeyLighting (the per-key stream)\n"
    "\n"
    "          [default: auto]\n"
    "\n"
    "  -h, --help\n"
    "          Print help\n";

constexpr std::string_view kSyncHelp =
    "Download every device's bundle-required files from the fastest available mirror\n"
    "\n"
    "Usage: velmora assets sync [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --base <BASE>\n"
    "          Override automatic mirror discovery with one uniform asset origin\n"
    "\n"
    "          [env: VELMORA_ASSETS]\n"
    "\n"
    "      --out <OUT>\n"
    "          Destination directory. The default matches the resources path that the settings "
    "application `velmora-gui` declares for its bundle in its package manifest\n"
    "\n"
    "          [default: crates/velmora-gui/assets]\n"
    "\n"
    "  -h, --help\n"
    "          Print help\n";

TEST(Surface, LightingHelpIsExact) {
    EXPECT_EQ(parse({"diag", "lighting", "--help"}).out, kLightingHelp);
}

struct HelpCase {
    std::vector<std::string> path;  // subcommand names
    std::vector<std::string> shows;
    std::vector<std::string> hides;
};

class Help : public testing::TestWithParam<HelpCase> {
  protected:
    // The tree reads the asset origin's variable; the caller's must not leak in.
    void SetUp() override { ::unsetenv("VELMORA_ASSETS"); }
};

// Every way of asking gives the same text on stdout with status 0.
TEST_P(Help, SameTextByFlagsAndHelpSubcommands) {
    const auto& c = GetParam();
    std::vector<std::string> long_flag = c.path, short_flag = c.path, by_root = {"help"};
    long_flag.push_back("--help");
    short_flag.push_back("-h");
    by_root.insert(by_root.end(), c.path.begin(), c.path.end());
    const Outcome reference = parse(long_flag);
    ASSERT_EQ(reference.status(), 0);
    EXPECT_EQ(reference.err, "");
    for (const auto& text : c.shows) EXPECT_NE(reference.out.find(text), std::string::npos) << text;
    for (const auto& text : c.hides) EXPECT_EQ(reference.out.find(text), std::string::npos) << text;

    std::vector<std::vector<std::string>> others{short_flag, by_root};
    if (c.path.size() == 2) others.push_back({c.path[0], "help", c.path[1]});
    for (const auto& args : others) {
        const Outcome o = parse(args);
        EXPECT_EQ(o.status(), 0);
        EXPECT_EQ(o.out, reference.out) << testing::PrintToString(args);
        EXPECT_EQ(o.err, "");
    }
}

const std::string kDeviceHelp =
    "Run against the device whose name contains this string (case-insensitive) instead of "
    "auto-selecting. Useful when several devices are paired (e.g. a mouse and a keyboard over "
    "Bluetooth)";

INSTANTIATE_TEST_SUITE_P(
    Surface, Help,
    testing::Values(
        HelpCase{{},
                 {"Velmora: a local-first companion for Logitech HID++ peripherals.\n",
                  "Usage: velmora [COMMAND]\n",
                  "Commands:\n"
                  "  list    List connected Logitech HID++ devices\n"
                  "  assets  Manage assets fetched from Velmora's asset mirrors\n"
                  "  diag    Real-device round-trip smoke tests against the HID++ write path\n"
                  "  help    Print this message or the help of the given subcommand(s)\n",
                  "-V, --version"},
                 {}},
        HelpCase{{"assets"},
                 {"Manage assets fetched from Velmora's asset mirrors\n\nUsage: velmora assets "
                  "<COMMAND>\n",
                  "  sync  Download every device's bundle-required files from the fastest "
                  "available mirror\n",
                  "  help  Print this message or the help of the given subcommand(s)\n"},
                 {"--version", "--base"}},
        HelpCase{{"assets", "sync"}, {std::string(kSyncHelp)}, {"--version"}},
        HelpCase{{"list"},
                 {"List connected Logitech HID++ devices\n\nUsage: velmora list\n"},
                 {"--version"}},
        HelpCase{
            {"diag"},
            {"Usage: velmora diag <COMMAND>\n",
             "  features    Dump every HID++ feature the active device reports\n",
             "  controls    Dump HID++ 0x1b04 reprogrammable controls and capability flags\n",
             "  dpi         Read DPI \u2192 write a small delta \u2192 read back \u2192 restore "
             "\u2192 report\n",
             "  smartshift  Read SmartShift mode \u2192 toggle \u2192 read back \u2192 toggle "
             "back \u2192 report\n",
             "  lighting    Set a wired RGB keyboard to a solid colour (e.g. `ff0000` for red)\n",
             "  wheel       Read or set the HID++ 0x2121 wheel reporting resolution\n"},
            {"--version"}},
        HelpCase{{"diag", "features"}, {"Usage: velmora diag features\n"}, {"--device"}},
        HelpCase{{"diag", "controls"}, {"--device <NAME>\n          " + kDeviceHelp + "\n"}, {}},
        HelpCase{
            {"diag", "dpi"},
            {"--target <TARGET>\n          DPI to set during the test. Must be one of the values "
             "reported by the device's HID++ AdjustableDpi feature\n",
             "--device <NAME>\n          " + kDeviceHelp + "\n"},
            {}},
        HelpCase{{"diag", "smartshift"},
                 {"      --leave-flipped\n          Leave the wheel in the toggled mode (skip the "
                  "second toggle that restores the original). Useful for visually verifying the "
                  "flip\n",
                  "--sensitivity <N>\n          Set the auto-disengage sensitivity instead of "
                  "toggling, keeping the current Free/Ratchet mode. N is 1-255 (the wheel's speed "
                  "threshold to free-spin): lower = more sensitive; typical 10-40; 255 = permanent "
                  "ratchet (only meaningful while in Ratchet mode; the current mode is always "
                  "preserved). `0` is rejected \u2014 the device treats it as \"no change\"\n",
                  "--device <NAME>\n          " + kDeviceHelp + "\n"},
                 {}},
        HelpCase{
            {"diag", "wheel"},
            {"--resolution <RESOLUTION>\n          Resolution to write directly to the device. "
             "This does not update config.toml; use the GUI or TOML for persistent reconnect "
             "behavior\n",
             "- low:  One report per physical ratchet step\n",
             "- high: Fine-grained reports between ratchet steps\n",
             "--device <NAME>\n          Run against the device whose name contains this "
             "string (case-insensitive) instead of auto-selecting\n"},
            {"Useful when"}},
        HelpCase{{"diag", "lighting"}, {std::string(kLightingHelp)}, {kDeviceHelp}}));

TEST(Surface, DiagAlonePrintsItsHelpAsAnError) {
    const Outcome alone = parse({"diag"});
    EXPECT_EQ(alone.status(), 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err, parse({"diag", "--help"}).out);
}

TEST(Surface, AssetsAlonePrintsItsHelpAsAnError) {
    ::unsetenv("VELMORA_ASSETS");
    const Outcome alone = parse({"assets"});
    EXPECT_EQ(alone.status(), 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err, parse({"assets", "--help"}).out);
}

// The variable is read when the tree is built, and stands in for an absent --base only.
TEST(Surface, AssetsBaseFallsBackToTheEnvironment) {
    struct Case {
        std::optional<std::string> env;
        std::vector<std::string> args;
        std::optional<std::string> base;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}, std::nullopt},
        {"http://127.0.0.1:9/mirror", {}, "http://127.0.0.1:9/mirror"},
        {"http://env", {"--base", "http://arg"}, "http://arg"},
        {"http://env", {"--base="}, ""},
        {"", {}, std::nullopt},  // set but empty names no origin
        {std::nullopt, {"--base", ""}, ""},
    };
    for (const auto& c : cases) {
        if (c.env)
            ::setenv("VELMORA_ASSETS", c.env->c_str(), 1);
        else
            ::unsetenv("VELMORA_ASSETS");
        std::vector<std::string> args{"assets", "sync"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = parse(args);
        ASSERT_TRUE(std::holds_alternative<Cli>(o.parsed)) << o.err;
        const Cli expected{AssetsCommand{AssetsSync{{"crates/velmora-gui/assets", c.base}}}};
        EXPECT_EQ(std::get<Cli>(o.parsed), expected)
            << c.env.value_or("(unset)") << " " << testing::PrintToString(c.args);
    }
    ::unsetenv("VELMORA_ASSETS");
}

TEST(Surface, AssetsHelpNamesTheVariableButNeverShowsItsValue) {
    ::setenv("VELMORA_ASSETS", "https://user:s3cret@mirror.example", 1);
    const Outcome o = parse({"assets", "sync", "--help"});
    ::unsetenv("VELMORA_ASSETS");
    EXPECT_EQ(o.status(), 0);
    EXPECT_EQ(o.out, kSyncHelp);
}

TEST(Surface, HelpOfHelp) {
    const Outcome o = parse({"help", "help"});
    EXPECT_EQ(o.status(), 0);
    EXPECT_NE(o.out.find("Usage: velmora help [COMMAND]\n"), std::string::npos);
}

struct Accepted {
    std::vector<std::string> args;
    Cli cli;
};

class Parsed : public testing::TestWithParam<Accepted> {
  protected:
    // The tree reads the asset origin's variable; the caller's must not leak in.
    void SetUp() override { ::unsetenv("VELMORA_ASSETS"); }
};

TEST_P(Parsed, GivesTheTypedCommandAndPrintsNothing) {
    const Outcome o = parse(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<Cli>(o.parsed)) << o.err;
    EXPECT_EQ(std::get<Cli>(o.parsed), GetParam().cli);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Surface, Parsed,
    testing::Values(
        Accepted{{"list"}, {ListArgs{}}}, Accepted{{"list", "--"}, {ListArgs{}}},
        Accepted{{"assets", "sync", "--out", "/tmp/a b", "--base", "http://127.0.0.1:8080"},
                 {AssetsCommand{AssetsSync{{"/tmp/a b", "http://127.0.0.1:8080"}}}}},
        Accepted{{"assets", "sync", "--out=--base"},
                 {AssetsCommand{AssetsSync{{"--base", std::nullopt}}}}},
        Accepted{{"diag", "features"}, {DiagCommand{FeaturesArgs{}}}},
        Accepted{{"diag", "controls", "--device", "MX Master"},
                 {DiagCommand{ControlsArgs{"MX Master"}}}},
        Accepted{{"diag", "dpi"}, {DiagCommand{DpiArgs{}}}},
        Accepted{{"diag", "dpi", "--target", "0"}, {DiagCommand{DpiArgs{0, std::nullopt}}}},
        Accepted{{"diag", "dpi", "--target=65535", "--device="}, {DiagCommand{DpiArgs{65535, ""}}}},
        Accepted{{"diag", "smartshift"}, {DiagCommand{SmartshiftArgs{}}}},
        Accepted{{"diag", "smartshift", "--sensitivity", "+40"},
                 {DiagCommand{SmartshiftArgs{false, 40, std::nullopt}}}},
        Accepted{{"diag", "smartshift", "--leave-flipped", "--sensitivity=255", "--device", "--x"},
                 {DiagCommand{SmartshiftArgs{true, 255, "--x"}}}},
        Accepted{{"diag", "lighting", "#ff0000"},
                 {DiagCommand{LightingArgs{"#ff0000", std::nullopt, LightingMethod::Auto}}}},
        Accepted{{"diag", "lighting", "--method", "perkey", "00FF00", "--device", "G915"},
                 {DiagCommand{LightingArgs{"00FF00", "G915", LightingMethod::PerKey}}}},
        Accepted{{"diag", "lighting", "--method=effects", "--", "-x"},
                 {DiagCommand{LightingArgs{"-x", std::nullopt, LightingMethod::Effects}}}},
        Accepted{{"diag", "wheel"}, {DiagCommand{WheelArgs{}}}},
        Accepted{{"diag", "wheel", "--resolution", "high"},
                 {DiagCommand{WheelArgs{WheelResolution::High, std::nullopt}}}},
        Accepted{{"diag", "wheel", "--device", "Lift", "--resolution", "low"},
                 {DiagCommand{WheelArgs{WheelResolution::Low, "Lift"}}}}));

TEST(ValueChecks, Sensitivity) {
    const std::vector<std::pair<std::string, std::expected<std::uint8_t, std::string>>> cases = {
        {"1", 1},
        {"+40", 40},
        {"0040", 40},
        {"255", 255},
        {"0", std::unexpected("number would be zero for non-zero type")},
        {"+0", std::unexpected("number would be zero for non-zero type")},
        {"256", std::unexpected("number too large to fit in target type")},
        {"999x", std::unexpected("number too large to fit in target type")},
        {"x999", std::unexpected("invalid digit found in string")},
        {"-1", std::unexpected("invalid digit found in string")},
        {"-0", std::unexpected("invalid digit found in string")},
        {"+", std::unexpected("invalid digit found in string")},
        {" 5", std::unexpected("invalid digit found in string")},
        {"", std::unexpected("cannot parse integer from empty string")},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_sensitivity(text), expected) << text;
}

TEST(ValueChecks, DpiTarget) {
    const std::vector<std::pair<std::string, std::expected<std::uint16_t, std::string>>> cases = {
        {"0", 0},
        {"-0", 0},
        {"+800", 800},
        {"65535", 65535},
        {"65536", std::unexpected("65536 is not in 0..=65535")},
        {"+70000", std::unexpected("70000 is not in 0..=65535")},
        {"-1", std::unexpected("-1 is not in 0..=65535")},
        {"9223372036854775807", std::unexpected("9223372036854775807 is not in 0..=65535")},
        {"9223372036854775808", std::unexpected("number too large to fit in target type")},
        {"-9223372036854775808", std::unexpected("-9223372036854775808 is not in 0..=65535")},
        {"-9223372036854775809", std::unexpected("number too small to fit in target type")},
        {"1e3", std::unexpected("invalid digit found in string")},
        {"-", std::unexpected("invalid digit found in string")},
        {"", std::unexpected("cannot parse integer from empty string")},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_dpi_target(text), expected) << text;
}

TEST(ValueChecks, LightingMethodNames) {
    EXPECT_EQ(debug_name(LightingMethod::Auto), "Auto");
    EXPECT_EQ(debug_name(LightingMethod::Effects), "Effects");
    EXPECT_EQ(debug_name(LightingMethod::PerKey), "PerKey");
}

}  // namespace
}  // namespace velmora::cli
