// The hook thread: the tap, its run loop in slices, and its shutdown.

#include "velmora/hook/event_tap.hpp"

#include <mutex>

#include "velmora/base/log.hpp"
#include "velmora/base/thread.hpp"

namespace velmora::hook {

namespace {

// Log target of this thread; the tests look lines up under exactly this text.
constexpr std::string_view kLog = "velmora_hook::macos";

// What the hook thread leaves behind for the handle: a failure's text.
struct ThreadOutcome {
    // Guards panic: the hook thread writes it while handling an exception, and stop() reads it
    // after the join.
    std::mutex mutex;
    std::optional<std::string> panic;
};

}  // namespace

// The stop flag and outcome are shared with the thread's closure, and the run loop is the one the
// thread sent back. A handle whose parts_ is null, after a move or a stop, controls no thread.
struct HookHandle::Parts {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<platform::RunLoop> run_loop;
    std::shared_ptr<ThreadOutcome> outcome;
    base::OneShotReceiver<HookEnd> end;
};

HookHandle::HookHandle(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
HookHandle::HookHandle(HookHandle&&) noexcept = default;

HookHandle& HookHandle::operator=(HookHandle&& other) noexcept {
    if (this != &other) {
        // The old thread has to be joined before its Parts are replaced, because destroying a
        // joinable std::thread terminates the process.
        stop();
        parts_ = std::move(other.parts_);
    }
    return *this;
}

HookHandle::~HookHandle() {
    stop();
}

// Moves the receiver out, so the notice can be taken once. An empty handle gives a default
// receiver.
base::OneShotReceiver<HookEnd> HookHandle::take_end_notice() {
    return parts_ ? std::move(parts_->end) : base::OneShotReceiver<HookEnd>{};
}

void HookHandle::stop() {
    if (!parts_) return;
    // Emptying parts_ first makes a second call return at once, such as the destructor's after an
    // explicit stop().
    auto parts = std::move(parts_);
    // The flag is set before the run loop is stopped, so the thread finds it true on waking and
    // reports Stopped, not RunLoopFinished.
    parts->stop->store(true);
    parts->run_loop->stop();
    if (parts->thread.joinable()) parts->thread.join();
    std::lock_guard lock(parts->outcome->mutex);
    if (parts->outcome->panic)
        VLOG_ERROR(kLog, "hook thread panicked on shutdown: " + *parts->outcome->panic);
}

// Runs on the calling thread until the tap ends and returns the reason. The tap's callback keeps a
// reference to handler, so handler must outlive the tap.
HookEnd run_event_tap(ReadySender ready, const HookHandler& handler,
                      const std::shared_ptr<std::atomic<bool>>& stop, const TapOptions& options) {
    platform::EventTapService& service =
        options.service ? *options.service : platform::event_tap_service();
    // Shared with the callback, which looks up scroll sources in the same cache for as long as the
    // tap lives.
    auto sources = std::make_shared<ScrollSourceCache>(service);
    auto tap = service.create_tap(
        kTapEventMask, [sources, &handler](std::int32_t type, platform::TappedEvent& event) {
            return event_tap_callback(type, event, *sources, handler);
        });
    if (!tap) {
        if (tap.error() == platform::TapCreateError::TapUnavailable)
            VLOG_ERROR(kLog,
                       "CGEventTapCreate returned null — Accessibility may have been revoked");
        else
            VLOG_ERROR(kLog, "CFRunLoopSourceCreate failed for event tap");
        return HookEnd::Failed;
    }
    (*tap)->set_enabled(true);
    // Hands the run loop to start(), which is blocked waiting for it. A failed send means nobody
    // could ever stop this loop, so the thread ends here.
    if (!std::move(ready).send((*tap)->run_loop())) {
        VLOG_DEBUG(kLog, "hook parent dropped before run loop was ready; stopping");
        return HookEnd::Stopped;
    }
    // An empty trusted function counts as no trust, so the tap would end after its first slice.
    const auto trusted = [&] { return options.trusted && options.trusted(); };
    HookEnd end = HookEnd::Stopped;
    while (!stop->load()) {
        // The slice length bounds how long a quiet tap goes without a trust check.
        const auto result = (*tap)->run_for(options.slice);
        if (result != platform::RunResult::TimedOut &&
            result != platform::RunResult::HandledSource) {
            // The run loop ended by itself or through stop(). The flag is read again because it
            // may have been set during the slice.
            end = stop->load() ? HookEnd::Stopped : HookEnd::RunLoopFinished;
            break;
        }
        if (!trusted()) {
            VLOG_WARN(kLog,
                      "Accessibility revoked while the event tap was live — disabling the tap to "
                      "avoid wedging system input");
            end = HookEnd::TrustRevoked;
            break;
        }
        // Every slice: the system may have disabled the tap since the last one.
        (*tap)->set_enabled(true);
    }
    (*tap)->set_enabled(false);
    return end;
}

std::expected<HookHandle, HookError> HookStarter::start(HookHandler handler, TapOptions options) {
    // The first channel carries the run loop once the tap exists, the second the reason why the
    // tap ended.
    auto [ready_tx, ready_rx] = base::make_oneshot<std::shared_ptr<platform::RunLoop>>();
    auto [end_tx, end_rx] = base::make_oneshot<HookEnd>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<ThreadOutcome>();
    // The thread owns what it touches; the handler's captures live as long as it runs.
    auto body = [ready = std::make_shared<ReadySender>(std::move(ready_tx)),
                 end = std::make_shared<base::OneShotSender<HookEnd>>(std::move(end_tx)),
                 handler = std::move(handler), stop, outcome, options = std::move(options)] {
        // Stays Failed if an exception cuts the call short, so that case is reported through the
        // end channel too.
        HookEnd reason = HookEnd::Failed;
        try {
            // The senders sit behind shared pointers because the closure's members are const in
            // its body, and sending needs to move them.
            reason = run_event_tap(std::move(*ready), handler, stop, options);
        } catch (const std::exception& e) {
            std::lock_guard lock(outcome->mutex);
            outcome->panic = e.what();
        } catch (...) {
            std::lock_guard lock(outcome->mutex);
            outcome->panic = "unknown failure";
        }
        // A stop asked for by the handle needs no report; the receiver may be gone anyway.
        if (reason != HookEnd::Stopped) std::move(*end).send(reason);
    };
    auto thread = base::spawn_thread("velmora-hook", std::move(body));
    if (!thread) return std::unexpected(HookError::tap_setup(thread.error()));
    // Waits until the tap is up, or until the sender is destroyed unsent because the thread failed
    // first.
    auto run_loop = ready_rx.blocking_receive();
    if (!run_loop) {
        // The thread is on its way out, and it must be joined before its std::thread is destroyed.
        thread->join();
        return std::unexpected(HookError::tap_setup(kTapThreadExitedEarly));
    }
    auto parts = std::make_unique<HookHandle::Parts>();
    parts->thread = std::move(*thread);
    parts->stop = std::move(stop);
    parts->run_loop = std::move(*run_loop);
    parts->outcome = std::move(outcome);
    parts->end = std::move(end_rx);
    return HookHandle(std::move(parts));
}

}  // namespace velmora::hook
