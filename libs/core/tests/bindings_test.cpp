/*
 * Checks the names, readers and copying of button bindings. Short TOML fragments go through the
 * device helpers, so each value is read as part of a whole document and, for the legacy tables,
 * also folded into `bindings`. The older tables and the current one accept different shapes:
 * button_bindings takes a single action in string or table form, whereas a `bindings` entry may
 * also be a gesture map and is stricter about actions without data.
 */
#include "velmora/core/bindings.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace velmora::core {
namespace {

using testing::device_error;
using testing::device_ok;
using Kind = ReaderError::Kind;
using B = BindableButton;
using D = GestureDirection;
using A = ActionKind;

// Goes from index to name and back for each value, so a missing, doubled or misplaced name in a
// table shows up as a mismatch.
TEST(BindingNames, RoundTripEveryIndex) {
    for (std::uint8_t i = 0; i < kBindableButtonCount; ++i) {
        const auto button = button_from_index(i);
        ASSERT_TRUE(button.has_value());
        EXPECT_EQ(button_from_name(button_name(*button)), button);
    }
    for (std::uint8_t i = 0; i < kGestureDirectionCount; ++i)
        EXPECT_EQ(direction_from_name(direction_name(*direction_from_index(i))),
                  direction_from_index(i));
    for (std::size_t i = 0; i < kActionKindCount; ++i)
        EXPECT_EQ(action_kind_from_name(action_names()[i]), static_cast<A>(i));
    // 10 and 5 are the first indices past the last button and the last direction.
    EXPECT_FALSE(button_from_index(10).has_value());
    EXPECT_FALSE(direction_from_index(5).has_value());
    // Fixed indices other subsystems rely on.
    EXPECT_EQ(static_cast<int>(B::Forward), 4);
    EXPECT_EQ(static_cast<int>(B::GestureButton), 9);
    EXPECT_EQ(static_cast<int>(A::CycleDpiPresets), 37);
    EXPECT_EQ(static_cast<int>(A::CustomShortcut), 44);
    EXPECT_EQ(action_name(A::AppExpose), "AppExpose");
    // Lookup is exact: case, spaces and display labels all matter. None of these strings is a
    // button name or an action name.
    for (const char* bad : {"back", "Mouse Back", " Back", "BACK", ""}) {
        EXPECT_FALSE(button_from_name(bad).has_value()) << bad;
        EXPECT_FALSE(action_kind_from_name(bad).has_value()) << bad;
    }
}

// The cases are written to button_bindings but read back from `bindings`, so they also cover the
// folding of the legacy table into single bindings.
TEST(ActionReader, ValuesOfLegacyTables) {
    struct Case {
        const char* value;
        Action action;
    };
    // Actions without data may be a bare string or a one-key table with an empty table or array.
    // Shortcuts take named fields or an array in the order modifiers, key code, display; a missing
    // display becomes empty, and extra keys or items are ignored. The numbers include the limits
    // 255 and 65535.
    const Case cases[] = {
        {"\"MouseBack\"", Action::of(A::MouseBack)},
        {"\"None\"", Action::of(A::None)},
        {"{ Copy = {} }", Action::of(A::Copy)},
        {"{ Copy = [] }", Action::of(A::Copy)},
        {"{ SetDpiPreset = 255 }", Action::set_dpi_preset(255)},
        {"{ SetDpiPreset = 0 }", Action::set_dpi_preset(0)},
        {"{ CustomShortcut = { modifiers = 1, key_code = 8 } }",
         Action::custom_shortcut({1, 8, ""})},
        {"{ CustomShortcut = { modifiers = 255, key_code = 65535, display = \"x\", extra = 1 } }",
         Action::custom_shortcut({255, 65535, "x"})},
        {"{ CustomShortcut = [3, 0] }", Action::custom_shortcut({3, 0, ""})},
        {"{ CustomShortcut = [3, 0, \"d\", \"extra\"] }", Action::custom_shortcut({3, 0, "d"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(device_ok("button_bindings = { Back = " + std::string(c.value) + " }\n")
                      .bindings.at(B::Back),
                  Binding::single(c.action));
    }
}

// Each case breaks one rule, and the error kind must tell which: an unknown name, a missing or
// unwanted payload, the wrong number of keys, or a bad field within a shortcut.
TEST(ActionReader, RejectedValues) {
    struct Case {
        const char* value;
        Kind kind;
    };
    // "Back" names a button and "Mission Control" is a display label, so neither is an action
    // name. 256 and 65536 are one above the largest preset, modifier and key code values, and a
    // shortcut array needs at least two items.
    const Case cases[] = {
        {"\"Back\"", Kind::UnknownVariant},
        {"\"copy\"", Kind::UnknownVariant},
        {"\"Mission Control\"", Kind::UnknownVariant},
        {"\"SetDpiPreset\"", Kind::MissingPayload},
        {"\"CustomShortcut\"", Kind::MissingPayload},
        {"{ SetDpiPreset = 256 }", Kind::InvalidValue},
        {"{ SetDpiPreset = -1 }", Kind::InvalidValue},
        {"{ Copy = 1 }", Kind::NonEmptyPayload},
        {"{ Copy = { a = 1 } }", Kind::NonEmptyPayload},
        {"{}", Kind::WrongEntryCount},
        {"{ Copy = {}, Paste = {} }", Kind::WrongEntryCount},
        {"{ Kopy = {} }", Kind::UnknownVariant},
        {"7", Kind::NotStringOrTable},
        {"[\"Copy\"]", Kind::NotStringOrTable},
        {"{ CustomShortcut = { key_code = 1 } }", Kind::MissingField},
        {"{ CustomShortcut = {} }", Kind::MissingField},
        {"{ CustomShortcut = \"cmd-c\" }", Kind::InvalidType},
        {"{ CustomShortcut = [1] }", Kind::InvalidLength},
        {"{ CustomShortcut = { modifiers = 256, key_code = 1 } }", Kind::InvalidValue},
        {"{ CustomShortcut = { modifiers = 1, key_code = 65536 } }", Kind::InvalidValue},
        {"{ CustomShortcut = { modifiers = 1, key_code = 1, display = 3 } }", Kind::InvalidType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(device_error("button_bindings = { Back = " + std::string(c.value) + " }\n").kind,
                  c.kind);
    }
    // With both required fields absent, the error names the first one, modifiers.
    EXPECT_EQ(device_error("button_bindings = { Back = { CustomShortcut = {} } }\n").detail,
              "modifiers");
    // The error offers the full list of action names, beginning with "None" at index 0.
    const ReaderError unknown = device_error("gesture_bindings = { Up = \"Back\" }\n");
    EXPECT_EQ(unknown.accepted.size(), kActionKindCount);
    EXPECT_EQ(unknown.accepted.front(), "None");
    // A bad key is reported with the list for its own table: directions here, buttons in the next
    // check.
    EXPECT_EQ(device_error("gesture_bindings = { Upward = \"Copy\" }\n").accepted,
              (std::vector<std::string>{"Up", "Down", "Left", "Right", "Click"}));
    EXPECT_EQ(device_error("button_bindings = { back = \"Copy\" }\n").accepted.size(),
              kBindableButtonCount);
}

// A binding is either one action or a map from direction to action. When neither shape fits, the
// error is NoMatchingBinding, whatever the closer reason was: a preset of 256 is InvalidValue in
// the legacy table but not here.
TEST(BindingReader, FirstShapeThatFits) {
    struct Case {
        const char* value;
        std::optional<Binding> binding;  // none: the Binding error
    };
    // "{}" is not an action, which needs one key, so it loads as an empty gesture map. "{ Copy =
    // {} }" fails although the legacy table takes it, because here an action without data must be
    // a bare string, also inside a gesture map. One unknown direction key spoils the whole map.
    const Case cases[] = {
        {"\"Copy\"", Binding::single(Action::of(A::Copy))},
        {"{ SetDpiPreset = 2 }", Binding::single(Action::set_dpi_preset(2))},
        {"{ CustomShortcut = [1, 8] }", Binding::single(Action::custom_shortcut({1, 8, ""}))},
        {"{ Up = \"MissionControl\", Click = { SetDpiPreset = 1 } }",
         Binding::gestures(
             {{D::Up, Action::of(A::MissionControl)}, {D::Click, Action::set_dpi_preset(1)}})},
        {"{}", Binding::gestures({})},
        {"{ Up = \"Copy\", Copy = \"Paste\" }", std::nullopt},
        {"{ Copy = {} }", std::nullopt},
        {"{ Up = { Copy = {} } }", std::nullopt},
        {"\"SetDpiPreset\"", std::nullopt},
        {"\"Back\"", std::nullopt},
        {"{ SetDpiPreset = 256 }", std::nullopt},
        {"{ CustomShortcut = [1, 8, \"d\", 4] }",
         Binding::single(Action::custom_shortcut({1, 8, "d"}))},
        {"[\"Copy\"]", std::nullopt},
        {"3", std::nullopt},
        {"1979-05-27", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string body = "bindings = { Back = " + std::string(c.value) + " }\n";
        if (c.binding) {
            EXPECT_EQ(device_ok(body).bindings.at(B::Back), *c.binding);
        } else {
            const ReaderError error = device_error(body);
            EXPECT_EQ(error.kind, Kind::NoMatchingBinding);
            // The path ends at the button, since the binding as a whole was refused and not one
            // field in it.
            EXPECT_EQ(error.path_text(), "devices.mx.bindings.Back");
        }
    }
}

// The document lists GestureButton first, but iteration follows the enum: LeftClick, then Back,
// then GestureButton. Code that walks the map can therefore rely on an order that doesn't depend
// on the file.
TEST(Bindings, MapsIterateInVariantOrder) {
    const DeviceConfig device = device_ok(
        "[devices.mx.bindings]\nGestureButton = {}\nLeftClick = \"Copy\"\nBack = \"Paste\"\n");
    std::vector<B> order;
    for (const auto& [button, binding] : device.bindings) order.push_back(button);
    EXPECT_EQ(order, (std::vector<B>{B::LeftClick, B::Back, B::GestureButton}));
}

// The copy must own its display text. The source is first changed, then moved from and its
// contents destroyed, and the copy has to survive both.
TEST(CloneAction, CopiesTheShortcutTextIndependently) {
    Action source = Action::custom_shortcut({1, 8, "Copy!"});
    Action copy = clone_action(source);
    source.shortcut.display = "changed";
    EXPECT_EQ(copy.shortcut.display, "Copy!");
    { Action gone = std::move(source); }
    EXPECT_EQ(copy, Action::custom_shortcut({1, 8, "Copy!"}));
    EXPECT_EQ(clone_action(Action::set_dpi_preset(4)), Action::set_dpi_preset(4));
    // The preset number takes part in equality, so two actions of the same kind can still differ.
    EXPECT_NE(Action::set_dpi_preset(4), Action::set_dpi_preset(5));
}

}  // namespace
}  // namespace velmora::core
