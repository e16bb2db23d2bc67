#pragma once
// Events built as plain records: the form every implementation here posts (the simulator
// stores them, the Linux layer logs them, the recording layer keeps them).

#include <memory>

#include "velmora/platform/synthetic_input.hpp"

namespace velmora::platform::detail {

class RecordEvent final : public InputEvent {
  public:
    explicit RecordEvent(EventRecord record) : record_(std::move(record)) {}
    Point location() const override { return record_.location; }
    void set_integer_field(std::uint32_t field, std::int64_t value) override {
        record_.fields[field] = value;
    }
    void set_flags(std::uint64_t flags) override { record_.flags = flags; }
    const EventRecord& record() const override { return record_; }

  private:
    EventRecord record_;
};

// The records of each kind of event, as the system would make them.
EventRecord plain_record(Point pointer);
EventRecord mouse_record(std::int32_t type, Point location, std::uint32_t button);
EventRecord keyboard_record(std::uint16_t key_code, bool key_down);
EventRecord scroll_record(ScrollUnit unit, std::uint32_t wheel_count, std::int32_t wheel1,
                          std::int32_t wheel2, std::int32_t wheel3);
EventRecord system_defined_record(std::int16_t subtype, std::int64_t data1, std::int64_t data2);

// A source that always makes its events, at a fixed pointer location.
class RecordSource final : public EventSource {
  public:
    explicit RecordSource(Point pointer = {}) : pointer_(pointer) {}
    std::unique_ptr<InputEvent> create_event() override;
    std::unique_ptr<InputEvent> create_mouse_event(std::int32_t type, Point location,
                                                   std::uint32_t button) override;
    std::unique_ptr<InputEvent> create_keyboard_event(std::uint16_t key_code,
                                                      bool key_down) override;
    std::unique_ptr<InputEvent> create_scroll_event(ScrollUnit unit, std::uint32_t wheel_count,
                                                    std::int32_t wheel1, std::int32_t wheel2,
                                                    std::int32_t wheel3) override;

  private:
    Point pointer_;
};

// A layer whose events are records that are always made; subclasses decide what posting
// and the private functions do.
class RecordInput : public SyntheticInput {
  public:
    std::unique_ptr<EventSource> create_source() override {
        return std::make_unique<RecordSource>();
    }
    std::expected<std::unique_ptr<InputEvent>, SystemEventFailure> create_system_defined_event(
        std::int16_t subtype, std::int64_t data1, std::int64_t data2) override {
        return std::make_unique<RecordEvent>(system_defined_record(subtype, data1, data2));
    }
};

// "Mouse", "Keyboard", ...: the kind's name in logs and on the simulator's wire.
const char* event_kind_name(EventKind kind);

}  // namespace velmora::platform::detail
