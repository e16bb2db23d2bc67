#pragma once
// HID++ device models: a HID++ 2.0 device with a table of features (Root at index 0 is
// implicit), or a HID++ 1.0 device that rejects every HID++ 2.0 call.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "json_util.hpp"
#include "velmora/sim/world.hpp"

namespace velmora::sim::detail {

using Params = std::array<std::uint8_t, 16>;
// Reply parameters, or a HID++ 2.0 error code.
using CallResult = std::expected<Params, std::uint8_t>;

namespace err20 {
inline constexpr std::uint8_t InvalidArgument = 2;
inline constexpr std::uint8_t OutOfRange = 3;
inline constexpr std::uint8_t InvalidFeatureIndex = 6;
inline constexpr std::uint8_t InvalidFunctionId = 7;
}  // namespace err20

// What a user does to a device: press or release a control, move the pointer, turn or tap
// the thumb wheel.
struct ControlPress {
    std::uint16_t cid = 0;
    bool down = true;
};
struct PointerMove {
    std::int16_t dx = 0;
    std::int16_t dy = 0;
};
// DeviceAction (world.hpp): one of ControlPress, PointerMove, ThumbwheelEvent.

// A notification a feature sends (software id 0, always a long report).
struct Notification {
    std::uint8_t function = 0;
    Params params{};
};

struct TableRow {
    std::uint16_t id = 0;
    std::uint8_t flags = 0;
    std::uint8_t version = 0;
};

// One modelled feature: answers its functions and keeps its state.
class Feature {
  public:
    virtual ~Feature() = default;
    virtual CallResult call(std::uint8_t function, const Params& params,
                            std::span<const TableRow> table) = 0;
    // Reads this feature's fields from the object (partial objects change only what they name).
    virtual void configure(Obj& fields) = 0;
    virtual json state() const = 0;
    // A user action: nothing when it does not concern this feature, else the notifications it
    // causes (none when the feature reports it natively). Bad actions throw FixtureError.
    virtual std::optional<std::vector<Notification>> act(const DeviceAction&) {
        return std::nullopt;
    }
    // A 64-byte output report (id 0x12) addressed to this feature; it is never answered.
    virtual void raw_report(std::span<const std::uint8_t>) {}
    // Configuration works on a copy, so that a bad value changes nothing.
    virtual std::unique_ptr<Feature> clone() const = 0;
};

template <class Derived>
class FeatureBase : public Feature {
  public:
    std::unique_ptr<Feature> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

std::string hex_id(std::uint16_t id);  // "0x2201"

// The model of a feature id, or nullptr when the id is only listed (every call then answers
// InvalidFunctionId).
std::unique_ptr<Feature> make_feature(std::uint16_t id);

class DeviceModel {
  public:
    static std::unique_ptr<DeviceModel> from_json(const json& value, const std::string& path);

    bool hidpp20() const { return hidpp20_; }
    // The answers to one HID++ report (0x10 or 0x11) addressed to this device.
    void handle(std::span<const std::uint8_t> report, std::vector<Bytes>& out);
    // The feature id at a feature index (0: Root), if the table has that index.
    std::optional<std::uint16_t> feature_id_at(std::uint8_t index) const;
    // The error report for a request: HID++ 2.0 (0xFF) with `code`, or HID++ 1.0 (0x8F).
    Bytes error_reply(std::span<const std::uint8_t> request, std::uint8_t code) const;
    // A user action on the device; the notifications go to `out` as reports from `index`.
    // Throws FixtureError when no feature of the device takes the action.
    void act(const DeviceAction& action, std::uint8_t index, std::vector<Bytes>& out);
    // A notification of the feature `feature_id` with function and parameters as given.
    Bytes notification(std::uint16_t feature_id, std::uint8_t function,
                       std::span<const std::uint8_t> params, std::uint8_t index) const;
    // A 64-byte report (id 0x12) addressed to this device: handed to its feature, unanswered.
    void raw_report(std::span<const std::uint8_t> report);
    json state() const;
    void configure(std::uint16_t feature_id, const json& values, const std::string& path);

  private:
    Bytes reply(std::span<const std::uint8_t> request, const Params& params) const;

    bool hidpp20_ = true;
    std::uint8_t major_ = 4;
    std::uint8_t minor_ = 5;
    bool long_replies_ = true;
    std::vector<TableRow> rows_;  // feature indices 1..n
    std::vector<std::unique_ptr<Feature>> features_;
};

}  // namespace velmora::sim::detail
