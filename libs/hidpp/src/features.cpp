/*
 * Implements the typed calls of each feature on top of call_feature and call_feature_long. A
 * getter sends its function number, returns early if the request failed, and passes the reply's
 * parameters to a decoder; when the decoder refuses them, the caller gets an unsupported-response
 * error. Most setters hand back the raw reply without reading it. Function numbers belong to one
 * feature, so the same number means different things in different classes.
 */
#include "hidpp/features.hpp"

#include <algorithm>

namespace hidpp {

namespace {

// For a reply that did arrive but holds values the decoder does not accept, as opposed to a
// request that failed.
std::unexpected<Hidpp20Error> unsupported() {
    return std::unexpected(Hidpp20Error::unsupported_response());
}

}  // namespace

// An awaitable starts only when awaited, and handle_ is read at that point, so the feature object
// must live at least until the call finishes.
Call<Hidpp20Message> FeatureHandleBase::call(std::uint8_t function,
                                             std::array<std::uint8_t, 3> params) const {
    co_return co_await call_feature(handle_, function, params);
}

Call<Hidpp20Message> FeatureHandleBase::call_long(std::uint8_t function,
                                                  std::array<std::uint8_t, 16> params) const {
    co_return co_await call_feature_long(handle_, function, params);
}

// The outer result reports whether the request worked; the inner optional is empty when the device
// answered that it lacks the feature.
Call<std::optional<FeatureRecord>> root_get_feature(const Root& root, FeatureId id) {
    auto reply = co_await call_feature(
        root.handle(), 0,
        {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), 0});
    if (!reply) co_return std::unexpected(reply.error());
    co_return decode_feature_record(params_of(*reply));
}

Call<std::uint8_t> get_feature_count(const FeatureSet& set) {
    auto reply = co_await call_feature(set.handle(), 0, {0, 0, 0});
    if (!reply) co_return std::unexpected(reply.error());
    // enumerate_features treats this as the last slot to ask for, not as one past it.
    co_return params_of(*reply)[0];
}

// The index is a slot in the device's feature table, not a feature id; the id is what comes back.
Call<FeatureTableEntry> get_feature_id(const FeatureSet& set, std::uint8_t index) {
    auto reply = co_await call_feature(set.handle(), 1, {index, 0, 0});
    if (!reply) co_return std::unexpected(reply.error());
    co_return decode_feature_table_entry(params_of(*reply));
}

Call<DeviceInfo> DeviceInformation::get_device_info() const {
    auto reply = co_await call(0);
    if (!reply) co_return std::unexpected(reply.error());
    co_return decode_device_info(params_of(*reply));
}

Call<std::optional<std::string>> DeviceInformation::get_serial_number() const {
    auto reply = co_await call(2);
    if (!reply) co_return std::unexpected(reply.error());
    // Kept in a local because the span below points into its array. Only the first 12 parameter
    // bytes belong to the serial.
    const Params p = params_of(*reply);
    co_return parse_serial_number(std::span<const std::uint8_t, 12>(p.p.data(), 12));
}

Call<DeviceType> DeviceTypeAndName::get_device_type() const {
    auto reply = co_await call(2);
    if (!reply) co_return std::unexpected(reply.error());
    const auto type = decode_device_type(params_of(*reply)[0]);
    // Fires for codes above 19 only; lower codes without a name come back as DeviceType::Unknown.
    if (!type) co_return unsupported();
    co_return *type;
}

Call<BatteryState> UnifiedBattery::get_status() const {
    auto reply = co_await call(1);
    if (!reply) co_return std::unexpected(reply.error());
    const auto state = decode_battery_state(params_of(*reply));
    if (!state) co_return unsupported();
    co_return *state;
}

Call<std::uint8_t> ReprogControls5::get_count() const {
    auto reply = co_await call(0);
    if (!reply) co_return std::unexpected(reply.error());
    co_return params_of(*reply)[0];
}

// Uses a long request although only the first byte carries data; the other 15 are zero.
Call<ControlInfo> ReprogControls5::get_cid_info(std::uint8_t index) const {
    std::array<std::uint8_t, 16> params{};
    params[0] = index;
    auto reply = co_await call_long(1, params);
    if (!reply) co_return std::unexpected(reply.error());
    co_return decode_control_info(params_of(*reply));
}

// Settings left empty in reporting are encoded as "not given", so a caller can change one without
// knowing the others.
Call<Hidpp20Message> ReprogControls5::set_cid_reporting(const ControlReporting& reporting) const {
    co_return co_await call_long(3, encode_control_reporting(reporting));
}

// The false argument makes the decoder report a torque of 0, since this variant does not supply
// one.
Call<SmartShiftSettings> SmartShiftWheel::get_mode() const {
    auto reply = co_await call(0);
    if (!reply) co_return std::unexpected(reply.error());
    const auto settings = decode_smartshift_settings(params_of(*reply), false);
    if (!settings) co_return unsupported();
    co_return *settings;
}

Call<Hidpp20Message> SmartShiftWheel::set_mode(SmartShiftMode mode,
                                               std::uint8_t auto_disengage) const {
    co_return co_await call(1, {static_cast<std::uint8_t>(mode), auto_disengage, 0});
}

// Reads with function 1 and writes with function 2, where SmartShiftWheel uses 0 and 1. Sending
// one class's numbers to the other feature would call the wrong function.
Call<SmartShiftSettings> SmartShiftWheelEnhanced::get_mode() const {
    auto reply = co_await call(1);
    if (!reply) co_return std::unexpected(reply.error());
    const auto settings = decode_smartshift_settings(params_of(*reply), true);
    if (!settings) co_return unsupported();
    co_return *settings;
}

