// `velmora` as a user runs it: arguments and environment in; standard output, standard
// error and the exit status out.

#include <gtest/gtest.h>

#include "subprocess.hpp"

namespace {

// The child sees only the base variables plus `env`, so a VELMORA_LOG or VELMORA_SIM set in the
// developer's shell cannot change a result. HOME is /nonexistent unless a test overrides it.
e2e::Exited velmora(const std::vector<std::string>& args, const e2e::Environment& env = {}) {
    return e2e::run(VELMORA_BIN, args, e2e::base_environment(env));
}

// Builds the whole expected standard error, since callers compare it for equality. The message
// "unexpected argument '--verbose' found" with the usage "velmora list" becomes an "error: " line,
// a blank line, the "Usage: " line, another blank line and the closing hint.
std::string usage_error(std::string_view message, std::string_view usage) {
    return std::string("error: ")
        .append(message)
        .append("\n\nUsage: ")
        .append(usage)
        .append("\n\nFor more information, try '--help'.\n");
}

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

// A bare `velmora` gets the short usage error, whereas a bare `velmora diag` prints its full help
// on standard error; both exit with 2.
TEST(VelmoraCli, NoArgumentsIsTheMissingSubcommandError) {
    const auto r = velmora({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_error("a subcommand is required but one was not provided",
                                 "velmora [COMMAND]"));
}

TEST(VelmoraCli, Version) {
    for (const char* flag : {"--version", "-V"}) {
        const auto r = velmora({flag});
        EXPECT_EQ(r.status, 0);
        // The number is matched exactly, so raising the program's version means changing this line
        // too.
        EXPECT_EQ(r.out, "velmora 0.6.22\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(VelmoraCli, RootHelp) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        const auto r = velmora(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Only the opening, the command table and one option line are pinned, which leaves the
        // rest of the help free to change. The table is one string, so the order and column
        // alignment of its rows count as well.
        EXPECT_TRUE(r.out.starts_with(
            "Velmora: a local-first companion for Logitech HID++ peripherals.\n\nUsage: velmora "
            "[COMMAND]\n"))
            << r.out;
        EXPECT_TRUE(
            contains(r.out,
                     "Commands:\n"
                     "  list    List connected Logitech HID++ devices\n"
                     "  assets  Manage assets fetched from Velmora's asset mirrors\n"
                     "  diag    Real-device round-trip smoke tests against the HID++ write path\n"))
            << r.out;
        EXPECT_TRUE(contains(r.out, "  -V, --version\n"));
    }
}

TEST(VelmoraCli, DiagHelpOnStderrAloneAndOnStdoutWhenAsked) {
    // This output is the reference for the loop below: asking for help must give the same text
    // byte for byte, with only the stream and the exit status differing.
    const auto alone = velmora({"diag"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_TRUE(alone.err.starts_with(
        "Real-device round-trip smoke tests against the HID++ write path\n\nUsage: velmora diag "
        "<COMMAND>\n"))
        << alone.err;
    EXPECT_TRUE(contains(alone.err,
                         "  smartshift  Read SmartShift mode \u2192 toggle \u2192 read "
                         "back \u2192 toggle back \u2192 report\n"));

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"diag", "--help"}, {"help", "diag"}, {"diag", "help"}}) {
        const auto asked = velmora(args);
        EXPECT_EQ(asked.status, 0);
        EXPECT_EQ(asked.err, "");
        EXPECT_EQ(asked.out, alone.err);
    }
}

TEST(VelmoraCli, SubcommandHelpThroughTheHelpSubcommands) {
    // The flag form is checked against literal text, then both help-subcommand forms are compared
    // with it, so the wording is written down only once.
    const auto flag = velmora({"diag", "dpi", "--help"});
    EXPECT_EQ(flag.status, 0);
    EXPECT_TRUE(
        flag.out.starts_with("Read DPI \u2192 write a small delta \u2192 read back \u2192 "
                             "restore \u2192 report\n\nUsage: velmora diag dpi [OPTIONS]\n"));
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"diag", "help", "dpi"}, {"help", "diag", "dpi"}}) {
        const auto r = velmora(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, flag.out);
        EXPECT_EQ(r.err, "");
    }
}

// Each text ends in a newline, which makes a match reach the end of the paragraph. Without it the
// wheel text would also match inside the general one, which continues after "auto-selecting" with
// a second sentence.
struct DeviceHelp {
    std::string subcommand;
    std::string text;
};

TEST(VelmoraCli, DeviceHelpTextPerSubcommand) {
    const std::string general =
        "Run against the device whose name contains this string (case-insensitive) instead of "
        "auto-selecting. Useful when several devices are paired (e.g. a mouse and a keyboard over "
        "Bluetooth)\n";
    const std::vector<DeviceHelp> cases = {
        {"controls", general},
        {"dpi", general},
        {"smartshift", general},
        {"lighting",
         "Run against the wired device whose name contains this string (case-insensitive). Useful "
         "when several keyboards are connected\n"},
        {"wheel",
         "Run against the device whose name contains this string (case-insensitive) instead of "
         "auto-selecting\n"},
    };
    for (const auto& c : cases) {
        const auto r = velmora({"diag", c.subcommand, "--help"});
        EXPECT_EQ(r.status, 0);
        // The option's description is expected on its own line, indented by ten spaces, directly
        // below the flag.
        EXPECT_TRUE(contains(r.out, "      --device <NAME>\n          " + c.text))
            << c.subcommand << "\n"
            << r.out;
    }
    // The help must not offer an option the parser refuses; RejectedCommandLines holds the
    // matching refusal of `diag features --device mx`.
    EXPECT_FALSE(contains(velmora({"diag", "features", "--help"}).out, "--device"));
}

