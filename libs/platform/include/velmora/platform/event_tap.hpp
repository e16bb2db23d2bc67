#pragma once
// The mouse event tap: an active tap at the HID level whose callback sees each tapped event
// and lets it pass or swallows it, served by the run loop of the thread that created it, and
// the registry lookup that identifies the device behind a scroll event.
//
// One process-wide instance (event_tap_service()): the simulated one when VELMORA_SIM names
// a simulator socket (events come from the simulator, verdicts go back to it), otherwise the
// Linux one, where no tap can be created.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

// One tapped event, valid during the callback.
class TappedEvent {
  public:
    virtual ~TappedEvent() = default;
    virtual std::int64_t integer_field(std::uint32_t field) const = 0;
    virtual double double_field(std::uint32_t field) const = 0;
    // The sender id of the HID event behind this one; none when there is no HID event.
    virtual std::optional<std::uint64_t> hid_sender_id() const = 0;
    // Changes the event that is delivered (a replaced event).
    virtual void set_integer_field(std::uint32_t field, std::int64_t value) = 0;
};

// Called on the tap's thread, inside run_for. True delivers the event (changed or not),
// false swallows it. The two tap-disabled notices arrive here too.
using TapCallback = std::function<bool(std::int32_t type, TappedEvent& event)>;

// How one run of the run loop ended (the system's numbers).
enum class RunResult : std::int32_t { Finished = 1, Stopped = 2, TimedOut = 3, HandledSource = 4 };

// The tap thread's run loop, retained; stop() may be called from any thread and makes the
// running (or next) run_for return Stopped.
class RunLoop {
  public:
    virtual ~RunLoop() = default;
    virtual void stop() = 0;
};

// A created tap, added to its thread's run loop. Dropping it disables the tap, removes its
// run-loop source and invalidates its port. Used only on the creating thread.
class EventTap {
  public:
    virtual ~EventTap() = default;
    virtual void set_enabled(bool enabled) = 0;
    // Runs the run loop for `duration`, calling the callback for each event.
    virtual RunResult run_for(std::chrono::duration<double> duration) = 0;
    virtual std::shared_ptr<RunLoop> run_loop() = 0;
};

enum class TapCreateError {
    TapUnavailable,       // the system gave no tap
    RunLoopSourceFailed,  // the tap's run-loop source could not be made
};

// Properties found in the registry above a HID sender. Numbers are present only when they
// convert to a signed 64-bit integer.
struct RegistryProperties {
    std::optional<std::string> product;
    std::optional<std::int64_t> vendor_id;   // "VendorID"
    std::optional<std::int64_t> id_vendor;   // "idVendor"
    std::optional<std::int64_t> product_id;  // "ProductID"
    std::optional<std::int64_t> id_product;  // "idProduct"
    friend bool operator==(const RegistryProperties&, const RegistryProperties&) = default;
};

class EventTapService {
  public:
    virtual ~EventTapService() = default;
    // On the thread that will run the tap; `mask` has bit n set for event type n.
    virtual std::expected<std::unique_ptr<EventTap>, TapCreateError> create_tap(
        std::uint64_t mask, TapCallback callback) = 0;
    // The registry service of a HID sender id; none when no service matches.
    virtual std::optional<RegistryProperties> find_registry_entry(std::uint64_t sender_id) = 0;
};

// The process-wide instance, created on first use and never destroyed.
EventTapService& event_tap_service();

std::unique_ptr<EventTapService> make_linux_event_tap_service();
// nullptr when the simulator is not compiled in.
std::unique_ptr<EventTapService> make_simulated_event_tap_service(std::string socket_path);

}  // namespace velmora::platform
