/*
 * Gives each HID++ 2.0 feature its own C++ type, so that requests and events are tied at compile
 * time to the feature they belong to. A request method returns an awaitable that yields a decoded
 * value, the raw reply or a Hidpp20Error. Events take a separate path: a listener registered in
 * the constructor decodes reports on the channel's reader thread and queues them to the receivers
 * handed out by subscribe(). The feature index must be resolved for the device before a handle is
 * made, because the 16-bit id is only a constant of the type and is not looked up here.
 */
#pragma once
// Typed feature handles: one type per catalogued feature, each a resolved feature of one
// device (channel, device index, feature index). Handles of features that send
// notifications also hold their Subscription from the moment they are made. Handles are
// shared and immutable; methods are the feature's functions.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "hidpp/catalogue.hpp"
#include "hidpp/event.hpp"
#include "hidpp/feature_request.hpp"
#include "hidpp/feature_values.hpp"
#include "hidpp/notifications.hpp"
#include "hidpp/protocol.hpp"

namespace hidpp {

// Failures travel in the expected, so callers must check it before reading the value. An asio
// awaitable is lazy: nothing runs until it is awaited or spawned, and dropping one unawaited does
// nothing.
template <class T>
using Call = asio::awaitable<std::expected<T, Hidpp20Error>>;

// The parameter bytes of a reply, with the zeros a short reply implies.
inline Params params_of(const Hidpp20Message& reply) {
    // A three-byte reply 01 02 03 gives p[0..2] = 1, 2, 3, zeros in p[3..15] and is_long false; a
    // 16-byte reply sets is_long. Decoders that must tell a real zero from a missing byte have to
    // look at is_long.
    return Params::from_bytes(reply.parameters());
}

// Common part of every handle. The fields are set once in the constructor and exposed only as
// const, so a handle keeps pointing at the same feature slot for its whole life; the shared
// pointer keeps the channel alive as long.
class FeatureHandleBase {
  public:
    FeatureHandleBase(std::shared_ptr<HidppChannel> channel, DeviceIndex device_index,
                      FeatureIndex feature_index)
        : handle_{std::move(channel), device_index, feature_index} {}
    // Virtual so that a handle owned through a base pointer still destroys its derived part, which
    // for a notifying feature includes the subscription.
    virtual ~FeatureHandleBase() = default;

    const FeatureHandle& handle() const { return handle_; }
    // Returned by reference: copy the pointer when the channel must outlive this handle.
    const std::shared_ptr<HidppChannel>& channel() const { return handle_.channel; }
    DeviceIndex device_index() const { return handle_.device_index; }
    FeatureIndex feature_index() const { return handle_.feature_index; }

  protected:
    // Protected, so only derived handles can use it; free functions such as root_get_feature have
    // to go through the public accessors. Omitted parameters are sent as three zero bytes.
    Call<Hidpp20Message> call(std::uint8_t function, std::array<std::uint8_t, 3> params = {}) const;
    // The long form carries 16 parameter bytes. It does not fix the size of the answer, which may
    // be short or long either way.
    Call<Hidpp20Message> call_long(std::uint8_t function,
                                   std::array<std::uint8_t, 16> params = {}) const;

  private:
    FeatureHandle handle_;
};

// A feature without an event stream. Each kind and id pair is a distinct type, so passing the
// handle of one feature where another is expected does not compile.
template <FeatureKind K, FeatureId Id>
class PlainFeature : public FeatureHandleBase {
  public:
    static constexpr FeatureKind kind = K;
    static constexpr FeatureId id = Id;
    using FeatureHandleBase::FeatureHandleBase;
};

// A feature with an event stream. Decode is a template argument, so the decoder is bound to the
// type and must return an optional of the same E.
template <FeatureKind K, FeatureId Id, class E, FeatureDecoder<E> Decode>
class NotifyingFeature : public FeatureHandleBase {
  public:
    static constexpr FeatureKind kind = K;
    static constexpr FeatureId id = Id;
    using Event = E;

