// The Dock notifications and the symbolic hot keys: private system functions, looked up by
// name on every call in a library opened once per process.

#include "velmora/base/log.hpp"
#include "velmora/inject/synthetic_events.hpp"

namespace velmora::inject {

namespace {
constexpr std::string_view kDockLog = "velmora_inject::inject::macos::dock";
constexpr std::string_view kHotKeyLog = "velmora_inject::inject::macos::symbolic_hotkey";
// The device-independent modifier bits (16 to 23) and bit 8.
constexpr std::uint32_t kHotKeyFlagMask = 0x00FF0100;
}  // namespace

// The open runs on the first call only. If it returns null, that null is kept: call_once does not
// run again after a normal return, so callers test the pointer each time. The library stays owned
// by library_, and callers must not delete it.
platform::PrivateFunctions* Injector::application_services() {
    std::call_once(library_once_, [this] { library_ = input_.open_application_services(); });
    return library_.get();
}

void Injector::dock_notification(const std::string& name) {
    auto* library = application_services();
    // A missing library and a missing symbol end in the same warning. The pointer test has to come
    // first, because has_symbol is called through it.
    if (!library || !library->has_symbol(platform::kDockNotificationSymbol)) {
        VLOG_WARN(kDockLog, "CoreDockSendNotification unavailable",
                  log::field("notification", name));
        return;
    }
    if (const std::int32_t status = library->dock_send_notification(name); status != 0)
        VLOG_WARN(kDockLog, "CoreDockSendNotification failed", log::field("notification", name),
                  log::field("err", status));
}

void Injector::trigger_symbolic_hotkey(std::int32_t hotkey) {
    auto* library = application_services();
    // The three functions are required up front, even though an enabled hot key needs no setter.
    // No hot key is therefore enabled before the setter that disables it again is known to exist.
    if (!library || !library->has_symbol(platform::kGetHotKeyValueSymbol) ||
        !library->has_symbol(platform::kIsHotKeyEnabledSymbol) ||
        !library->has_symbol(platform::kSetHotKeyEnabledSymbol)) {
        VLOG_WARN(kHotKeyLog, "CGS symbolic hotkey API unavailable", log::field("hotkey", hotkey));
        return;
    }
    const auto value = library->symbolic_hotkey_value(hotkey);
    // Without a key code and modifiers there is nothing to post, so this returns before the
    // enabled state is touched.
    if (value.status != 0) {
        VLOG_WARN(kHotKeyLog, "CGSGetSymbolicHotKeyValue failed", log::field("hotkey", hotkey),
                  log::field("err", value.status));
        return;
    }
    if (library->symbolic_hotkey_enabled(hotkey)) {
        post_hotkey_chord(value.virtual_key, value.modifiers);
        return;
    }
    // A failed enable is only logged. The chord is still posted and the disable below still runs.
    if (const auto status = library->set_symbolic_hotkey_enabled(hotkey, true); status != 0)
        VLOG_WARN(kHotKeyLog, "CGSSetSymbolicHotKeyEnabled(true) failed",
                  log::field("hotkey", hotkey), log::field("err", status));
    // The chord must be posted between the two setter calls, while the hot key is enabled.
    post_hotkey_chord(value.virtual_key, value.modifiers);
    // Puts back the disabled state found above. post_hotkey_chord returns normally after its own
    // failures, so this line is reached even when no chord was posted.
    if (const auto status = library->set_symbolic_hotkey_enabled(hotkey, false); status != 0)
        VLOG_WARN(kHotKeyLog, "CGSSetSymbolicHotKeyEnabled(false) failed",
                  log::field("hotkey", hotkey), log::field("err", status));
}

// Both events are made before either is posted, so a failure cannot leave a key down without its
// up.
void Injector::post_hotkey_chord(std::uint16_t key_code, std::uint32_t modifiers) {
    auto source = input_.create_source();
    if (!source) {
        VLOG_WARN(kHotKeyLog, "CGEventSource::new failed for symbolic hotkey");
        return;
    }
    // Drops the bits outside the mask: 0x0084010B becomes 0x00840100.
    const std::uint64_t flags = modifiers & kHotKeyFlagMask;
    auto down = source->create_keyboard_event(key_code, true);
    if (!down) {
        VLOG_WARN(kHotKeyLog, "CGEvent::new_keyboard_event(down) failed",
                  log::field("vk", key_code));
        return;
    }
    auto up = source->create_keyboard_event(key_code, false);
    if (!up) {
        VLOG_WARN(kHotKeyLog, "CGEvent::new_keyboard_event(up) failed", log::field("vk", key_code));
        return;
    }
    down->set_flags(flags);
    up->set_flags(flags);
    input_.post(*down, platform::TapLocation::Session);
    input_.post(*up, platform::TapLocation::Session);
}

}  // namespace velmora::inject
