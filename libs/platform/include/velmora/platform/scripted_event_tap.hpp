#pragma once
// An event-tap layer fed by the test itself: events are handed to the installed tap's run
// loop and each feed returns the callback's verdict. For tests, benchmarks and fuzzing.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "velmora/platform/event_tap.hpp"

namespace velmora::platform {

// What became of one event offered to a tap.
enum class TapVerdict {
    Passed,     // delivered unchanged
    Replaced,   // delivered with changed fields
    Swallowed,  // not delivered
    Untapped,   // no enabled tap saw it (it was delivered)
};
const char* tap_verdict_name(TapVerdict verdict);  // "passed", ... "untapped"

struct TapOutcome {
    TapVerdict verdict = TapVerdict::Untapped;
    std::map<std::uint32_t, std::int64_t> changed;  // Replaced: the fields set
};

// One event as the system hands it to a tap: its type and fields (integer fields are read
// as the truncated value), and the sender of the HID event behind it, if any.
struct TapInput {
    std::int32_t type = 0;
    std::map<std::uint32_t, double> fields;
    std::optional<std::uint64_t> sender;
};

namespace detail {
class TapQueue;
}

class ScriptedEventTapService : public EventTapService {
  public:
    ScriptedEventTapService();
    ~ScriptedEventTapService() override;

    // Knobs, set before the tap is created.
    std::optional<TapCreateError> create_error;
    std::map<std::uint64_t, std::optional<RegistryProperties>> registry;

    std::expected<std::unique_ptr<EventTap>, TapCreateError> create_tap(
        std::uint64_t mask, TapCallback callback) override;
    std::optional<RegistryProperties> find_registry_entry(std::uint64_t sender_id) override;

    // Waits until a tap exists (true) or the timeout passes.
    bool wait_installed(std::chrono::milliseconds timeout);
    // Waits until no tap exists any more.
    bool wait_removed(std::chrono::milliseconds timeout);
    // Waits until a tap exists and is enabled.
    bool wait_enabled(std::chrono::milliseconds timeout);
    // Offers the event to the tap and waits for its verdict; Untapped at once when no tap is
    // installed or it is disabled, or when it goes away before answering.
    TapOutcome feed(TapInput event);
    // The system disables the tap and sends its notice (timeout or user input).
    void disable(bool by_timeout);
    // The run loop finishes by itself (its running slice returns Finished).
    void end_run_loop();

    bool installed() const;
    bool enabled() const;
    int enable_calls() const;  // set_enabled(true) on the tap
    int registry_lookups() const;
    std::uint64_t mask() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::platform
