#pragma once
// Human-readable texts of the binding vocabulary, for log fields and the event monitor.

#include <string>
#include <string_view>

#include "velmora/core/bindings.hpp"

namespace velmora::core {

std::string action_label(const Action& action);
// The display text when set, else modifier glyphs (Control, Option, Shift, Command) and
// the key's letter or "key 0x..".
std::string key_combo_label(const KeyCombo& combo);
// A static text: "Left Click" ... "Gesture Button".
std::string_view button_label(BindableButton button);

}  // namespace velmora::core
