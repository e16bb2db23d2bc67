#pragma once
// Bolt and Unifying receiver models: HID++ 1.0 registers at device index 0xFF, paired devices
// behind slots 1..6, device-connection notifications (0x41).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device.hpp"

namespace velmora::sim::detail {

enum class ReceiverKind { Bolt, Unifying };

namespace err10 {
inline constexpr std::uint8_t InvalidSubId = 0x01;
inline constexpr std::uint8_t InvalidAddress = 0x02;
inline constexpr std::uint8_t InvalidValue = 0x03;
inline constexpr std::uint8_t UnknownDevice = 0x08;
inline constexpr std::uint8_t ResourceError = 0x09;
}  // namespace err10

// The HID++ 1.0 error report for a request.
Bytes error10(std::span<const std::uint8_t> request, std::uint8_t code);

class ReceiverModel {
  public:
    // `product_id` chooses the kind unless the object names it.
    static std::unique_ptr<ReceiverModel> from_json(const json& value, const std::string& path,
                                                    std::uint16_t product_id);

    ReceiverKind kind() const { return kind_; }
    // The answers to one HID++ report written to the receiver's interface.
    void handle(std::span<const std::uint8_t> report, std::vector<Bytes>& out);
    // The device that answers requests to a device index now (paired, online), if any.
    DeviceModel* reachable_device(std::uint8_t index);
    DeviceModel* paired_device(std::uint8_t index);
    // Changes a slot's link state; the notification the receiver sends about it.
    Bytes set_link(std::uint8_t slot, bool online, const std::string& path);
    json state() const;
    json slot_state(std::uint8_t slot) const;  // throws when the slot is not paired

  private:
    struct Slot {
        std::uint8_t number = 0;
        std::uint16_t wpid = 0;
        std::uint8_t kind_code = 0;
        bool online = true;
        bool flag = false;
        std::array<std::uint8_t, 4> unit_id{};
        std::string name;
        std::unique_ptr<DeviceModel> device;
    };
    struct RegisterOverride {
        std::uint8_t sub_id = 0;
        std::uint8_t reg = 0;
        std::optional<std::uint8_t> param;
        Bytes value;
    };

    void register_request(std::span<const std::uint8_t> report, std::vector<Bytes>& out);
    Bytes connection_notification(const Slot& slot) const;
    const Slot* slot(std::uint8_t number) const;
    Slot* slot(std::uint8_t number);

    ReceiverKind kind_ = ReceiverKind::Bolt;
    Bytes uid_;  // Bolt: 16 bytes of text; Unifying: 4 bytes
    std::array<std::uint8_t, 3> notification_flags_{};
    std::optional<std::uint8_t> pairing_count_;  // a count that disagrees with the slots
    std::vector<Slot> slots_;                    // ascending slot numbers
    std::vector<RegisterOverride> overrides_;
};

}  // namespace velmora::sim::detail