Call<SmartShiftSettings> SmartShiftWheelEnhanced::set_mode(
    const SmartShiftSettings& settings) const {
    auto reply = co_await call(2, {static_cast<std::uint8_t>(settings.mode),
                                   settings.auto_disengage, settings.tunable_torque});
    if (!reply) co_return std::unexpected(reply.error());
    // Returns the settings found in the reply, not the ones requested, so a caller can compare the
    // two to see what the device took on.
    const auto echoed = decode_smartshift_settings(params_of(*reply), true);
    if (!echoed) co_return unsupported();
    co_return *echoed;
}

Call<WheelCapability> HiResWheel::get_wheel_capability() const {
    auto reply = co_await call(0);
    if (!reply) co_return std::unexpected(reply.error());
    co_return decode_wheel_capability(params_of(*reply));
}

Call<ScrollWheelMode> HiResWheel::get_wheel_mode() const {
    auto reply = co_await call(1);
    if (!reply) co_return std::unexpected(reply.error());
    co_return decode_wheel_mode(params_of(*reply)[0]);
}

// The mode is written as one byte, so changing a single field means passing the current values of
// the others too, usually from get_wheel_mode.
Call<Hidpp20Message> HiResWheel::set_wheel_mode(const ScrollWheelMode& mode) const {
    co_return co_await call(2, {encode_wheel_mode(mode), 0, 0});
}

Call<ThumbwheelInfo> Thumbwheel::get_thumbwheel_info() const {
    auto reply = co_await call_long(0);
    if (!reply) co_return std::unexpected(reply.error());
    co_return decode_thumbwheel_info(params_of(*reply));
}

// Both bytes are sent as given, with no range check here.
Call<Hidpp20Message> Thumbwheel::set_thumbwheel_reporting(std::uint8_t reporting,
                                                          std::uint8_t invert) const {
    std::array<std::uint8_t, 16> params{};
    params[0] = reporting;
    params[1] = invert;
    co_return co_await call_long(2, params);
}

Call<std::uint8_t> AdjustableDpi::get_sensor_count() const {
    auto reply = co_await call(0);
    if (!reply) co_return std::unexpected(reply.error());
    co_return params_of(*reply)[0];
}

Call<DpiList> AdjustableDpi::get_sensor_dpi_list(std::uint8_t sensor) const {
    auto reply = co_await call(1, {sensor, 0, 0});
    if (!reply) co_return std::unexpected(reply.error());
    const Params p = params_of(*reply);
    // Byte 0 is skipped and the list starts at byte 1, which leaves 15 of the 16 bytes. A list
    // without any value also ends as an unsupported response.
    auto list = parse_dpi_list(std::span<const std::uint8_t, 15>(p.p.data() + 1, 15));
    if (!list) co_return unsupported();
    // Moves the vector out of the optional instead of copying it.
    co_return std::move(*list);
}

Call<std::uint16_t> AdjustableDpi::get_sensor_dpi(std::uint8_t sensor) const {
    auto reply = co_await call(2, {sensor, 0, 0});
    if (!reply) co_return std::unexpected(reply.error());
    // The value starts at byte 1, as the DPI list does.
    co_return params_of(*reply).be16(1);
}

Call<Hidpp20Message> AdjustableDpi::set_sensor_dpi(std::uint8_t sensor, std::uint16_t dpi) const {
    // The DPI is split high byte first: 1600 is 0x0640 and goes out as 0x06, 0x40.
    co_return co_await call(
        3, {sensor, static_cast<std::uint8_t>(dpi >> 8), static_cast<std::uint8_t>(dpi & 0xFF)});
}

Call<std::uint8_t> ColorLedEffects::get_info() const {
    auto reply = co_await call(0);
    if (!reply) co_return std::unexpected(reply.error());
    co_return params_of(*reply)[0];
}

Call<Hidpp20Message> ColorLedEffects::set_zone_effect(std::uint8_t zone, std::uint8_t red,
                                                      std::uint8_t green, std::uint8_t blue) const {
    // Starts zeroed, so the effect parameters after blue are sent as 0.
    std::array<std::uint8_t, 16> params{};
    params[0] = zone;
    params[1] = 0x01;  // the fixed effect
    params[2] = red;
    params[3] = green;
    params[4] = blue;
    co_return co_await call_long(3, params);
}

// Builds a separate feature object that is not entered in any Device, so it lasts only as long as
// the caller holds the pointer. The channel is shared with it.
std::shared_ptr<const UnifiedBattery> subscribe_battery_events(
    std::shared_ptr<HidppChannel> channel, DeviceIndex device_index, FeatureIndex feature_index) {
    return std::make_shared<const UnifiedBattery>(std::move(channel), device_index, feature_index);
}

std::shared_ptr<const HiResWheel> subscribe_wheel_events(std::shared_ptr<HidppChannel> channel,
                                                         DeviceIndex device_index,
                                                         FeatureIndex feature_index) {
    return std::make_shared<const HiResWheel>(std::move(channel), device_index, feature_index);
}

// Unlike the other three, this gives the caller sole ownership, so the object ends with that one
// pointer.
std::unique_ptr<const ReprogControls5> subscribe_control_events(
    std::shared_ptr<HidppChannel> channel, DeviceIndex device_index, FeatureIndex feature_index) {
    return std::make_unique<const ReprogControls5>(std::move(channel), device_index, feature_index);
}

std::shared_ptr<const ColorLedEffects> subscribe_led_effect_events(
    std::shared_ptr<HidppChannel> channel, DeviceIndex device_index, FeatureIndex feature_index) {
    return std::make_shared<const ColorLedEffects>(std::move(channel), device_index, feature_index);
}

}  // namespace hidpp
