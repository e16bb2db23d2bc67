/*
 * Polls for the frontmost application and sends its identifier to a queue, first at once and then
 * on each change. An empty value is sent as well and means that no application is in front. The
 * loop runs on a detached thread until a send finds the receiver gone; an app that comes and goes
 * between two readings is missed.
 */
#include "velmora/agent_core/watchers/app_watcher.hpp"

#include "poll_sleep.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent_core {

namespace {

constexpr std::string_view kTarget = "velmora_agent_core::watchers::foreground_app";

// None, or Some("id") with the identifier quoted and escaped.
log::Field optional_debug_field(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return log::field(name, "None");
    auto quoted = log::debug_field(name, *value);
    quoted.value = "Some(" + quoted.value + ")";
    return quoted;
}

}  // namespace

void foreground_app_watcher(base::QueueSender<std::optional<std::string>> sender,
                            AppWatcherOptions options) {
    platform::Applications& apps =
        options.applications ? *options.applications : platform::applications();
    // The flag, not `last`, sends the first reading: no frontmost application is a value too.
    bool first = true;
    std::optional<std::string> last;
    for (;;) {
        auto reading = apps.frontmost_bundle_id();
        if (first || reading != last) {
            VLOG_DEBUG(kTarget, "frontmost app changed", optional_debug_field("current", reading),
                       optional_debug_field("last", last));
            if (!sender.send(reading)) {
                VLOG_DEBUG(kTarget, "app watcher receiver dropped — exiting");
                return;
            }
            // The move must follow the send and the log call, which still need the reading.
            last = std::move(reading);
            first = false;
        }
        // Runs after every reading, changed or not, so the loop never spins.
        detail::sleep_full_period(options.period);
    }
}

void spawn_app_watcher(base::QueueSender<std::optional<std::string>> sender,
                       AppWatcherOptions options, const ThreadSpawner& spawner) {
    auto started =
        spawn_detached(spawner, "velmora-app-watcher",
                       [sender = std::move(sender), options = std::move(options)]() mutable {
                           foreground_app_watcher(std::move(sender), std::move(options));
                       });
    // Failure is not reported to the caller beyond this warning, and the queue then gets no
    // readings from this watcher.
    if (!started)
        VLOG_WARN(kTarget, "could not spawn app watcher — per-app profiles disabled",
                  log::field("error", started.error()));
}

}  // namespace velmora::agent_core