// `usage` belongs to the deepest subcommand that was recognised: a bad option of `diag dpi` shows
// that command's line, while the unknown `pair` falls back to the root's "velmora [COMMAND]".
struct Rejection {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
};

TEST(VelmoraCli, RejectedCommandLines) {
    // The sensitivity rows sit just outside the range 1 to 255, with 0 and 256 failing for
    // different reasons. A minus sign is reported as an invalid digit and not as a range error,
    // and an empty value has its own message. "Auto" shows that the listed values are matched with
    // their case.
    const std::vector<Rejection> cases = {
        {{"diag", "smartshift", "--sensitivity", "0"},
         "invalid value '0' for '--sensitivity <N>': number would be zero for non-zero type",
         "velmora diag smartshift [OPTIONS]"},
        {{"diag", "smartshift", "--sensitivity", "256"},
         "invalid value '256' for '--sensitivity <N>': number too large to fit in target type",
         "velmora diag smartshift [OPTIONS]"},
        {{"diag", "smartshift", "--sensitivity", "-1"},
         "invalid value '-1' for '--sensitivity <N>': invalid digit found in string",
         "velmora diag smartshift [OPTIONS]"},
        {{"diag", "smartshift", "--sensitivity", ""},
         "invalid value '' for '--sensitivity <N>': cannot parse integer from empty string",
         "velmora diag smartshift [OPTIONS]"},
        {{"diag", "dpi", "--target", "70000"},
         "invalid value '70000' for '--target <TARGET>': 70000 is not in 0..=65535",
         "velmora diag dpi [OPTIONS]"},
        {{"diag", "lighting", "ff0000", "--method", "Auto"},
         "invalid value 'Auto' for '--method <METHOD>'\n  [possible values: auto, effects, perkey]",
         "velmora diag lighting [OPTIONS] <COLOR>"},
        {{"diag", "wheel", "--resolution", "bogus"},
         "invalid value 'bogus' for '--resolution <RESOLUTION>'\n  [possible values: low, high]",
         "velmora diag wheel [OPTIONS]"},
        {{"diag", "lighting"},
         "the following required arguments were not provided:\n  <COLOR>",
         "velmora diag lighting [OPTIONS] <COLOR>"},
        {{"diag", "features", "--device", "mx"},
         "unexpected argument '--device' found",
         "velmora diag features"},
        {{"list", "--verbose"}, "unexpected argument '--verbose' found", "velmora list"},
        {{"pair"}, "unrecognized subcommand 'pair'", "velmora [COMMAND]"},
    };
    for (const auto& c : cases) {
        const auto r = velmora(c.args);
        // Status 2 marks a refusal by the parser; a command that ran and failed gives 1, as
        // AcceptedValuesReachTheCommand expects.
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_error(c.message, c.usage));
    }
}

// Values the parser accepts reach the command, which reports on its own terms: an "Error: "
// chain and status 1 here, where no device is present.
TEST(VelmoraCli, AcceptedValuesReachTheCommand) {
    // Each row stands close to a rejected one: a leading plus is allowed where a minus is not, 0
    // is the lowest valid target though it is no valid sensitivity, and lower-case "auto" passes
    // where "Auto" fails. The colour may carry a leading '#'.
    const std::vector<std::vector<std::string>> cases = {
        {"diag", "smartshift", "--sensitivity", "+40"},
        {"diag", "dpi", "--target", "0"},
        {"diag", "lighting", "#ff0000", "--method", "auto"},
    };
    for (const auto& args : cases) {
        const auto r = velmora(args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        // The case of the first letter tells the two sources apart: "Error: " comes from the
        // command, "error: " from the parser.
        EXPECT_FALSE(contains(r.err, "error: "));
    }
}

// The filter never changes what the parser prints, and nothing but results reach stdout.
TEST(VelmoraCli, LogFilterLeavesTheStreamsApart) {
    // Both baselines run with VELMORA_LOG unset, so the loop compares every filter with the
    // unfiltered output.
    const auto plain_version = velmora({"--version"});
    const auto plain_error = velmora({"diag", "dpi", "--target", "70000"});
    // The list mixes plain levels, an empty value, a target directive and values with misspelt or
    // odd levels. None of them may add a line to standard error, not even a complaint about the
    // filter itself.
    for (const char* filter : {"trace", "debug", "", "velmora_hid::inventory=debug",
                               "velmora_hid=verbose", "tarce", "info,hidpp=5"}) {
        const e2e::Environment env{{"VELMORA_LOG", filter}};
        const auto version = velmora({"--version"}, env);
        EXPECT_EQ(version.status, 0) << filter;
        EXPECT_EQ(version.out, plain_version.out) << filter;
        EXPECT_EQ(version.err, "") << filter;
        const auto error = velmora({"diag", "dpi", "--target", "70000"}, env);
        EXPECT_EQ(error.status, 2) << filter;
        EXPECT_EQ(error.out, "") << filter;
        EXPECT_EQ(error.err, plain_error.err) << filter;
    }
}

}  // namespace
