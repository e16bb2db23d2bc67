/*
 * Turns a hook error into text: a failed setup adds its own detail, anything else reads as the
 * missing permission.
 */
#include "velmora/hook/hook_error.hpp"

namespace velmora::hook {

std::string HookError::display() const {
    if (const auto* setup = std::get_if<TapSetup>(&kind_))
        return "CGEventTap setup failed: " + setup->text;
    return "macOS Accessibility permission is required to capture mouse events; grant it in "
           "System Settings → Privacy & Security → Accessibility";
}

}  // namespace velmora::hook
