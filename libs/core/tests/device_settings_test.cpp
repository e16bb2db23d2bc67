/*
 * Checks how one device table is read into a DeviceConfig, and how older binding tables are merged
 * into the present one. The helper device_ok returns the record read from a body, and device_error
 * returns the ReaderError for a body that must fail. Reading fills a RawDeviceConfig shape that
 * still has the legacy tables, and fold_legacy_bindings turns that into the final record. The fold
 * is therefore tested both through text and by a direct call.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace velmora::core {
namespace {

using testing::device_error;
using testing::device_ok;
using testing::load_ok;
using testing::parse_error;
using Kind = ReaderError::Kind;
using B = BindableButton;
using D = GestureDirection;
using A = ActionKind;

// Wraps an action kind as the binding of a plain press, the form in which button_bindings entries
// arrive after the fold.
Binding single(A kind) {
    return Binding::single(Action::of(kind));
}

// A device without known settings is valid. Unset optionals must stay empty instead of taking a
// value, so that "not configured" can be told from a chosen setting; invert_scroll has no such
// state and is plainly false.
TEST(DeviceSettingsReader, EmptyOrUnknownOnlyTablesGiveTheAllDefaultRecord) {
    const DeviceConfig empty = device_ok("");
    EXPECT_EQ(empty, DeviceConfig{});
    EXPECT_FALSE(empty.gesture_owner.has_value());
    EXPECT_FALSE(empty.identity.has_value());
    EXPECT_FALSE(empty.lighting.has_value());
    EXPECT_FALSE(empty.smartshift.has_value());
    EXPECT_FALSE(empty.invert_scroll);
    EXPECT_FALSE(empty.scroll_resolution.has_value());
    EXPECT_EQ(device_ok("colour = 3\n[devices.mx.nested]\nx = 1\n"), DeviceConfig{});
    // A date is accepted where the device table is expected and acts like a table without known
    // keys. Other scalars are refused, as DeviceAndDevicesOfTheWrongKind shows.
    EXPECT_EQ(load_ok("schema_version = 3\ndevices = { mx = 2024-01-01 }\n").devices.at("mx"),
              DeviceConfig{});
}

// Names are matched with exact case. A string that names no owner reads as unset and does not fail
// the file, unlike most names elsewhere; a value that is no string is still an error.
TEST(DeviceSettingsReader, GestureOwner) {
    struct Case {
        const char* body;
        std::optional<GestureOwner> owner;
    };
    const Case cases[] = {
        {"gesture_owner = \"Off\"\n", GestureOwner::off()},
        {"gesture_owner = \"Back\"\n", GestureOwner::of(B::Back)},
        {"gesture_owner = \"GestureButton\"\n", GestureOwner::of(B::GestureButton)},
        {"gesture_owner = \"back\"\n", std::nullopt},
        {"gesture_owner = \"off\"\n", std::nullopt},
        {"gesture_owner = \"\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(device_ok(c.body).gesture_owner, c.owner);
    }
    const ReaderError error = device_error("gesture_owner = 3\n");
    EXPECT_EQ(error.kind, Kind::InvalidType);
    EXPECT_EQ(error.expected, "a string");
}

// The reader checks the integer width, not whether a dpi makes sense: 70000 and the 32-bit maximum
// 4294967295 are kept. Presets keep their order and their duplicates.
TEST(DeviceSettingsReader, ScalarFields) {
    EXPECT_EQ(device_ok("dpi = 70000\n").dpi, 70000u);
    EXPECT_EQ(device_ok("dpi = 4294967295\n").dpi, 4294967295u);
    EXPECT_EQ(device_ok("dpi_presets = [400, 800, 400]\n").dpi_presets,
              (std::vector<std::uint32_t>{400, 800, 400}));
    EXPECT_TRUE(device_ok("invert_scroll = true\n").invert_scroll);
    EXPECT_EQ(device_ok("scroll_resolution = \"high\"\n").scroll_resolution,
              ScrollResolution::High);
    EXPECT_EQ(device_ok("scroll_resolution = \"low\"\n").scroll_resolution, ScrollResolution::Low);

    struct Case {
        const char* body;
        Kind kind;
        const char* expected;
    };
    // An integer outside the range is an InvalidValue, while a value of another type is an
    // InvalidType. So -1 and 4294967296 differ from "800" and 1.5 although the expected text is
    // the same.
    const Case cases[] = {
        {"dpi = -1\n", Kind::InvalidValue, "an unsigned 32-bit integer"},
        {"dpi = 4294967296\n", Kind::InvalidValue, "an unsigned 32-bit integer"},
        {"dpi = \"800\"\n", Kind::InvalidType, "an unsigned 32-bit integer"},
        {"dpi_presets = 800\n", Kind::InvalidType, "a list"},
        {"dpi_presets = { a = 1 }\n", Kind::InvalidType, "a list"},
        {"dpi_presets = [800, 1.5]\n", Kind::InvalidType, "an unsigned 32-bit integer"},
        {"invert_scroll = 1\n", Kind::InvalidType, "a boolean"},
        {"scroll_resolution = \"High\"\n", Kind::UnknownVariant, ""},
        {"scroll_resolution = true\n", Kind::NotStringOrTable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const ReaderError error = device_error(c.body);
        EXPECT_EQ(error.kind, c.kind);
        // An empty expected text marks a row whose error kind is not described by that field, so
        // it is not compared.
        if (*c.expected) {
            EXPECT_EQ(error.expected, c.expected);
        }
    }
    // An unknown variant lists the names that would have been accepted, in this order, and "High"
    // shows that case matters.
    EXPECT_EQ(device_error("scroll_resolution = \"High\"\n").accepted,
              (std::vector<std::string>{"low", "high"}));
}

// The two messages tell the levels apart: a wrong value for one device expects "the device table"
// at devices.mx, and a wrong value for the whole collection expects "a map" at devices.
TEST(DeviceSettingsReader, DeviceAndDevicesOfTheWrongKind) {
    for (const char* value : {"\"x\"", "1", "1.5", "false"}) {
        SCOPED_TRACE(value);
        const ReaderError error =
            parse_error("schema_version = 3\n[devices]\nmx = " + std::string(value) + "\n");
        EXPECT_EQ(error.kind, Kind::InvalidType);
        EXPECT_EQ(error.expected, "the device table");
        EXPECT_EQ(error.path_text(), "devices.mx");
    }
    // The double brackets in the second text make devices an array of tables, so it fails just
    // like the plain list.
    for (const char* text :
         {"schema_version = 3\ndevices = [1, 2]\n", "schema_version = 3\n[[devices]]\ndpi = 1\n",
          "schema_version = 3\ndevices = \"mx\"\n"}) {
        SCOPED_TRACE(text);
        const ReaderError error = parse_error(text);
        EXPECT_EQ(error.kind, Kind::InvalidType);
        EXPECT_EQ(error.expected, "a map");
        EXPECT_EQ(error.path_text(), "devices");
    }
}

// A device may be written as an array whose elements fill the fields by position: gesture_owner,
// identity, then bindings. Reordering these fields in the reader would change the meaning of such
// files.
TEST(DeviceSettingsReader, ArrayFormSetsLeadingFields) {
    const Config config = load_ok(R"(
schema_version = 3
[devices]
mx = ["Off", { display_name = "MX", kind = "mouse", capabilities = [true, true, false, false] }, { Back = "Copy" }]
)");
    const DeviceConfig& device = config.devices.at("mx");
    EXPECT_EQ(device.gesture_owner, GestureOwner::off());
    ASSERT_TRUE(device.identity.has_value());
    EXPECT_EQ(device.identity->display_name, "MX");
    EXPECT_EQ(device.bindings, (std::map<B, Binding>{{B::Back, single(A::Copy)}}));
    // With the three given fields cleared, the copy must equal a default record, which proves that
    // the shorter array left the remaining fields alone.
    DeviceConfig rest = device;
    rest.gesture_owner.reset();
    rest.identity.reset();
    rest.bindings.clear();
    EXPECT_EQ(rest, DeviceConfig{});
}

// Entries in bindings win, and legacy tables fill gaps. In the second row Back stays Copy although
// button_bindings says Paste, while Forward is absent from bindings and so becomes Cut.
TEST(FoldLegacyBindings, MergesLegacyTablesIntoBindings) {
    struct Case {
        const char* name;
        const char* body;
        std::map<B, Binding> bindings;
    };
    const GestureActions up_mission{{D::Up, Action::of(A::MissionControl)}};
    // The gesture button has rules of its own: a button_bindings entry for it is dropped, and
    // gesture_bindings supply it if they are not empty and bindings holds no entry for it.
    const Case cases[] = {
        {"button_bindings alone",
         "[devices.mx.button_bindings]\nBack = \"MissionControl\"\n",
         {{B::Back, single(A::MissionControl)}}},
        {"bindings win over button_bindings",
         "[devices.mx.bindings]\nBack = \"Copy\"\n[devices.mx.button_bindings]\nBack = "
         "\"Paste\"\nForward = \"Cut\"\n",
         {{B::Back, single(A::Copy)}, {B::Forward, single(A::Cut)}}},
        {"gesture_bindings reach the gesture button",
         "[devices.mx.gesture_bindings]\nUp = \"MissionControl\"\n",
         {{B::GestureButton, Binding::gestures(up_mission)}}},
        {"an existing gesture button entry drops gesture_bindings",
         "[devices.mx.bindings]\nGestureButton = \"Copy\"\n[devices.mx.gesture_bindings]\nUp = "
         "\"MissionControl\"\n",
         {{B::GestureButton, single(A::Copy)}}},
        {"button_bindings never set the gesture button",
         "[devices.mx.button_bindings]\nGestureButton = \"Copy\"\n",
         {}},
        {"button_bindings gesture entry loses to gesture_bindings",
         "[devices.mx.button_bindings]\nGestureButton = "
         "\"Copy\"\n[devices.mx.gesture_bindings]\nUp = \"MissionControl\"\n",
         {{B::GestureButton, Binding::gestures(up_mission)}}},
        {"button_bindings gesture entry beside a bindings entry",
         "[devices.mx.bindings]\nGestureButton = "
         "\"Paste\"\n[devices.mx.button_bindings]\nGestureButton = \"Copy\"\n",
         {{B::GestureButton, single(A::Paste)}}},
        {"an empty gesture_bindings inserts nothing", "[devices.mx.gesture_bindings]\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole map is compared, so an entry that should have been dropped fails the row as
        // well.
        EXPECT_EQ(device_ok(c.body).bindings, c.bindings);
    }
}

// A field added to both records but forgotten in the fold would be lost without an error. The
// values set here are therefore ones that a default record would not show.
TEST(FoldLegacyBindings, MovesEveryOtherFieldUnchanged) {
    RawDeviceConfig raw;
    raw.gesture_owner = GestureOwner::of(B::Forward);
    raw.per_app_bindings["com.app"][B::Back] = Action::of(A::Undo);
    raw.dpi_presets = {800, 1600};
    raw.dpi = 1200;
    raw.lighting = Lighting{false, {1, 2, 3}, 40};
    raw.smartshift = SmartShift{SmartShiftConfigMode::Ratchet, 20, 30};
    raw.invert_scroll = true;
    raw.scroll_resolution = ScrollResolution::Low;
    // One legacy entry makes sure the fold does its own work too: the bare action must arrive in
    // bindings as a single binding.
    raw.button_bindings[B::DpiToggle] = Action::of(A::CycleDpiPresets);
    const DeviceConfig folded = fold_legacy_bindings(raw);
    EXPECT_EQ(folded.gesture_owner, raw.gesture_owner);
    EXPECT_EQ(folded.per_app_bindings, raw.per_app_bindings);
    EXPECT_EQ(folded.dpi_presets, raw.dpi_presets);
    EXPECT_EQ(folded.dpi, raw.dpi);
    EXPECT_EQ(folded.lighting, raw.lighting);
    EXPECT_EQ(folded.smartshift, raw.smartshift);
    EXPECT_TRUE(folded.invert_scroll);
    EXPECT_EQ(folded.scroll_resolution, raw.scroll_resolution);
    EXPECT_EQ(folded.bindings, (std::map<B, Binding>{{B::DpiToggle, single(A::CycleDpiPresets)}}));
}

// Quotes make "com.apple.Safari" one map key; unquoted, its dots would open nested tables. The
// entries are plain actions, not Binding values as in the device-wide map.
TEST(DeviceSettingsReader, PerAppBindings) {
    const DeviceConfig device = device_ok(
        "[devices.mx.per_app_bindings.\"com.apple.Safari\"]\nBack = \"BrowserBack\"\n"
        "[devices.mx.per_app_bindings.\"com.z\"]\nForward = { SetDpiPreset = 0 }\n");
    ASSERT_EQ(device.per_app_bindings.size(), 2u);
    EXPECT_EQ(device.per_app_bindings.at("com.apple.Safari").at(B::Back),
              Action::of(A::BrowserBack));
    // Preset index 0 is a valid payload and must not be taken for a missing one.
    EXPECT_EQ(device.per_app_bindings.at("com.z").at(B::Forward), Action::set_dpi_preset(0));
    // Back is the name of a button but not of an action, so it is accepted as a key and refused as
    // a value.
    EXPECT_EQ(device_error("[devices.mx.per_app_bindings.\"com.z\"]\nBack = \"Back\"\n").kind,
              Kind::UnknownVariant);
}

}  // namespace
}  // namespace velmora::core
