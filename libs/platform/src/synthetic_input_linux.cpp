// Linux has no service that takes synthetic input from us: events are built and each post
// is a DEBUG line.

#include "event_records.hpp"
#include "velmora/base/log.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view kLog = "velmora::platform::input";

// Answers as though each call had worked: every symbol is present and every status is 0, so
// callers follow their normal path with no effect on the system.
class LinuxPrivateFunctions final : public PrivateFunctions {
  public:
    bool has_symbol(std::string_view) override { return true; }
    std::int32_t dock_send_notification(std::string_view name) override {
        VLOG_DEBUG(kLog, "Dock notification not sent (no Dock on this platform)",
                   log::field("notification", name));
        return 0;
    }
    SymbolicHotKeyValue symbolic_hotkey_value(std::int32_t) override { return {}; }
    bool symbolic_hotkey_enabled(std::int32_t) override { return true; }
    // Nothing is stored: after a hot key is disabled here, symbolic_hotkey_enabled still answers
    // true.
    std::int32_t set_symbolic_hotkey_enabled(std::int32_t, bool) override { return 0; }
};

class LinuxSyntheticInput final : public detail::RecordInput {
  public:
    // Reads the event's record for the log line and leaves the event unchanged. The caller gets no
    // sign that nothing was posted; the debug line is the only trace.
    void post(InputEvent& event, TapLocation location) override {
        const auto& r = event.record();
        VLOG_DEBUG(kLog, "synthetic event not posted (no input service on this platform)",
                   log::field("kind", detail::event_kind_name(r.kind)), log::field("type", r.type),
                   log::field("tap", static_cast<int>(location)));
    }
    std::unique_ptr<PrivateFunctions> open_application_services() override {
        return std::make_unique<LinuxPrivateFunctions>();
    }
};

}  // namespace

// Never null, unlike a simulator factory in a build without simulator support.
std::unique_ptr<SyntheticInput> make_linux_synthetic_input() {
    return std::make_unique<LinuxSyntheticInput>();
}

}  // namespace velmora::platform
