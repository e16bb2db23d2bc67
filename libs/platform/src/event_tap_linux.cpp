// Linux has no system-wide event tap for us: creating one fails, and nothing identifies the
// sender of a scroll.

#include "velmora/platform/event_tap.hpp"

namespace velmora::platform {

namespace {

class LinuxEventTapService final : public EventTapService {
  public:
    std::expected<std::unique_ptr<EventTap>, TapCreateError> create_tap(std::uint64_t,
                                                                        TapCallback) override {
        return std::unexpected(TapCreateError::TapUnavailable);
    }
    std::optional<RegistryProperties> find_registry_entry(std::uint64_t) override {
        return std::nullopt;
    }
};

}  // namespace

std::unique_ptr<EventTapService> make_linux_event_tap_service() {
    return std::make_unique<LinuxEventTapService>();
}

}  // namespace velmora::platform
