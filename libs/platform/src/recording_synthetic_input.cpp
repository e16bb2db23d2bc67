/*
 * Keeps synthetic input in memory: posted events, dock notifications and hotkey changes are
 * appended to one list that can be read back. The knobs decide which steps are refused or report
 * failure. Sources and libraries hold a plain reference to the object that made them, so it must
 * outlive them. One mutex guards the list, the counters and the hotkey table, while knobs such as
 * refuse_event are read without it and must not change during use.
 */
#include "velmora/platform/recording_synthetic_input.hpp"

#include "event_records.hpp"

namespace velmora::platform {

// Makes records unless the knobs refuse them; counts its own release.
class RecordingSyntheticInput::Source final : public EventSource {
  public:
    explicit Source(RecordingSyntheticInput& owner) : owner_(owner) {}
    ~Source() override {
        std::lock_guard lock(owner_.mutex_);
        ++owner_.sources_released_;
    }

    // Can be refused in two ways: by its own knob before a record exists, or by refuse_event in
    // make().
    std::unique_ptr<InputEvent> create_event() override {
        if (owner_.knobs_.refuse_plain_event) return nullptr;
        return make(detail::plain_record(owner_.knobs_.pointer));
    }
    std::unique_ptr<InputEvent> create_mouse_event(std::int32_t type, Point location,
                                                   std::uint32_t button) override {
        return make(detail::mouse_record(type, location, button));
    }
    std::unique_ptr<InputEvent> create_keyboard_event(std::uint16_t key_code,
                                                      bool key_down) override {
        return make(detail::keyboard_record(key_code, key_down));
    }
    std::unique_ptr<InputEvent> create_scroll_event(ScrollUnit unit, std::uint32_t wheel_count,
                                                    std::int32_t wheel1, std::int32_t wheel2,
                                                    std::int32_t wheel3) override {
        return make(detail::scroll_record(unit, wheel_count, wheel1, wheel2, wheel3));
    }

  private:
    // The four create methods end here, so refuse_event sees the finished record and can decide on
    // its contents. When that function is not set, nothing is refused here.
    std::unique_ptr<InputEvent> make(EventRecord record) {
        if (owner_.knobs_.refuse_event && owner_.knobs_.refuse_event(record)) return nullptr;
        return std::make_unique<detail::RecordEvent>(std::move(record));
    }
    RecordingSyntheticInput& owner_;
};

class RecordingSyntheticInput::Library final : public PrivateFunctions {
  public:
    explicit Library(RecordingSyntheticInput& owner) : owner_(owner) {}

    bool has_symbol(std::string_view name) override {
        return !owner_.knobs_.missing_symbols.contains(name);
    }
    // The notification is recorded even when the configured status reports a failure.
    std::int32_t dock_send_notification(std::string_view name) override {
        Posted p;
        p.kind = Posted::Kind::DockNotification;
        p.name = std::string(name);
        owner_.record(std::move(p));
        return owner_.knobs_.dock_status;
    }
    // A hotkey missing from the table reports status -1, with the other fields at their defaults.
    SymbolicHotKeyValue symbolic_hotkey_value(std::int32_t hotkey) override {
        std::lock_guard lock(owner_.mutex_);
        auto it = owner_.knobs_.hotkeys.find(hotkey);
        if (it == owner_.knobs_.hotkeys.end()) return {.status = -1};
        return it->second.value;
    }
    bool symbolic_hotkey_enabled(std::int32_t hotkey) override {
        std::lock_guard lock(owner_.mutex_);
        auto it = owner_.knobs_.hotkeys.find(hotkey);
        return it != owner_.knobs_.hotkeys.end() && it->second.enabled;
    }
    // The attempt is recorded whether or not it succeeds, but the key changes only on status 0.
    // With set_status 5, enabling a disabled key returns 5 and records enabled as true, yet the
    // key stays disabled.
    std::int32_t set_symbolic_hotkey_enabled(std::int32_t hotkey, bool enabled) override {
        std::int32_t status = 0;
        {
            // The scope ends before record() is called, because record() takes the same mutex.
            std::lock_guard lock(owner_.mutex_);
            // An unknown hotkey gets a default entry here, so later queries find it.
            auto& key = owner_.knobs_.hotkeys[hotkey];
            status = key.set_status;
            if (status == 0) key.enabled = enabled;
        }
        Posted p;
        p.kind = Posted::Kind::HotKeyEnabled;
        p.hotkey = hotkey;
        p.enabled = enabled;
        owner_.record(std::move(p));
        return status;
    }

  private:
    RecordingSyntheticInput& owner_;
};

RecordingSyntheticInput::RecordingSyntheticInput() = default;
RecordingSyntheticInput::RecordingSyntheticInput(Knobs knobs) : knobs_(std::move(knobs)) {}

// A refused source is not counted. When the created and released counts are equal, no source is
// still alive.
std::unique_ptr<EventSource> RecordingSyntheticInput::create_source() {
    if (knobs_.refuse_source) return nullptr;
    std::lock_guard lock(mutex_);
    ++sources_created_;
    return std::make_unique<Source>(*this);
}

std::expected<std::unique_ptr<InputEvent>, SystemEventFailure>
RecordingSyntheticInput::create_system_defined_event(std::int16_t subtype, std::int64_t data1,
                                                     std::int64_t data2) {
    // Without a data1 filter the configured failure hits every call. With the filter set to 7, a
    // call with data1 7 fails and one with data1 8 carries on.
    if (knobs_.system_event_failure &&
        (!knobs_.system_event_failure_data1 || *knobs_.system_event_failure_data1 == data1))
        return std::unexpected(*knobs_.system_event_failure);
    auto record = detail::system_defined_record(subtype, data1, data2);
    if (knobs_.refuse_event && knobs_.refuse_event(record))
        return std::unexpected(SystemEventFailure::NoEvent);
    return std::make_unique<detail::RecordEvent>(std::move(record));
}

void RecordingSyntheticInput::post(InputEvent& event, TapLocation location) {
    Posted p;
    p.kind = Posted::Kind::Event;
    p.event = event.record();
    p.location = location;
    record(std::move(p));
}

// Counts the attempt before looking at availability, so failed opens are included, unlike refused
// sources in create_source().
std::unique_ptr<PrivateFunctions> RecordingSyntheticInput::open_application_services() {
    std::lock_guard lock(mutex_);
    ++library_opens_;
    if (!knobs_.library_available) return nullptr;
    return std::make_unique<Library>(*this);
}

// Must be called without the mutex held. Entries from several threads end up in the order in which
// they obtained it.
void RecordingSyntheticInput::record(Posted posted) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(posted));
}

// Returns a copy, so the caller can go through it while other threads keep posting.
std::vector<Posted> RecordingSyntheticInput::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

// Empties only the list; the counters and the hotkey states keep their values.
void RecordingSyntheticInput::clear() {
    std::lock_guard lock(mutex_);
    posted_.clear();
}

int RecordingSyntheticInput::sources_created() const {
    std::lock_guard lock(mutex_);
    return sources_created_;
}

int RecordingSyntheticInput::sources_released() const {
    std::lock_guard lock(mutex_);
    return sources_released_;
}

int RecordingSyntheticInput::library_opens() const {
    std::lock_guard lock(mutex_);
    return library_opens_;
}

}  // namespace velmora::platform
