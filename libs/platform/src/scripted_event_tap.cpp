/*
 * Plays the part of the system's event tap: events are fed in by hand, and the caller gets back
 * the outcome the installed tap gave. create_tap() publishes the tap's queue in a shared state,
 * and feed() delivers only once that tap has been enabled. The tap's callbacks update the state
 * under its mutex and signal the condition variable, which is what the wait methods sleep on.
 */
#include "velmora/platform/scripted_event_tap.hpp"

#include <future>

#include "tap_queue.hpp"
#include "velmora/platform/input_event.hpp"

namespace velmora::platform {

const char* tap_verdict_name(TapVerdict verdict) {
    switch (verdict) {
        case TapVerdict::Passed:
            return "passed";
        case TapVerdict::Replaced:
            return "replaced";
        case TapVerdict::Swallowed:
            return "swallowed";
        case TapVerdict::Untapped:
            return "untapped";
    }
    // Reached only for a value outside the enumerators.
    return "untapped";
}

struct ScriptedEventTapService::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<detail::TapQueue> queue;  // of the installed tap
    bool enabled = false;
    int enable_calls = 0;
    int registry_lookups = 0;
    std::uint64_t mask = 0;
};

ScriptedEventTapService::ScriptedEventTapService() : state_(std::make_shared<State>()) {}
ScriptedEventTapService::~ScriptedEventTapService() = default;

std::expected<std::unique_ptr<EventTap>, TapCreateError> ScriptedEventTapService::create_tap(
    std::uint64_t mask, TapCallback callback) {
    if (create_error) return std::unexpected(*create_error);
    auto queue = std::make_shared<detail::TapQueue>();
    // The callbacks hold the state weakly, so a tap that outlives the service finds nothing to
    // update instead of touching freed memory.
    std::weak_ptr<State> weak = state_;
    auto on_enable = [weak](bool enabled) {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            s->enabled = enabled;
            // Only switching on is counted; switching off leaves the count alone.
            if (enabled) ++s->enable_calls;
            s->changed.notify_all();
        }
    };
    // The raw pointer serves only for comparison. If a later create_tap() has installed another
    // queue, closing the older tap must not remove the newer one.
    auto on_close = [weak, raw = queue.get()] {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            if (s->queue.get() == raw) {
                s->queue.reset();
                s->enabled = false;
            }
            s->changed.notify_all();
        }
    };
    {
        std::lock_guard lock(state_->mutex);
        state_->queue = queue;
        state_->enabled = false;  // until the creator enables it
        state_->mask = mask;
        state_->changed.notify_all();
    }
    return std::make_unique<detail::QueuedEventTap>(std::move(queue), std::move(callback),
                                                    std::move(on_enable), std::move(on_close));
}

// Counts every lookup, including those that find no entry.
std::optional<RegistryProperties> ScriptedEventTapService::find_registry_entry(
    std::uint64_t sender_id) {
    std::lock_guard lock(state_->mutex);
    ++state_->registry_lookups;
    auto it = registry.find(sender_id);
    return it == registry.end() ? std::nullopt : it->second;
}

// Returns true at once if a tap is already installed, and false if the timeout passes first. The
// other two wait methods work the same way.
bool ScriptedEventTapService::wait_installed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->queue != nullptr; });
}

bool ScriptedEventTapService::wait_removed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->queue == nullptr; });
}

bool ScriptedEventTapService::wait_enabled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->queue != nullptr && state_->enabled; });
}

// Returns a default outcome immediately when no enabled tap is installed; otherwise blocks until
// the tap answers.
TapOutcome ScriptedEventTapService::feed(TapInput event) {
    std::shared_ptr<detail::TapQueue> queue;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue || !state_->enabled) return {};
        // The queue is copied out so that the mutex is free during the wait. Enabling or closing
        // the tap takes the same mutex and would otherwise be stuck behind this call.
        queue = state_->queue;
    }
    auto promise = std::make_shared<std::promise<TapOutcome>>();
    auto answer = promise->get_future();
    queue->push({std::move(event), [promise](TapOutcome o) { promise->set_value(std::move(o)); }});
    return answer.get();
}

// The flag is cleared before the notice is queued, so a feed() that starts after that returns at
// once. The notice has no answer function, and nobody waits for its outcome.
void ScriptedEventTapService::disable(bool by_timeout) {
    std::shared_ptr<detail::TapQueue> queue;
    {
        std::lock_guard lock(state_->mutex);
        state_->enabled = false;
        queue = state_->queue;
    }
    if (!queue) return;
    TapInput notice;
    notice.type =
        by_timeout ? event_type::kTapDisabledByTimeout : event_type::kTapDisabledByUserInput;
    queue->push({std::move(notice), nullptr});
}

// Leaves the queue in the state, so installed() stays true until the tap is closed.
void ScriptedEventTapService::end_run_loop() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue) state_->queue->finish();
}

bool ScriptedEventTapService::installed() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue != nullptr;
}

bool ScriptedEventTapService::enabled() const {
    std::lock_guard lock(state_->mutex);
    return state_->enabled;
}

int ScriptedEventTapService::enable_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->enable_calls;
}

int ScriptedEventTapService::registry_lookups() const {
    std::lock_guard lock(state_->mutex);
    return state_->registry_lookups;
}

// Keeps the mask of the latest tap even after it is removed, since closing resets only the queue
// and the enabled flag.
std::uint64_t ScriptedEventTapService::mask() const {
    std::lock_guard lock(state_->mutex);
    return state_->mask;
}

}  // namespace velmora::platform
