/*
 * Checks how the app_settings part of a config document is read: defaults, accepted values, the
 * array form and the errors. The helpers put a short body under a fixed header and return either
 * the loaded AppSettings or the ReaderError. Tests that replace the whole table write the full
 * document themselves, since the helpers already open that table.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace velmora::core {
namespace {

using testing::load_ok;
using testing::parse_error;
using Kind = ReaderError::Kind;

// `body` lands inside the [app_settings] table, so it holds plain key lines, each ending in a
// newline. An empty body tests an empty table, which differs from a document that has no such
// table.
AppSettings app(std::string_view body) {
    return load_ok("schema_version = 3\n[app_settings]\n" + std::string(body)).app_settings;
}

ReaderError app_error(std::string_view body) {
    return parse_error("schema_version = 3\n[app_settings]\n" + std::string(body));
}

// Compares with AppSettings{} and also spells out single values, so a changed default in the
// struct fails here even though both sides of the first comparison would change together.
TEST(AppSettingsReader, AbsentAndEmptyTablesGiveTheDefaults) {
    const AppSettings defaults = load_ok("schema_version = 3\n").app_settings;
    EXPECT_EQ(defaults, AppSettings{});
    EXPECT_FALSE(defaults.launch_at_login);
    EXPECT_TRUE(defaults.show_in_menu_bar);
    EXPECT_TRUE(defaults.auto_download_assets);
    EXPECT_EQ(defaults.thumbwheel_sensitivity, 14);
    EXPECT_EQ(defaults.asset_source, AssetSourceSetting::Automatic);
    EXPECT_EQ(defaults.appearance, Appearance::System);
    EXPECT_FALSE(defaults.language.has_value());
    EXPECT_FALSE(defaults.ui_radius.has_value());
    EXPECT_EQ(app(""), AppSettings{});
    // A date-time in place of the table reads as a table without fields.
    EXPECT_EQ(load_ok("schema_version = 3\napp_settings = 1979-05-27T07:32:00Z\n").app_settings,
              AppSettings{});
}

TEST(AppSettingsReader, ValuesThatLoad) {
    AppSettings expected;
    expected.show_in_menu_bar = false;
    EXPECT_EQ(app("show_in_menu_bar = false\n"), expected);

    // Covers both ends of the signed 32-bit range. The lowest value is written as a subtraction
    // because 2147483648 does not fit an int, and a wider element would not match the others in
    // the list.
    for (std::int32_t v : {0, -5, 2147483647, -2147483647 - 1}) {
        EXPECT_EQ(
            app("thumbwheel_sensitivity = " + std::to_string(v) + "\n").thumbwheel_sensitivity, v);
    }
    EXPECT_EQ(app("ui_radius = 255\n").ui_radius, 255);
    EXPECT_EQ(app("ui_radius = 0\n").ui_radius, 0);
    EXPECT_EQ(app("asset_source = \"velmora\"\n").asset_source, AssetSourceSetting::Velmora);
    EXPECT_EQ(app("asset_source = \"fastly\"\n").asset_source, AssetSourceSetting::Fastly);
    // A choice without data may also be written as a table with one key and an empty payload.
    EXPECT_EQ(app("asset_source = { cloudflare = {} }\n").asset_source,
              AssetSourceSetting::Cloudflare);
    EXPECT_EQ(app("appearance = \"dark\"\n").appearance, Appearance::Dark);
    // An empty language is kept as a present value and is not the same as an absent one.
    EXPECT_EQ(app("language = \"\"\n").language, std::optional<std::string>(""));
    // Spaces around the text are kept, not trimmed.
    EXPECT_EQ(app("theme_light = \" Solar \"\n").theme_light, " Solar ");
    // Unknown keys, here a whole nested table, are skipped without an error.
    const AppSettings with_unknown = app("[app_settings.extra]\nx = [1, 2]\n");
    EXPECT_EQ(with_unknown, AppSettings{});
}

// An array fills the fields by position. With five items the first four set the switches expected
// to be true, the fifth sets show_in_menu_bar, and the fields after it keep their defaults.
TEST(AppSettingsReader, ArrayFormFillsFieldsInOrder) {
    const AppSettings five =
        load_ok("schema_version = 3\napp_settings = [true, true, true, true, false]\n")
            .app_settings;
    AppSettings expected;
    expected.launch_at_login = expected.check_for_updates = expected.auto_install_updates =
        expected.update_prompt_seen = true;
    expected.show_in_menu_bar = false;
    EXPECT_EQ(five, expected);
    EXPECT_TRUE(five.auto_download_assets);

    // Item 7 is the asset source, 8 the language, 12 theme_dark and 13 ui_radius. Items 14 and 15
    // lie past the last field and are ignored whatever their type.
    const AppSettings all = load_ok(
                                "schema_version = 3\napp_settings = [false, false, false, false, "
                                "true, false, \"fastly\", "
                                "\"de\", -3, \"light\", \"a\", \"b\", 7, \"ignored\", {}]\n")
                                .app_settings;
    EXPECT_EQ(all.language, "de");
    EXPECT_EQ(all.thumbwheel_sensitivity, -3);
    EXPECT_EQ(all.appearance, Appearance::Light);
    EXPECT_EQ(all.theme_dark, "b");
    EXPECT_EQ(all.ui_radius, 7);
}

// One bad value rejects the whole document. InvalidType means the wrong kind of TOML value, while
// InvalidValue means an integer outside the field's range, such as 256 or -1 for ui_radius.
TEST(AppSettingsReader, BadValuesFailTheFile) {
    struct Case {
        const char* body;
        Kind kind;
        const char* expected;  // what the reader expected, when it names it
    };
    const Case cases[] = {
        {"launch_at_login = \"yes\"\n", Kind::InvalidType, "a boolean"},
        {"thumbwheel_sensitivity = 2147483648\n", Kind::InvalidValue, "a signed 32-bit integer"},
        {"thumbwheel_sensitivity = 1.5\n", Kind::InvalidType, "a signed 32-bit integer"},
        {"ui_radius = 256\n", Kind::InvalidValue, "an unsigned 8-bit integer"},
        {"ui_radius = -1\n", Kind::InvalidValue, "an unsigned 8-bit integer"},
        {"ui_radius = \"8\"\n", Kind::InvalidType, "an unsigned 8-bit integer"},
        {"language = 1\n", Kind::InvalidType, "a string"},
        {"theme_light = {}\n", Kind::InvalidType, "a string"},
        {"asset_source = \"Automatic\"\n", Kind::UnknownVariant, ""},
        {"appearance = \"Dark\"\n", Kind::UnknownVariant, ""},
        {"appearance = 2\n", Kind::NotStringOrTable, ""},
        {"appearance = { dark = {}, light = {} }\n", Kind::WrongEntryCount, ""},
        {"appearance = {}\n", Kind::WrongEntryCount, ""},
        {"appearance = { dark = 1 }\n", Kind::NonEmptyPayload, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const ReaderError error = app_error(c.body);
        EXPECT_EQ(error.kind, c.kind);
        // An empty string in the table means that the expected text is not checked for that case.
        if (*c.expected) {
            EXPECT_EQ(error.expected, c.expected);
        }
        // The path starts at the root record, so its first part names the table that holds the bad
        // field.
        EXPECT_EQ(error.key_path.at(0), "app_settings");
    }
    // Names are case-sensitive, and the error lists the accepted spellings in a fixed order.
    EXPECT_EQ(app_error("asset_source = \"Automatic\"\n").accepted,
              (std::vector<std::string>{"automatic", "velmora", "cloudflare", "fastly"}));
    EXPECT_EQ(app_error("appearance = \"Dark\"\n").accepted,
              (std::vector<std::string>{"system", "light", "dark"}));

    // Scalars in place of the table are refused, unlike the date-time and the array that load in
    // the tests above.
    for (const char* value : {"\"x\"", "1", "1.5", "true"}) {
        SCOPED_TRACE(value);
        const ReaderError error =
            parse_error("schema_version = 3\napp_settings = " + std::string(value));
        EXPECT_EQ(error.kind, Kind::InvalidType);
        EXPECT_EQ(error.expected, "the AppSettings record");
    }
}

}  // namespace
}  // namespace velmora::core
