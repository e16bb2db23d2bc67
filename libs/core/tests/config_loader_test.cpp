/*
 * Checks how TOML config text becomes a Config or a typed error, from locating the file to
 * pointing at the exact spot of a bad value. Tests about files write real ones into a TempDir and
 * call load_config_from or load_config, while the rest hand text to the helpers load_text, load_ok
 * and parse_error. The expectations fix an order of checks: encoding first, then syntax and field
 * values in file order, and the schema version last. A failure surfaces as a ConfigError, and a
 * parse failure carries a ReaderError with kind, key path and position. Log output is part of the
 * contract too, so some tests hold a CaptureSink while they load.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support.hpp"
#include "velmora/base/error.hpp"
#include "velmora/base/log.hpp"
#include "velmora/core/config.hpp"

namespace velmora::core {
namespace {

using testing::device_error;
using testing::load_ok;
using testing::load_text;
using testing::parse_error;
using testing::TempDir;
using Kind = ReaderError::Kind;

// A missing file is an ordinary first start, not an error: the caller gets a default Config and
// nothing is logged. The sink is created before the load so that an event from the load would be
// seen.
TEST(LoadConfig, MissingFileGivesTheDefaultsWithoutALogLine) {
    TempDir dir;
    log::CaptureSink capture;
    auto config = load_config_from(dir.file("config.toml"));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(*config, Config{});
    EXPECT_EQ(config->schema_version, 3u);
    EXPECT_TRUE(config->app_settings.show_in_menu_bar);
    EXPECT_TRUE(capture.events().empty());
}

// The path is XDG_CONFIG_HOME plus velmora/config.toml. The file says version 1, yet the loaded
// record says 3, because an older version is lifted to the current one while loading.
TEST(LoadConfig, ReadsConfigTomlFromTheSettingsFolder) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("velmora"));
    dir.write("velmora/config.toml", "schema_version = 1\nselected_device = \"mx\"\n");
    StaticEnvironment env;
    // HOME points to a folder that does not exist, so finding "mx" proves that XDG_CONFIG_HOME was
    // used.
    env.set("HOME", "/nonexistent").set("XDG_CONFIG_HOME", dir.path());
    auto config = load_config(env);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->selected_device, "mx");
    EXPECT_EQ(config->schema_version, 3u);

    // The same valid file is still in place here, but without HOME the path counts as unresolved
    // even though XDG_CONFIG_HOME is set.
    StaticEnvironment no_home;
    no_home.set("XDG_CONFIG_HOME", dir.path());
    auto unresolved = load_config(no_home);
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_EQ(unresolved.error().kind(), ConfigError::Kind::ConfigPathUnresolved);
    EXPECT_EQ(unresolved.error().display(), "could not resolve config path");
}

// Failures to get usable text from the path are Read errors with an I/O cause, whereas Parse is
// kept for text that was read but not understood.
TEST(LoadConfig, UnreadableFilesGiveReadNotParse) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("folder.toml"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.toml").c_str(), 0600), 0);
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is no continuation byte, so the text is
    // invalid although the TOML around it is well formed.
    dir.write("bad-utf8.toml", "schema_version = 3\nlanguage = \"\xC3\x28\"\n");
    dir.write("plain", "");

    struct Case {
        const char* name;
        std::string path;
    };
    // The NUL row needs its explicit length of 17 (12 characters, the NUL, then 4 more). Without
    // it the string would end at the NUL and name a plain missing file, which loads as defaults.
    const Case cases[] = {
        {"folder in place of the file", dir.file("folder.toml")},
        // A FIFO with no writer must be refused, not waited on.
        {"fifo", dir.file("fifo.toml")},
        {"bytes that are not UTF-8", dir.file("bad-utf8.toml")},
        {"a file where a folder should be", dir.file("plain/config.toml")},
        {"interior NUL", dir.path() + std::string("/config.toml\0.bak", 17)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = load_config_from(c.path);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().kind(), ConfigError::Kind::Read);
        // The error must carry the path exactly as it was passed in.
        EXPECT_EQ(config.error().path(), c.path);
        EXPECT_TRUE(config.error().io_error().has_value());
    }
}

TEST(LoadConfig, PermissionDeniedGivesRead) {
    // Root may read a file whatever its mode bits say, so the load would succeed and the test
    // would fail for the wrong reason.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    const std::string path = dir.write("config.toml", "schema_version = 3\n");
    ::chmod(path.c_str(), 0);
    auto config = load_config_from(path);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Read);
    EXPECT_EQ(config.error().io_error()->kind(), IoErrorKind::PermissionDenied);
    EXPECT_EQ(config.error().display(), "could not read config at " + path);
}

// The byte 0xFF cannot occur in UTF-8, and a bare 0xFF is no TOML value either. Getting Read with
// InvalidData shows that the encoding is checked before parsing starts.
TEST(LoadConfig, NonUtf8TextIsReadEvenWhenItWouldAlsoFailToParse) {
    auto config = load_text("schema_version = \xFF\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Read);
    EXPECT_EQ(config.error().io_error()->kind(), IoErrorKind::InvalidData);
}

// An existing file without content differs from a missing one: it is an error, not a set of
// defaults. The absent field is named in detail, and the key path stays empty because the field
// belongs to the root.
TEST(LoadConfig, EmptyOrCommentOnlyTextMissesSchemaVersion) {
    for (std::string_view text : {"", "# nothing here\n\n   \n"}) {
        const ReaderError error = parse_error(text);
        EXPECT_EQ(error.kind, Kind::MissingField);
        EXPECT_EQ(error.detail, "schema_version");
        EXPECT_TRUE(error.key_path.empty());
    }
}

TEST(LoadConfig, OnlySchemaVersionGivesTheDefaultRecord) {
    EXPECT_EQ(load_ok("schema_version = 3\n"), Config{});
}

// Versions 0 to 3 load and come back as 3. From 4 up to 4294967295 the number still fits 32 bits,
// so it is read and then refused as unsupported. 4294967296 no longer fits and fails earlier, as a
// Parse error, like negative numbers, strings and floats.
TEST(LoadConfig, SchemaVersions) {
    struct Case {
        const char* text;
        // An empty optional marks a row that must load.
        std::optional<ConfigError::Kind> error;
    };
    const Case cases[] = {
        {"schema_version = 0", std::nullopt},
        {"schema_version = 1", std::nullopt},
        {"schema_version = 2", std::nullopt},
        {"schema_version = 3", std::nullopt},
        {"schema_version = 4", ConfigError::Kind::UnsupportedSchemaVersion},
        {"schema_version = 4294967295", ConfigError::Kind::UnsupportedSchemaVersion},
        {"schema_version = 4294967296", ConfigError::Kind::Parse},
        {"schema_version = -1", ConfigError::Kind::Parse},
        {"schema_version = \"3\"", ConfigError::Kind::Parse},
        {"schema_version = 3.0", ConfigError::Kind::Parse},
        {"schema_version = 99999999999999999999", ConfigError::Kind::Parse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto config = load_text(c.text);
        if (!c.error) {
            ASSERT_TRUE(config.has_value());
            EXPECT_EQ(config->schema_version, 3u);
        } else {
            ASSERT_FALSE(config.has_value());
            EXPECT_EQ(config.error().kind(), *c.error);
        }
    }
    // The refused number is reported as written in the file, both in the message and through
    // version().
    auto four = load_text("schema_version = 4");
    EXPECT_EQ(four.error().display(),
              "config at /cfg/velmora/config.toml has unsupported schema_version 4");
    EXPECT_EQ(four.error().version(), 4u);
}

// Version 9 alone would be unsupported, but the bad sensitivity further down wins. Moving the
// version check ahead of the field reads would change which error the user sees.
TEST(LoadConfig, VersionIsCheckedOnlyAfterTheWholeFileIsRead) {
    auto config = load_text("schema_version = 9\n[app_settings]\nthumbwheel_sensitivity = \"x\"\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse);
}

// The three bytes EF BB BF are the UTF-8 byte order mark. Left in place they would become part of
// the first key.
TEST(LoadConfig, ByteOrderMarkIsSkipped) {
    EXPECT_EQ(load_ok("\xEF\xBB\xBFschema_version = 3\nselected_device = \"a\"\n"),
              load_ok("schema_version = 3\nselected_device = \"a\"\n"));
}

// Unknown keys are skipped at the root, in a record and inside a device, whatever shape their
// values have. This keeps files with additional settings loadable.
TEST(LoadConfig, KeysNoRecordDefinesAreSkipped) {
    const Config config = load_ok(R"(
schema_version = 3
theme = { colour = [1, "two", { three = 3 }] }
[app_settings]
future_flag = "yes"
[app_settings.nested]
deep = [[1], [2]]
[devices.mx]
speed = 3
[devices.mx.future]
x = 1
)");
    // The table mx holds nothing but unknown keys, yet the device entry itself still exists, with
    // default values.
    ASSERT_EQ(config.devices.size(), 1u);
    EXPECT_EQ(config.devices.at("mx"), DeviceConfig{});
    EXPECT_EQ(config.app_settings, AppSettings{});
}

// Keys sort by unsigned byte value: B is 0x42, a is 0x61, b is 0x62 and the accented letter starts
// with 0xC3. Neither file order nor a case-insensitive order would give this result.
TEST(LoadConfig, DevicesAreOrderedByKeyBytes) {
    const Config config = load_ok(
        "schema_version = 3\n[devices.b]\ndpi = 1\n[devices.a]\ndpi = 2\n"
        "[devices.\"\xC3\xA9\"]\ndpi = 3\n[devices.B]\ndpi = 4\n");
    std::vector<std::string> keys;
    for (const auto& [key, device] : config.devices) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
    EXPECT_EQ(config.devices.at("a").dpi, 2u);
}

// Both spellings describe the same nested tables, so the reader must not depend on how a table was
// written.
TEST(LoadConfig, InlineTablesReadAsBracketedTables) {
    EXPECT_EQ(load_ok(R"(
schema_version = 3
devices = { mx = { dpi = 800, smartshift = { mode = "free", auto_disengage = 20, tunable_torque = 5 } } }
)"),
              load_ok(R"(
schema_version = 3
[devices.mx]
dpi = 800
[devices.mx.smartshift]
mode = "free"
auto_disengage = 20
tunable_torque = 5
)"));
}

TEST(ReaderErrors, CarryTheKeyPathAndThePositionOfTheInnermostValue) {
    const ReaderError error = parse_error(
        "schema_version = 3\n"
        "[devices.mx.smartshift]\n"
        "auto_disengage = 20\n"
        "mode =   \"Free\"\n"
        "tunable_torque = 5\n");
    EXPECT_EQ(error.kind, Kind::UnknownVariant);
    EXPECT_EQ(error.detail, "Free");
    EXPECT_EQ(error.accepted, (std::vector<std::string>{"free", "ratchet"}));
    EXPECT_EQ(error.path_text(), "devices.mx.smartshift.mode");
    EXPECT_EQ(error.position, (SourcePosition{4, 10}));
    EXPECT_NE(error.document.find("tunable_torque = 5"), std::string::npos);
    // The display quotes the failing line.
    EXPECT_NE(error.display().find("4 | mode =   \"Free\""), std::string::npos);
}

TEST(ReaderErrors, ErrorsInArraysAndMapKeysAreLocated) {
    struct Case {
        const char* body;
        const char* path;
        SourcePosition position;
        Kind kind;
    };
    const Case cases[] = {
        {"dpi_presets = [800, -1]\n", "devices.mx.dpi_presets", {3, 21}, Kind::InvalidValue},
        {"[devices.mx.bindings]\nBackk = \"Copy\"\n",
         "devices.mx.bindings.Backk",
         {4, 1},
         Kind::UnknownVariant},
        {"identity = { display_name = \"a\", kind = \"mouse\", capabilities = [true, 1] }\n",
         "devices.mx.identity.capabilities",
         {3, 72},
         Kind::InvalidType},
        {"[devices.mx.per_app_bindings.\"com.apple.Safari\"]\nBack = { SetDpiPreset = 256 }\n",
         "devices.mx.per_app_bindings.com.apple.Safari.Back.SetDpiPreset",
         {4, 25},
         Kind::InvalidValue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const ReaderError error = device_error(c.body);
        EXPECT_EQ(error.kind, c.kind);
        // path_text joins the parts with dots and adds no quotes, so the single key
        // "com.apple.Safari" looks like three parts in the text.
        EXPECT_EQ(error.path_text(), c.path);
        EXPECT_EQ(error.position, c.position);
    }
}

// A repeated key or table header counts as a syntax error, just like a missing value or an
// unclosed header. No field is being read at that stage, so there is no key path to report.
TEST(ReaderErrors, SyntaxErrorsHaveAPositionAndNoKeyPath) {
    const char* texts[] = {
        "schema_version = 3\nschema_version = 3\n",
        "schema_version = 3\n[devices.mx]\ndpi = 1\n[devices.mx]\ndpi = 2\n",
        "schema_version = \n",
        "schema_version = 3\n[app_settings\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const ReaderError error = parse_error(text);
        EXPECT_EQ(error.kind, Kind::Syntax);
        EXPECT_TRUE(error.key_path.empty());
        ASSERT_TRUE(error.position.has_value());
        EXPECT_GE(error.position->line, 1u);
    }
}

// A key of 100001 parts must end in an ordinary error in each place a key can stand: table header,
// plain key, inline table, inline table within an array, and array-of-tables header.
TEST(ReaderErrors, KeysWithVeryManyDottedPartsAreRefusedNotACrash) {
    std::string parts = "a";
    for (int i = 0; i < 100000; ++i) parts += ".a";
    for (const std::string& text :
         {"schema_version = 3\n[" + parts + "]\n", "schema_version = 3\n" + parts + " = 1\n",
          "schema_version = 3\nx = { " + parts + " = 1 }\n",
          "schema_version = 3\nx = [1.5, { " + parts + " = 1 }]\n",
          "schema_version = 3\n[[" + parts + "]]\n"}) {
        const ReaderError error = parse_error(text);
        EXPECT_EQ(error.kind, Kind::Syntax);
        // The position is the start of the line, even where the long key sits further right inside
        // an inline table.
        EXPECT_EQ(error.position, (SourcePosition{2, 1}));
    }
    // Dots in strings, multi-line strings and comments are no key parts.
    const std::string dots(5000, '.');
    // The same 5000 dots go into a comment and three kinds of string, none of which may count
    // towards the limit on key parts.
    const Config config = load_ok("schema_version = 3 # " + dots + "\nselected_device = \"" + dots +
                                  "\"\n[app_settings]\nlanguage = \"\"\"\n" + dots +
                                  "\n\"\"\"\"\ntheme_dark = '" + dots + "'\n");
    EXPECT_EQ(config.selected_device, dots);
    // TOML drops the newline right after the opening quotes. Of the four closing quotes the first
    // belongs to the text, which leaves the dots, a newline and one quote.
    EXPECT_EQ(config.app_settings.language, dots + "\n\"");
    EXPECT_EQ(config.app_settings.theme_dark, dots);
}

TEST(ReaderErrors, DotsInValuesAreNoKeyParts) {
    // Many values with a dot each on one line: floats, fractional seconds, in arrays and in
    // inline tables, beside a key that has dotted parts of its own.
    auto repeated = [](std::string_view value, std::string_view separator) {
        std::string out;
        for (int i = 0; i < 1001; ++i) {
            if (i > 0) out += separator;
            out += value;
        }
        return out;
    };
    const std::string lines[] = {
        "curve = [" + repeated("0.5", ", ") + "]",
        "stamps = [" + repeated("1979-05-27T07:32:00.999Z", ", ") + "]",
        "times = [" + repeated("07:32:00.5", ",") + "]",
        "extra.curve = [" + repeated("{ at = 1.5, to = 2.25 }", ", ") + "]",
    };
    // The long lines use keys that no record defines, so a correct load shows just the device
    // chosen before them.
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 40));
        EXPECT_EQ(
            load_ok("schema_version = 3\nselected_device = \"a\"\n" + line + "\n").selected_device,
            "a");
    }
}

// Both values have the wrong type in each text, so the path in the error reveals which key was
// read first.
TEST(ReaderErrors, KeysAreReadInFileOrder) {
    // Sorted, `language` would come first; in the file `theme_dark` does.
    EXPECT_EQ(parse_error("schema_version = 3\n[app_settings]\ntheme_dark = 1\nlanguage = 2\n")
                  .path_text(),
              "app_settings.theme_dark");
    EXPECT_EQ(parse_error("schema_version = 3\n[app_settings]\nlanguage = 2\ntheme_dark = 1\n")
                  .path_text(),
              "app_settings.language");
    // The root as well: the version is read where it stands.
    EXPECT_EQ(parse_error("selected_device = 1\nschema_version = \"x\"\n").path_text(),
              "selected_device");
}

// A threshold of 3 is healed with a warning at the moment it is read. Placed before the bad mode
// it leaves one warning; placed after it, reading has already stopped and nothing is logged.
TEST(ReaderErrors, HealingWarningsBeforeAnErrorFollowFileOrder) {
    const std::string_view heal =
        "healed persisted SmartShift auto-disengage threshold below supported floor";
    {
        log::CaptureSink capture;
        const ReaderError error = device_error(
            "smartshift = { auto_disengage = 3, mode = \"Free\", tunable_torque = 1 }\n");
        EXPECT_EQ(error.path_text(), "devices.mx.smartshift.mode");
        EXPECT_EQ(capture.find(heal).size(), 1u);
    }
    {
        log::CaptureSink capture;
        const ReaderError error = device_error(
            "smartshift = { mode = \"Free\", auto_disengage = 3, tunable_torque = 1 }\n");
        EXPECT_EQ(error.path_text(), "devices.mx.smartshift.mode");
        EXPECT_TRUE(capture.find(heal).empty());
    }
}

TEST(ConfigErrorText, MessagesAndCauses) {
    // The path holds a byte that is not UTF-8, and the message shows U+FFFD (EF BF BD) in its
    // place, so displayed text stays valid.
    const ConfigError read = ConfigError::read("/a/\xFF.toml", IoError::from_errno(EACCES));
    EXPECT_EQ(read.display(), "could not read config at /a/\xEF\xBF\xBD.toml");
    ASSERT_EQ(read.causes().size(), 1u);
    EXPECT_EQ(read.causes()[0], IoError::from_errno(EACCES).display());

    auto parse = load_text("schema_version = 3\nselected_device = 5\n");
    ASSERT_FALSE(parse.has_value());
    EXPECT_EQ(parse.error().display(), "could not parse config at /cfg/velmora/config.toml");
    // The reader error travels as the cause, not in the message.
    const base::Error chained = base::Error::from(parse.error());
    EXPECT_EQ(chained.message(), "could not parse config at /cfg/velmora/config.toml");
    ASSERT_EQ(chained.causes().size(), 1u);
    // The cause names the failing key, so a user who prints the whole chain still learns what to
    // correct.
    EXPECT_NE(chained.causes()[0].find("selected_device"), std::string::npos);

    EXPECT_EQ(ConfigError::path_unresolved().debug(), "ConfigPathUnresolved");
    EXPECT_EQ(ConfigError::unsupported_schema_version("/c", 7).debug(),
              "UnsupportedSchemaVersion { path: \"/c\", version: 7 }");
}

}  // namespace
}  // namespace velmora::core
