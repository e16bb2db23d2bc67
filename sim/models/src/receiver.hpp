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

// The error codes the receiver itself reports in pairing notifications.
namespace pairing_error {
inline constexpr std::uint8_t Timeout = 0x01;
inline constexpr std::uint8_t WrongPasskey = 0x02;
inline constexpr std::uint8_t NoFreeSlot = 0x03;
}  // namespace pairing_error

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

    // --- pairing ---
    // A device comes into range ready to pair (`value`: a discoverable-device object). Bolt:
    // announced at once while discovery runs; Unifying: paired at once while the lock is open.
    void appear(const json& value, const std::string& path, std::vector<Bytes>& out);
    // The passkey the user enters on the device being paired (Bolt).
    void enter_passkey(std::string_view digits, std::vector<Bytes>& out);
    // The receiver reports an error for what runs now (pairing, discovery or the lock).
    void report_error(std::uint8_t code, std::vector<Bytes>& out);
    // Timers the model asked for since the last call: (delay, token); fire(token) when due.
    std::vector<std::pair<Duration, std::uint64_t>> take_timers();
    void fire(std::uint64_t token, std::vector<Bytes>& out);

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

    // A device that can be discovered and paired.
    struct Candidate {
        std::array<std::uint8_t, 6> address{};
        std::uint16_t wpid = 0;
        std::uint8_t kind_code = 0;
        std::string name;
        std::uint8_t auth = 0;
        std::optional<std::string> passkey;
        std::array<std::uint8_t, 4> unit_id{};
        std::uint16_t key = 0;  // announcement key
        std::unique_ptr<DeviceModel> device;
    };
    struct Pairing {
        bool discovery = false;
        std::uint64_t discovery_token = 0;
        bool lock = false;
        std::uint64_t lock_token = 0;
        // The Bolt pairing in progress: the candidate's address; waiting for its passkey.
        std::optional<std::array<std::uint8_t, 6>> attempt;
        bool awaiting_passkey = false;
        std::uint64_t attempt_token = 0;
    };

    Candidate parse_candidate(const json& value, const std::string& path);
    void register_request(std::span<const std::uint8_t> report, std::vector<Bytes>& out);
    bool pairing_register(std::span<const std::uint8_t> report, std::vector<Bytes>& out);
    void announce(const Candidate& c, std::vector<Bytes>& out) const;
    void start_attempt(Candidate& c, std::vector<Bytes>& out);
    void finish_attempt(std::uint8_t error, std::vector<Bytes>& out);
    void unifying_connect(std::vector<Bytes>& out);
    // Moves the candidate into the first free slot; nothing when all six are taken.
    std::optional<std::uint8_t> pair(std::size_t candidate);
    std::uint64_t start_timer(std::uint64_t seconds);
    Candidate* candidate(const std::array<std::uint8_t, 6>& address);
    Bytes connection_notification(const Slot& slot) const;
    const Slot* slot(std::uint8_t number) const;
    Slot* slot(std::uint8_t number);

    ReceiverKind kind_ = ReceiverKind::Bolt;
    Bytes uid_;  // Bolt: 16 bytes of text; Unifying: 4 bytes
    std::array<std::uint8_t, 3> notification_flags_{};
    std::optional<std::uint8_t> pairing_count_;  // a count that disagrees with the slots
    std::vector<Slot> slots_;                    // ascending slot numbers
    std::vector<RegisterOverride> overrides_;

    std::vector<Candidate> candidates_;
    Pairing pairing_;
    Duration second_ = std::chrono::seconds(1);  // how long a register's "second" lasts
    std::uint64_t pairing_timeout_s_ = 30;       // a Bolt pairing waits this long for its passkey
    std::uint16_t next_key_ = 1;
    std::uint64_t next_token_ = 1;
    std::vector<std::pair<Duration, std::uint64_t>> timers_;
};

}  // namespace velmora::sim::detail
