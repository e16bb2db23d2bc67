#pragma once
// The agent's synthetic input: clicks, extra-button clicks, key chords, media keys, Dock
// notifications, symbolic hot keys and scroll steps, posted as if a device had made them.
// Fire and forget: a failure is logged at WARN and never reaches the caller. A primitive
// that needs a down and an up event makes both before posting either, so nothing is ever
// left held down.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "velmora/agent_core/handles.hpp"
#include "velmora/platform/synthetic_input.hpp"

namespace velmora::inject {

// In field 42 (the source user-data field) of every mouse-button and scroll event we post;
// our own event tap lets such events pass. One value for the whole agent.
inline constexpr std::uint32_t SYNTHETIC_EVENT_MARKER =
    static_cast<std::uint32_t>(agent_core::AGENT_EVENT_MARKER);
static_assert(SYNTHETIC_EVENT_MARKER == agent_core::AGENT_EVENT_MARKER);

// Modifier flags of a key chord (the system's event flag bits).
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

struct KeyChord {
    std::uint16_t key_code = 0;  // macOS virtual key code
    std::uint64_t modifiers = 0;
    friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// The primitives over one synthetic-input layer. The process has one (injector()); tests
// build their own over a recording layer. Callable from any thread at once.
class Injector {
  public:
    explicit Injector(platform::SyntheticInput& input) : input_(input) {}
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // Button 0 left, 1 right, 2 middle; other values post nothing.
    void click(std::uint8_t button);
    void extra_button(std::int64_t number);
    void key_chord(KeyChord chord);
    void media_key(std::int32_t key);
    void dock_notification(const std::string& name);
    void trigger_symbolic_hotkey(std::int32_t hotkey);
    void post_hotkey_chord(std::uint16_t key_code, std::uint32_t modifiers);
    // Pixels; positive vertical scrolls up, positive horizontal scrolls right.
    void scroll(std::int32_t vertical, std::int32_t horizontal);
    // Whole lines on the horizontal axis: positive right, negative left.
    void thumbwheel_scroll(std::int32_t lines);

  private:
    // The private-function library, opened on first use; a failure is kept, never retried.
    platform::PrivateFunctions* application_services();

    platform::SyntheticInput& input_;
    std::once_flag library_once_;
    std::unique_ptr<platform::PrivateFunctions> library_;
};

// The process-wide primitives over platform::synthetic_input(); never destroyed.
Injector& injector();

}  // namespace velmora::inject
