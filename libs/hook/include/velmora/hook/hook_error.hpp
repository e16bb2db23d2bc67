#pragma once
// Why the OS mouse hook could not be installed.

#include <string>
#include <variant>

namespace velmora::hook {

class HookError {
  public:
    struct AccessibilityDenied {};
    struct TapSetup {
        std::string text;
    };

    static HookError accessibility_denied() { return HookError(AccessibilityDenied{}); }
    static HookError tap_setup(std::string text) { return HookError(TapSetup{std::move(text)}); }

    bool is_accessibility_denied() const {
        return std::holds_alternative<AccessibilityDenied>(kind_);
    }
    std::string display() const;

  private:
    explicit HookError(std::variant<AccessibilityDenied, TapSetup> kind) : kind_(std::move(kind)) {}
    std::variant<AccessibilityDenied, TapSetup> kind_;
};

// The text when the hook thread ended before its run loop was ready.
inline constexpr const char* kTapThreadExitedEarly =
    "background thread exited before the run loop started; CGEventTapCreate likely returned null";

}  // namespace velmora::hook
