/*
 * Checks how the identity record of a device is read, together with its nested model info,
 * capabilities and device kind. The tests build small TOML fragments from shared constants and
 * pass them through identity when reading must succeed, or identity_error when it must fail.
 * Records can be written as tables or as arrays, and the two forms treat omitted fields
 * differently. The error's kind, detail, expected text and number together tell which rule was
 * broken.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace velmora::core {
namespace {

using testing::device_error;
using testing::device_ok;
using Kind = ReaderError::Kind;

// Holds the four required flags and leaves out hires_wheel, so a test that uses it also relies on
// that flag defaulting to false.
constexpr std::string_view kCaps =
    "capabilities = { buttons = true, pointer = true, lighting = false, scroll_inversion = false }";
// Leaves out serial_number so that a test can add one or check its absence. The 65535 is the
// largest value that fits a 16-bit model id.
constexpr std::string_view kModel =
    "entity_count = 2, unit_id = [1, 2, 3, 4], model_ids = [45082, 0, 65535], "
    "extended_model_id = 7, transports = { usb = true, equad = false, btle = true, bluetooth = "
    "false }";

// Takes the inside of the braces. The check is EXPECT because ASSERT cannot be used in a function
// that returns a value; after a failure the empty record lets the test run on to its own
// comparisons.
DeviceIdentity identity(std::string_view inner) {
    const DeviceConfig device = device_ok("identity = { " + std::string(inner) + " }\n");
    EXPECT_TRUE(device.identity.has_value());
    return device.identity.value_or(DeviceIdentity{});
}

// Takes the complete value, braces included, so that strings, arrays and dates can stand in place
// of the table.
ReaderError identity_error(std::string_view value) {
    return device_error("identity = " + std::string(value) + "\n");
}

// Builds the smallest table that still reads, and adds the extra fields after a comma when there
// are any.
std::string minimal(std::string_view extra = {}) {
    return "display_name = \"MX\", kind = \"mouse\", " + std::string(kCaps) +
           (extra.empty() ? "" : ", " + std::string(extra));
}

TEST(DeviceIdentityReader, MinimalAndFullRecords) {
    const DeviceIdentity min = identity(minimal());
    EXPECT_EQ(min.display_name, "MX");
    EXPECT_EQ(min.kind, hid::DeviceType::Mouse);
    EXPECT_FALSE(min.model_info.has_value());
    EXPECT_FALSE(min.codename.has_value());
    EXPECT_EQ(min.capabilities, (hid::Capabilities{true, true, false, false, false}));

    // An empty string is a present value: codename and serial_number come back as "" and not as
    // unset.
    const DeviceIdentity full = identity(minimal("codename = \"\", model_info = { " +
                                                 std::string(kModel) + ", serial_number = \"\" }"));
    EXPECT_EQ(full.codename, "");
    ASSERT_TRUE(full.model_info.has_value());
    // The initialiser follows the member order: entity count, serial number, unit id, transports,
    // model ids, extended id. This is also the order used by the array form.
    const hid::DeviceModelInfo expected{
        2, "", {1, 2, 3, 4}, {true, false, true, false}, {45082, 0, 65535}, 7};
    EXPECT_EQ(*full.model_info, expected);

    // In a table the serial number may be missing, and the unknown key beside it is skipped.
    const DeviceIdentity no_serial =
        identity(minimal("model_info = { " + std::string(kModel) + ", other = [1] }"));
    EXPECT_FALSE(no_serial.model_info->serial_number.has_value());
    // Text fields are kept exactly as written.
    EXPECT_EQ(
        identity("display_name = \"  \", kind = \"unknown\", " + std::string(kCaps)).display_name,
        "  ");
}

// The position of a name in this list must equal the numeric value of its enumerator. Inserting or
// moving an enumerator without the matching change here breaks the comparison of i with the cast.
TEST(DeviceIdentityReader, KindNames) {
    const char* names[] = {"mouse",    "keyboard", "numpad",  "presenter", "remote",  "trackball",
                           "touchpad", "tablet",   "gamepad", "joystick",  "headset", "unknown"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        const DeviceIdentity id = identity("display_name = \"d\", " + std::string(kCaps) +
                                           ", kind = \"" + names[i] + "\"");
        EXPECT_EQ(static_cast<std::size_t>(id.kind), i);
    }
    // A variant can also be written as a table with one key, whose payload has to be empty. Both
    // {} and [] count as empty, so each form gets its own check.
    EXPECT_EQ(
        identity("display_name = \"d\", " + std::string(kCaps) + ", kind = { keyboard = {} }").kind,
        hid::DeviceType::Keyboard);
    EXPECT_EQ(
        identity("display_name = \"d\", " + std::string(kCaps) + ", kind = { keyboard = [] }").kind,
        hid::DeviceType::Keyboard);
}

// Each row breaks one rule of the record. Where several required fields are absent, the error
// names the first in record order: display_name before kind, and kind before capabilities.
TEST(DeviceIdentityReader, Failures) {
    struct Case {
        const char* name;
        std::string value;
        Kind kind;
        std::string detail_or_expected;
    };
    const std::string caps(kCaps);
    const std::string model(kModel);
    // The hires_wheel row shows that the optional flag cannot replace the required
    // scroll_inversion. The date-time rows give MissingField and not InvalidType, because such a
    // value is read as a table that has none of the known keys.
    const Case cases[] = {
        {"all required missing", "{ codename = \"c\" }", Kind::MissingField, "display_name"},
        {"kind and capabilities missing", "{ display_name = \"d\" }", Kind::MissingField, "kind"},
        {"capabilities missing", "{ display_name = \"d\", kind = \"mouse\" }", Kind::MissingField,
         "capabilities"},
        {"kind capitalised", "{ display_name = \"d\", kind = \"Mouse\", " + caps + " }",
         Kind::UnknownVariant, "Mouse"},
        {"kind with spaces", "{ display_name = \"d\", kind = \" mouse\", " + caps + " }",
         Kind::UnknownVariant, " mouse"},
        {"kind as integer", "{ display_name = \"d\", kind = 0, " + caps + " }",
         Kind::NotStringOrTable, ""},
        {"kind as two-key table",
         "{ display_name = \"d\", kind = { mouse = {}, keyboard = {} }, " + caps + " }",
         Kind::WrongEntryCount, ""},
        {"kind payload not empty", "{ display_name = \"d\", kind = { mouse = 1 }, " + caps + " }",
         Kind::NonEmptyPayload, ""},
        {"hires_wheel without scroll_inversion",
         "{ display_name = \"d\", kind = \"mouse\", capabilities = { buttons = true, pointer = "
         "true, lighting = true, hires_wheel = true } }",
         Kind::MissingField, "scroll_inversion"},
        {"display name not a string", "{ display_name = 1, kind = \"mouse\", " + caps + " }",
         Kind::InvalidType, "a string"},
        {"a flag not a boolean",
         "{ display_name = \"d\", kind = \"mouse\", capabilities = { buttons = 1, pointer = true, "
         "lighting = true, scroll_inversion = true } }",
         Kind::InvalidType, "a boolean"},
        {"identity as string", "\"MX\"", Kind::InvalidType, "the DeviceIdentity record"},
        {"identity as date-time", "1979-05-27T07:32:00", Kind::MissingField, "display_name"},
        {"identity array with a display name only", "[\"MX\"]", Kind::InvalidLength,
         "the DeviceIdentity record with 5 fields"},
        {"capabilities array of three",
         "{ display_name = \"d\", kind = \"mouse\", capabilities = [true, true, true] }",
         Kind::InvalidLength, "the Capabilities record with 5 fields"},
        {"capabilities as date-time",
         "{ display_name = \"d\", kind = \"mouse\", capabilities = 07:32:00 }", Kind::MissingField,
         "buttons"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReaderError error = identity_error(c.value);
        EXPECT_EQ(error.kind, c.kind);
        // These two kinds put the name concerned into detail; the others describe what was wanted
        // in expected, where an empty text in the row skips the comparison.
        if (c.kind == Kind::MissingField || c.kind == Kind::UnknownVariant) {
            EXPECT_EQ(error.detail, c.detail_or_expected);
        } else if (!c.detail_or_expected.empty()) {
            EXPECT_EQ(error.expected, c.detail_or_expected);
        }
        // Parts 0 and 1 are devices and mx, so the identity key is part 2. Using at() makes a path
        // that is too short fail loudly.
        EXPECT_EQ(error.key_path.at(2), "identity");
    }
    // The number is not the array length, which is 1 here. After the display name, model info and
    // codename may be left out, so reading stops at kind, which has index 3.
    EXPECT_EQ(identity_error("[\"MX\"]").number, 3);
    // Three flags fill indexes 0 to 2, and the missing required scroll_inversion has index 3.
    EXPECT_EQ(identity_error(
                  "{ display_name = \"d\", kind = \"mouse\", capabilities = [true, true, true] }")
                  .number,
              3);
    // The error offers the same twelve names that KindNames reads.
    EXPECT_EQ(
        identity_error("{ display_name = \"d\", kind = \"Mouse\", " + caps + " }").accepted.size(),
        12u);
}

TEST(DeviceIdentityReader, PositionalForms) {
    // Four flags are enough in array form, because the fifth, hires_wheel, falls back to false.
    const DeviceIdentity id = identity(
        "display_name = \"d\", kind = \"mouse\", capabilities = [true, false, true, false]");
    EXPECT_EQ(id.capabilities, (hid::Capabilities{true, false, true, false, false}));

    // The array order is display name, model info, codename, kind, capabilities, which is not the
    // order used in the tables above. The sixth element has no field and is ignored.
    const DeviceConfig device = device_ok(
        "identity = [\"MX\", [2, \"SN\", [1, 2, 3, 4], [true, true, false, false], [1, 2, 3], 9], "
        "\"cn\", \"keyboard\", [true, true, true, true, true], \"ignored\"]\n");
    ASSERT_TRUE(device.identity.has_value());
    EXPECT_EQ(device.identity->codename, "cn");
    EXPECT_EQ(device.identity->kind, hid::DeviceType::Keyboard);
    EXPECT_EQ(device.identity->model_info->serial_number, "SN");
    EXPECT_EQ(device.identity->model_info->extended_model_id, 9);

    // Positionally the serial number must be present: a model array of one element stops at it.
    const ReaderError short_model = identity_error("{ display_name = \"d\", kind = \"mouse\", " +
                                                   std::string(kCaps) + ", model_info = [2] }");
    EXPECT_EQ(short_model.kind, Kind::InvalidLength);
    EXPECT_EQ(short_model.number, 1);
    EXPECT_EQ(short_model.expected, "the DeviceModelInfo record with 6 fields");
}

// The rows cover the fixed-length arrays, the integer widths and the transports. What number means
// depends on the kind: for a short array it is how many elements were found, and for an integer
// out of range it is the offending value.
TEST(DeviceModelInfoReader, FieldRules) {
    const auto model_error = [](std::string_view model) {
        return identity_error("{ display_name = \"d\", kind = \"mouse\", " + std::string(kCaps) +
                              ", model_info = { " + std::string(model) + " } }");
    };
    const std::string transports =
        "transports = { usb = true, equad = false, btle = true, bluetooth = false }";
    // Completes a model after its arrays, so that the row's own mistake is the one that gets
    // reported.
    const std::string rest = "extended_model_id = 1, " + transports;
    struct Case {
        const char* name;
        std::string model;
        Kind kind;
        std::string expected;
        // Zero means that the row does not check the number.
        std::int64_t number;
    };
    const Case cases[] = {
        {"unit_id of three",
         "entity_count = 1, unit_id = [1, 2, 3], model_ids = [1, 2, 3], " + rest,
         Kind::InvalidLength, "an array of length 4", 3},
        {"unit_id not an array", "entity_count = 1, unit_id = 5, model_ids = [1, 2, 3], " + rest,
         Kind::InvalidType, "an array of length 4", 0},
        {"unit_id as table",
         "entity_count = 1, unit_id = { a = 1 }, model_ids = [1, 2, 3], " + rest, Kind::InvalidType,
         "an array of length 4", 0},
        {"unit_id element too big",
         "entity_count = 1, unit_id = [1, 256, 3, 4], model_ids = [1, 2, 3], " + rest,
         Kind::InvalidValue, "an unsigned 8-bit integer", 256},
        {"model_ids element too big",
         "entity_count = 1, unit_id = [1, 2, 3, 4], model_ids = [1, 65536, 3], " + rest,
         Kind::InvalidValue, "an unsigned 16-bit integer", 65536},
        {"negative entity_count",
         "entity_count = -1, unit_id = [1, 2, 3, 4], model_ids = [1, 2, 3], " + rest,
         Kind::InvalidValue, "an unsigned 8-bit integer", -1},
        {"transports without btle",
         "entity_count = 1, unit_id = [1, 2, 3, 4], model_ids = [1, 2, 3], extended_model_id = 1, "
         "transports = { usb = true, equad = true, bluetooth = true, wifi = true }",
         Kind::MissingField, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReaderError error = model_error(c.model);
        EXPECT_EQ(error.kind, c.kind);
        if (!c.expected.empty()) {
            EXPECT_EQ(error.expected, c.expected);
        }
        // Wrong-type and missing-field rows carry no number worth comparing, and their 0 skips
        // this step.
        if (c.number != 0) {
            EXPECT_EQ(error.number, c.number);
        }
    }
    // Index 6 is the transports row, whose unknown wifi is skipped while the absent btle is
    // reported. A row inserted before it would shift this index.
    EXPECT_EQ(model_error(cases[6].model).detail, "btle");

    // Surplus array elements are dropped without a look at their type: "x" after four bytes and {}
    // after three ids do not fail, although too few elements do.
    const DeviceIdentity extra = identity(
        minimal("model_info = { entity_count = 1, unit_id = [1, 2, 3, 4, \"x\"], model_ids = [1, "
                "2, 3, {}], " +
                rest + " }"));
    EXPECT_EQ(extra.model_info->unit_id, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(extra.model_info->model_ids, (std::array<std::uint16_t, 3>{1, 2, 3}));
}

}  // namespace
}  // namespace velmora::core
