/*
 * Polls the accessibility permission and sends its value to a queue at the start and on each
 * change. The loop blocks its thread between readings, so spawn_accessibility_watcher gives it a
 * detached thread of its own. It ends when a send fails because the receiver is gone.
 */
#include "velmora/agent_core/watchers/accessibility_watcher.hpp"

#include <optional>

#include "poll_sleep.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent_core {

namespace {
constexpr std::string_view kTarget = "velmora_agent_core::watchers::accessibility";
}

void accessibility_watcher(base::QueueSender<bool> sender, AccessibilityWatcherOptions options) {
    platform::Accessibility& ax =
        options.accessibility ? *options.accessibility : platform::accessibility();
    // Empty until the first send, so the first reading differs from it whether true or false.
    std::optional<bool> last;
    for (;;) {
        const bool trusted = ax.is_trusted(/*prompt=*/false);
        if (last != trusted) {
            VLOG_DEBUG(kTarget, "accessibility trust changed", log::field("granted", trusted));
            // Nothing is sent while the value holds, so a dropped receiver is noticed only at the
            // next change.
            if (!sender.send(trusted)) {
                VLOG_DEBUG(kTarget, "accessibility watcher receiver dropped — exiting");
                return;
            }
            last = trusted;
        }
        detail::sleep_full_period(options.period);
    }
}

void spawn_accessibility_watcher(base::QueueSender<bool> sender,
                                 AccessibilityWatcherOptions options,
                                 const ThreadSpawner& spawner) {
    auto started =
        spawn_detached(spawner, "velmora-accessibility-watcher",
                       [sender = std::move(sender), options = std::move(options)]() mutable {
                           accessibility_watcher(std::move(sender), std::move(options));
                       });
    // A failed start is only logged; the caller gets no error and no readings will arrive.
    if (!started)
        VLOG_WARN(kTarget, "could not spawn accessibility watcher — gate won't auto-dismiss",
                  log::field("error", started.error()));
}

}  // namespace velmora::agent_core
