#pragma once
// What the capture watcher does with one capture event: looks the gesture, button or
// thumb-wheel turn up in the shared bindings and carries the bound action out.

#include "velmora/agent_core/watchers/capture_watcher.hpp"
#include "velmora/agent_core/watchers/thumbwheel_accumulator.hpp"

namespace velmora::agent_core::detail {

class CaptureEventHandler {
  public:
    CaptureEventHandler(OrchestratorHandles handles, CaptureActions actions,
                        hid::CaptureClock clock);

    void handle(hid::CaptureEvent event);

  private:
    void gesture(std::uint8_t direction);
    void button(std::uint8_t button);
    void rotation(std::int16_t amount);

    OrchestratorHandles handles_;
    CaptureActions actions_;
    hid::CaptureClock clock_;
    ThumbwheelAccumulator up_;
    ThumbwheelAccumulator down_;
};

// What a session is armed for; two keys are equal when route and both flags are.
struct CaptureKey {
    hid::DeviceRoute route;
    bool capture_thumbwheel = false;
    bool capture_gesture = false;
    bool operator==(const CaptureKey&) const = default;
};

// The session the shared state asks for now: none while a pairing wants the receiver or no
// device is active.
std::optional<CaptureKey> desired_capture(const OrchestratorHandles& handles);

}  // namespace velmora::agent_core::detail
