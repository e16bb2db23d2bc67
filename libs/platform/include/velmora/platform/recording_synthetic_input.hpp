#pragma once
// A synthetic-input layer that keeps what is posted instead of posting it, with knobs that
// make the system refuse sources, events and private functions. For tests and benchmarks.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/platform/synthetic_input.hpp"

namespace velmora::platform {

// One thing that reached the system: a posted event, a Dock notification, or a change of a
// symbolic hot key's enabled state.
struct Posted {
    enum class Kind { Event, DockNotification, HotKeyEnabled };
    Kind kind = Kind::Event;
    EventRecord event;  // Event
    TapLocation location = TapLocation::Hid;
    std::string name;         // DockNotification
    std::int32_t hotkey = 0;  // HotKeyEnabled
    bool enabled = false;     // HotKeyEnabled

    friend bool operator==(const Posted&, const Posted&) = default;
};

class RecordingSyntheticInput : public SyntheticInput {
  public:
    struct HotKey {
        SymbolicHotKeyValue value;
        bool enabled = true;
        std::int32_t set_status = 0;  // what enabling or disabling returns
    };
    // Set before use (not synchronised with posting).
    struct Knobs {
        bool refuse_source = false;
        // An event creation fails when this answers true for the event being made.
        std::function<bool(const EventRecord&)> refuse_event;
        std::optional<SystemEventFailure> system_event_failure;  // for every data1
        std::optional<std::int64_t> system_event_failure_data1;  // only for this data1
        bool refuse_plain_event = false;                         // no pointer location
        Point pointer{100, 200};
        bool library_available = true;
        std::set<std::string, std::less<>> missing_symbols;
        std::int32_t dock_status = 0;
        std::map<std::int32_t, HotKey> hotkeys;  // unknown hot keys answer status -1
    };

    RecordingSyntheticInput();
    explicit RecordingSyntheticInput(Knobs knobs);

    std::unique_ptr<EventSource> create_source() override;
    std::expected<std::unique_ptr<InputEvent>, SystemEventFailure> create_system_defined_event(
        std::int16_t subtype, std::int64_t data1, std::int64_t data2) override;
    void post(InputEvent& event, TapLocation location) override;
    std::unique_ptr<PrivateFunctions> open_application_services() override;

    std::vector<Posted> posted() const;
    void clear();
    int sources_created() const;
    int sources_released() const;
    int library_opens() const;
    Knobs& knobs() { return knobs_; }

  private:
    class Source;
    class Library;
    void record(Posted posted);

    Knobs knobs_;
    mutable std::mutex mutex_;
    std::vector<Posted> posted_;
    int sources_created_ = 0;
    int sources_released_ = 0;
    int library_opens_ = 0;
};

}  // namespace velmora::platform