    // The channel is copied into the base, not moved, because the next initializer still
    // dereferences the parameter; moving it would leave a null pointer there. It must therefore be
    // non-null on entry. The listener is live once construction ends, but events published before
    // a subscribe() call are not replayed.
    NotifyingFeature(std::shared_ptr<HidppChannel> channel, DeviceIndex device_index,
                     FeatureIndex feature_index)
        : FeatureHandleBase(channel, device_index, feature_index),
          subscription_(subscribe_feature<E>(*channel, device_index, feature_index, Decode)) {}

    // A new stream of this feature's notifications.
    velmora::base::QueueReceiver<E> subscribe() const { return subscription_.subscribe(); }
    // A copy of the result shares the listener, so it keeps the streams open even after this
    // handle is gone.
    const Subscription<E>& subscription() const { return subscription_; }

  private:
    // Destroyed before the base part, so the listener guard is released while handle_ still holds
    // the channel.
    Subscription<E> subscription_;
};

// --- Handles with typed calls. ---

class Root : public PlainFeature<FeatureKind::Root, 0x0000> {
  public:
    using PlainFeature::PlainFeature;
};
// getFeature: no record when the device lacks the feature.
Call<std::optional<FeatureRecord>> root_get_feature(const Root& root, FeatureId id);

class FeatureSet : public PlainFeature<FeatureKind::FeatureSet, 0x0001> {
  public:
    using PlainFeature::PlainFeature;
};
// Number of features besides Root.
Call<std::uint8_t> get_feature_count(const FeatureSet& set);
// The version comes from p3, so a short reply yields version 0 rather than an error. In an
// enumerated table entry k stands for feature index k + 1: with three entries, 0 to 2 describe
// indices 1 to 3.
Call<FeatureTableEntry> get_feature_id(const FeatureSet& set, std::uint8_t index);

class DeviceInformation : public PlainFeature<FeatureKind::DeviceInformation, 0x0003> {
  public:
    using PlainFeature::PlainFeature;
    Call<DeviceInfo> get_device_info() const;  // function 0
    // Function 2; no serial when nothing is left after trimming.
    Call<std::optional<std::string>> get_serial_number() const;
};

class DeviceTypeAndName : public PlainFeature<FeatureKind::DeviceTypeAndName, 0x0005> {
  public:
    using PlainFeature::PlainFeature;
    // A type code above 19 has no DeviceType and is reported as UnsupportedResponse.
    Call<DeviceType> get_device_type() const;  // function 2
};

// The polled state and the event use different types. An event's level is the raw byte 1, 2, 4 or
// 8, while BatteryLevel enumerators run from 0 to 4, so casting one to the other gives wrong
// levels.
class UnifiedBattery
    : public NotifyingFeature<FeatureKind::UnifiedBattery, 0x1004, UnifiedBatteryStatus,
                              &decode_unified_battery_event> {
  public:
    using NotifyingFeature::NotifyingFeature;
    Call<BatteryState> get_status() const;  // function 1
};

// A DivertedButtons event lists all diverted controls held at that moment, not a change. A release
// shows as a missing entry: {7, 9, 0, 0} followed by {9, 0, 0, 0} means control 7 was let go.
class ReprogControls5 : public NotifyingFeature<FeatureKind::ReprogControls5, 0x1B04, ControlEvent,
                                                &decode_control_event> {
  public:
    using NotifyingFeature::NotifyingFeature;
    Call<std::uint8_t> get_count() const;                      // function 0
    // The index is a position in the device's control table, not a control id; the 16-bit cid is
    // in the result.
    Call<ControlInfo> get_cid_info(std::uint8_t index) const;  // function 1, long
    // Function 3, long; the reply as received.
    Call<Hidpp20Message> set_cid_reporting(const ControlReporting& reporting) const;
};

class SmartShiftWheel : public PlainFeature<FeatureKind::SmartShiftWheel, 0x2110> {
  public:
    using PlainFeature::PlainFeature;
    Call<SmartShiftSettings> get_mode() const;  // function 0; torque reads 0
    // Takes no torque and returns the reply undecoded, unlike the enhanced variant.
    Call<Hidpp20Message> set_mode(SmartShiftMode mode, std::uint8_t auto_disengage) const;
};

class SmartShiftWheelEnhanced : public PlainFeature<FeatureKind::SmartShiftWheelEnhanced, 0x2111> {
  public:
    using PlainFeature::PlainFeature;
    Call<SmartShiftSettings> get_mode() const;  // function 1
    // Function 2; the settings the device echoes.
    Call<SmartShiftSettings> set_mode(const SmartShiftSettings& settings) const;
};

class HiResWheel : public NotifyingFeature<FeatureKind::HiResWheel, 0x2121, HiResWheelEvent,
                                           &decode_hires_wheel_event> {
  public:
    using NotifyingFeature::NotifyingFeature;
    Call<WheelCapability> get_wheel_capability() const;                      // function 0
    Call<ScrollWheelMode> get_wheel_mode() const;                            // function 1
    // All three settings are packed into one byte, so each write replaces them together. To change
    // one, start from get_wheel_mode(); a default ScrollWheelMode would also select low
    // resolution, no inversion and the native target.
    Call<Hidpp20Message> set_wheel_mode(const ScrollWheelMode& mode) const;  // function 2
};

class Thumbwheel : public NotifyingFeature<FeatureKind::Thumbwheel, 0x2150, ThumbwheelEvent,
                                           &decode_thumbwheel_event> {
  public:
    using NotifyingFeature::NotifyingFeature;
    Call<ThumbwheelInfo> get_thumbwheel_info() const;  // function 0, long
    // Function 2, long: reporting 1 diverts to HID++, 0 gives the wheel back.
    Call<Hidpp20Message> set_thumbwheel_reporting(std::uint8_t reporting,
                                                  std::uint8_t invert) const;
};

class AdjustableDpi : public PlainFeature<FeatureKind::AdjustableDpi, 0x2201> {
  public:
    using PlainFeature::PlainFeature;
    Call<std::uint8_t> get_sensor_count() const;                    // function 0
    // Parsed from p1 to p15, leaving p0 out. A successful list is ascending and never empty, so
    // front() and back() are the lowest and highest values.
    Call<DpiList> get_sensor_dpi_list(std::uint8_t sensor) const;   // function 1
    Call<std::uint16_t> get_sensor_dpi(std::uint8_t sensor) const;  // function 2
    Call<Hidpp20Message> set_sensor_dpi(std::uint8_t sensor, std::uint16_t dpi) const;
};

class ColorLedEffects : public NotifyingFeature<FeatureKind::ColorLedEffects, 0x8070,
                                                LedEffectEvent, &decode_led_effect_event> {
  public:
    using NotifyingFeature::NotifyingFeature;
    Call<std::uint8_t> get_info() const;  // function 0: number of zones
    // Function 3, long: the fixed effect in one colour.
    Call<Hidpp20Message> set_zone_effect(std::uint8_t zone, std::uint8_t red, std::uint8_t green,
                                         std::uint8_t blue) const;
};

// --- Handles without typed calls. ---

using DeviceFriendlyName = PlainFeature<FeatureKind::DeviceFriendlyName, 0x0007>;
using ChangeHost = PlainFeature<FeatureKind::ChangeHost, 0x1814>;
using HostsInfo = PlainFeature<FeatureKind::HostsInfo, 0x1815>;
using Backlight2 =
    NotifyingFeature<FeatureKind::Backlight2, 0x1982, Backlight2Event, &decode_backlight2_event>;
using Illumination = NotifyingFeature<FeatureKind::Illumination, 0x1990, IlluminationEvent,
                                      &decode_illumination_event>;
using PersistentRemappableAction = PlainFeature<FeatureKind::PersistentRemappableAction, 0x1C00>;
using WirelessDeviceStatus =
    NotifyingFeature<FeatureKind::WirelessDeviceStatus, 0x1D4B, WirelessDeviceStatusEvent,
                     &decode_wireless_status_event>;
using VerticalScrolling = PlainFeature<FeatureKind::VerticalScrolling, 0x2100>;
using MousePointer = PlainFeature<FeatureKind::MousePointer, 0x2200>;
using ExtendedAdjustableDpi = NotifyingFeature<FeatureKind::ExtendedAdjustableDpi, 0x2202,
                                               ExtendedDpiEvent, &decode_extended_dpi_event>;
using FnInversionWithDefaultState = PlainFeature<FeatureKind::FnInversionWithDefaultState, 0x40A2>;
using FnInversionForMultiHostDevices =
    PlainFeature<FeatureKind::FnInversionForMultiHostDevices, 0x40A3>;
using SolarKeyboardDashboard = NotifyingFeature<FeatureKind::SolarKeyboardDashboard, 0x4301,
                                                SolarDashboardEvent, &decode_solar_dashboard_event>;
using DisableKeys = PlainFeature<FeatureKind::DisableKeys, 0x4521>;
using DisableKeysByUsage = PlainFeature<FeatureKind::DisableKeysByUsage, 0x4522>;
using DualPlatform = NotifyingFeature<FeatureKind::DualPlatform, 0x4530, DualPlatformEvent,
                                      &decode_dual_platform_event>;
using MultiPlatform = PlainFeature<FeatureKind::MultiPlatform, 0x4531>;
using Crown = NotifyingFeature<FeatureKind::Crown, 0x4600, CrownEvent, &decode_crown_event>;
using TouchpadRawXy = NotifyingFeature<FeatureKind::TouchpadRawXy, 0x6100, TouchpadRawXyEvent,
                                       &decode_touchpad_raw_xy_event>;
using TouchMouseRawTouchPoints = NotifyingFeature<FeatureKind::TouchMouseRawTouchPoints, 0x6110,
                                                  TouchMouseEvent, &decode_touch_mouse_event>;
using BrightnessControl = PlainFeature<FeatureKind::BrightnessControl, 0x8040>;
using AdjustableReportRate = PlainFeature<FeatureKind::AdjustableReportRate, 0x8060>;
using ExtendedAdjustableReportRate =
    PlainFeature<FeatureKind::ExtendedAdjustableReportRate, 0x8061>;
using RgbEffects =
    NotifyingFeature<FeatureKind::RgbEffects, 0x8071, RgbEffectsEvent, &decode_rgb_effects_event>;
using PerKeyLighting2 = PlainFeature<FeatureKind::PerKeyLighting2, 0x8081>;
using ModeStatus = PlainFeature<FeatureKind::ModeStatus, 0x8090>;
using Sidetone = PlainFeature<FeatureKind::Sidetone, 0x8300>;
using Equalizer = PlainFeature<FeatureKind::Equalizer, 0x8310>;

// Handle makers for callers that build a handle directly (the battery read, the wheel-mode
// and lighting writes, control capture); each subscribes the handle as it is made.
std::shared_ptr<const UnifiedBattery> subscribe_battery_events(
    std::shared_ptr<HidppChannel> channel, DeviceIndex device_index, FeatureIndex feature_index);
std::shared_ptr<const HiResWheel> subscribe_wheel_events(std::shared_ptr<HidppChannel> channel,
                                                         DeviceIndex device_index,
                                                         FeatureIndex feature_index);
// Single owner, unlike the other makers: destroying the handle ends capture and closes its
// streams, unless a copy of its subscription is still held.
std::unique_ptr<const ReprogControls5> subscribe_control_events(
    std::shared_ptr<HidppChannel> channel, DeviceIndex device_index, FeatureIndex feature_index);
std::shared_ptr<const ColorLedEffects> subscribe_led_effect_events(
    std::shared_ptr<HidppChannel> channel, DeviceIndex device_index, FeatureIndex feature_index);

}  // namespace hidpp
