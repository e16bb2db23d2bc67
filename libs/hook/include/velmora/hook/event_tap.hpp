#pragma once
// The OS mouse hook: an active event tap at the HID level on its own thread, velmora-hook,
// served by that thread's run loop in slices. Each mouse event is decoded and handed to the
// hook handler, which passes or swallows it; our own synthetic events (marked) pass without
// it. The tap is re-enabled after every slice (the system disables slow taps), disables
// itself when Accessibility trust is withdrawn, and stops when its handle is dropped.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "velmora/base/oneshot.hpp"
#include "velmora/hook/hook_error.hpp"
#include "velmora/hook/hook_event.hpp"
#include "velmora/platform/event_tap.hpp"

namespace velmora::hook {

// True swallows the event. Called only on the hook thread; never throws.
using HookHandler = std::function<bool(const HookEvent&)>;

// The tapped types: left and right down/up, moved, left/right dragged, scroll, other
// down/up/dragged. Keyboard events are not tapped.
inline constexpr std::uint64_t kTapEventMask = 0x0E4000FE;
inline constexpr std::chrono::milliseconds kRunLoopSlice{500};

// Why the hook thread ended.
enum class HookEnd {
    Stopped,          // its handle asked it to
    TrustRevoked,     // Accessibility was withdrawn
    RunLoopFinished,  // the run loop ended by itself
    Failed,           // an unexpected failure inside the thread
};

// The identity of the device behind a scroll event.
struct ScrollSource {
    std::optional<std::string> product;
    std::optional<std::uint32_t> vendor_id;
    std::optional<std::uint32_t> product_id;
    bool trackpad = false;
    friend bool operator==(const ScrollSource&, const ScrollSource&) = default;
};

// Scroll sources by HID sender id, looked up in the registry once each; never pruned. One
// per hook thread.
class ScrollSourceCache {
  public:
    explicit ScrollSourceCache(platform::EventTapService& service) : service_(service) {}
    ScrollSource identify(std::uint64_t sender_id);

  private:
    platform::EventTapService& service_;
    std::map<std::uint64_t, ScrollSource> entries_;
};

// A registry entry's properties as a scroll source; numbers count only when they fit in
// 32 bits, "VendorID" before "idVendor", "ProductID" before "idProduct".
ScrollSource scroll_source_from(const std::optional<platform::RegistryProperties>& entry);

// The tap's decoding of one event: the HookEvent to hand to the handler, or none when the
// event passes without it (our own marked events, other-mouse buttons 5 and up, types not
// decoded).
std::optional<HookEvent> decode_tap_event(std::int32_t type, const platform::TappedEvent& event,
                                          ScrollSourceCache& sources);

// The callback's verdict: true delivers the event. A handler that throws lets it pass.
bool event_tap_callback(std::int32_t type, const platform::TappedEvent& event,
                        ScrollSourceCache& sources, const HookHandler& handler);

struct TapOptions {
    platform::EventTapService* service = nullptr;  // null: platform::event_tap_service()
    std::function<bool()> trusted;  // Accessibility trust, no prompt; empty: not trusted
    std::chrono::milliseconds slice = kRunLoopSlice;
};

// The running tap. Dropping it stops the tap within the running slice and joins the thread.
class HookHandle {
  public:
    HookHandle(HookHandle&&) noexcept;
    HookHandle& operator=(HookHandle&&) noexcept;
    ~HookHandle();

    // Gets the reason once the thread ends on its own (trust withdrawn, run loop ended,
    // failure); closed without a value when the handle stopped it. Take it once.
    base::OneShotReceiver<HookEnd> take_end_notice();

    struct Parts;

  private:
    friend class HookStarter;
    explicit HookHandle(std::unique_ptr<Parts> parts);
    void stop();
    std::unique_ptr<Parts> parts_;
};

// What the hook thread reports when it is ready: its run loop.
using ReadySender = base::OneShotSender<std::shared_ptr<platform::RunLoop>>;

// The body of the hook thread. Sends the run loop once the tap runs and returns how the
// loop ended; returns without sending when the tap cannot be made.
HookEnd run_event_tap(ReadySender ready, const HookHandler& handler,
                      const std::shared_ptr<std::atomic<bool>>& stop, const TapOptions& options);

// Starts the hook thread and waits, without a time limit, for its report.
class HookStarter {
  public:
    static std::expected<HookHandle, HookError> start(HookHandler handler, TapOptions options);
};

}  // namespace velmora::hook
