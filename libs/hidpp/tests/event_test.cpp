/*
 * Checks how raw HID++ event reports become typed values, in three stages. Decoder functions turn
 * a function number and parameters into an event or an empty optional, and notification_view picks
 * out the messages that are events for one device and feature. The stream tests join both, pushing
 * reports into a fake transport and reading decoded events from subscribers. They push reports
 * that must be ignored ahead of a valid one, so a report that slips through shows up as a wrong or
 * surplus event.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fake_devices.hpp"
#include "hidpp/features.hpp"
#include "hidpp/notifications.hpp"

namespace hidpp {
namespace {

using testing::Bytes;
using testing::FakeLink;
using testing::hex;
using namespace std::chrono_literals;

Params params(std::string_view text) {
    return Params::from_bytes(hex(text));
}
// Pads with zeros to the 16 parameter bytes of a long report, so that a row spells out just the
// leading bytes it needs.
Params long_params(std::string_view text) {
    Bytes b = hex(text);
    b.resize(16, 0);
    return Params::from_bytes(b);
}

// One table row: the function number and parameters to decode, and the expected event, where an
// empty optional means the decoder must reject the input.
template <class E>
struct Case {
    std::uint8_t fn;
    Params p;
    std::optional<E> expected;
};

// Callers name E explicitly, since the nested braces of the rows give the compiler no type to
// deduce. The row number in a failure message counts from 0.
template <class E>
void check(FeatureDecoder<E> decode, std::initializer_list<Case<E>> cases) {
    int row = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.fn, c.p), c.expected) << "row " << row;
        ++row;
    }
}

// The second byte must have exactly one known level bit: 08 passes, 03 has two bits and 10 lies
// outside the set. In the third row the level 04 is fine, so it is the last byte, 08, that causes
// the rejection.
TEST(NotificationDecoders, UnifiedBattery) {
    check<UnifiedBatteryStatus>(&decode_unified_battery_event,
                                {{0, params("50 08 02"), UnifiedBatteryStatus{0x50, 8, 2}},
                                 {0, params("50 03 02"), std::nullopt},
                                 {0, params("50 04 08"), std::nullopt},
                                 {0, params("50 10 00"), std::nullopt},
                                 {1, params("50 08 02"), std::nullopt}});
}

// The first byte 15 splits into a low nibble of 5 and a flag in bit 4, and FF FE is a signed
// big-endian -2. The ratchet state reads bit 0 alone, so FE gives false.
TEST(NotificationDecoders, HiResWheel) {
    check<HiResWheelEvent>(&decode_hires_wheel_event,
                           {{0, params("15 FF FE"), WheelMovement{5, true, -2}},
                            {0, params("03 00 78"), WheelMovement{3, false, 120}},
                            {1, params("01 00 00"), RatchetSwitch{true}},
                            {1, params("FE 00 00"), RatchetSwitch{false}},
                            {2, params("01 00 00"), std::nullopt}});
}

// Diverted buttons are four big-endian ids, with zero for an unused place, so an all-zero report
// is a valid event with no button held. In a short report the bytes past the third read as zero,
// which gives the second ControlKind2 row its zero fields. For function 4, 1A splits into 0A and a
// flag in bit 4.
TEST(NotificationDecoders, ReprogControls) {
    check<ControlEvent>(
        &decode_control_event,
        {{0, long_params("00 C3 00 00 00 00 00 00"), DivertedButtons{{0x00C3, 0, 0, 0}}},
         {0, long_params("00 00 00 00 00 00 00 00"), DivertedButtons{}},
         {1, long_params("FF FB 00 07"), RawXy{-5, 7}},
         {2, long_params("01 02 03 04 05 06 00 00 00 00 00 00 00 00 0E"),
          ControlKind2{0x0102, 3, 0x0405, 6, 0x0E}},
         {2, params("01 02 03"), ControlKind2{0x0102, 3, 0x0000, 0, 0}},
         {4, long_params("1A 12 34 00 00 00 56 78"), ControlKind3{0x0A, true, 0x1234, 0x5678}},
         {3, long_params("00 C3"), std::nullopt},
         {5, long_params("00 C3"), std::nullopt}});
}

// FF FD is a signed -3. Byte 5 loses its lowest bit, so 0F is stored as 0E, and a value of 4 in
// byte 4 rejects the whole event.
TEST(NotificationDecoders, Thumbwheel) {
    check<ThumbwheelEvent>(
        &decode_thumbwheel_event,
        {{0, long_params("FF FD 00 10 02 0F"), ThumbwheelEvent{-3, 0x10, 2, 0x0E}},
         {0, params("00 05 00"), ThumbwheelEvent{5, 0, 0, 0}},
         {0, long_params("00 05 00 00 04"), std::nullopt},
         {1, long_params("00 05"), std::nullopt}});
    // The tap is bit 3 (08) of the same byte 5.
    EXPECT_TRUE(decode_thumbwheel_event(0, long_params("00 00 00 00 00 08"))->single_tap());
}

// The third and fourth backlight bytes are tested at their limits: 05 and 06 pass, 06 and 07 do
// not. Illumination events keep the function number as their first member, because its value
// decides how the bytes are read: function 2 takes 01 F4 as one number, while function 4 has a
// leading byte of its own before 12 34.
TEST(NotificationDecoders, Backlight2AndIllumination) {
    check<Backlight2Event>(&decode_backlight2_event,
                           {{0, long_params("01 02 05 06"), Backlight2Event{1, 2, 5, 6}},
                            {0, long_params("01 02 06 00"), std::nullopt},
                            {0, long_params("01 02 00 07"), std::nullopt},
                            {1, long_params("00"), std::nullopt}});
    check<IlluminationEvent>(&decode_illumination_event,
                             {{0, params("03 00 00"), IlluminationEvent{0, true, 0, 0}},
                              {2, params("01 F4 00"), IlluminationEvent{2, false, 0, 0x01F4}},
                              {4, params("02 12 34"), IlluminationEvent{4, false, 2, 0x1234}},
                              {4, params("03 12 34"), std::nullopt},
                              {5, params("00 00 00"), std::nullopt}});
}

// An unknown byte such as 07 does not reject a wireless status event. It is kept raw and classed
// as Other, whereas the dual platform decoder refuses 02.
TEST(NotificationDecoders, WirelessStatusAndDualPlatform) {
    check<WirelessDeviceStatusEvent>(
        &decode_wireless_status_event,
        {{0, params("01 00 07"),
          WirelessDeviceStatusEvent{{1, 0, 7},
                                    {ByteClass::One, ByteClass::Zero, ByteClass::Other}}},
         {1, params("01 00 07"), std::nullopt}});
    check<DualPlatformEvent>(&decode_dual_platform_event,
                             {{0, params("01 00 00"), DualPlatformEvent{1}},
                              {0, params("02 00 00"), std::nullopt},
                              {1, params("00 00 00"), std::nullopt}});
}

// Each rejected row for functions 0 and 1 differs from the accepted one in a single byte: 04
// instead of 03 at the end for function 0, and 02 where function 1 expects a boolean.
TEST(NotificationDecoders, ExtendedDpiAndSolar) {
    check<ExtendedDpiEvent>(
        &decode_extended_dpi_event,
        {{0, long_params("01 03 20 06 40 03"), ExtendedDpiFn0{1, 0x0320, 0x0640, 3}},
         {0, long_params("01 03 20 06 40 04"), std::nullopt},
         {1, long_params("02 01 00 64 00 C8"), ExtendedDpiFn1{2, true, 0x0064, 0x00C8}},
         {1, long_params("02 02 00 64 00 C8"), std::nullopt},
         {2, long_params("00"), std::nullopt}});
    check<SolarDashboardEvent>(&decode_solar_dashboard_event,
                               {{2, params("05 01 02"), SolarDashboardEvent{2, 5, 0x0102}},
                                {3, params("05 01 02"), std::nullopt}});
}

// The accepted row uses the largest allowed value in each limited byte (3, 3, 3, 2 and 5 at
// positions 0, 3, 4, 5 and 6). Each of the next five rows puts one of them one step over. The last
// two bytes form the big-endian 0xABCD.
TEST(NotificationDecoders, Crown) {
    check<CrownEvent>(&decode_crown_event,
                      {{0, long_params("03 11 22 03 03 02 05 00 00 00 00 00 00 00 AB CD"),
                        CrownEvent{3, 0x11, 0x22, 3, 3, 2, 5, 0xABCD}},
                       {0, long_params("04"), std::nullopt},
                       {0, long_params("00 00 00 04"), std::nullopt},
                       {0, long_params("00 00 00 00 04"), std::nullopt},
                       {0, long_params("00 00 00 00 00 03"), std::nullopt},
                       {0, long_params("00 00 00 00 00 00 06"), std::nullopt},
                       {1, long_params("00"), std::nullopt}});
}

TEST(NotificationDecoders, TouchpadRawXy) {
    // Each coordinate pair packs two bits above a 14-bit number: C1 23 gives 3 and 0x0123, BF FF
    // gives 2 and 0x3FFF. The points start at bytes 2 and 9, the bytes between and after them are
    // passed on unchanged, and A5 is split into its nibbles.
    const auto e = decode_touchpad_raw_xy_event(
        0, long_params("12 34 C1 23 45 67 06 07 08 BF FF 00 01 0D 0E A5"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->p0_p1, 0x1234);
    EXPECT_EQ(e->points[0], (RawTouchPoint{3, 0x0123, 1, 0x0567}));
    EXPECT_EQ(e->points[1], (RawTouchPoint{2, 0x3FFF, 0, 0x0001}));
    EXPECT_EQ(e->p6, 6);
    EXPECT_EQ(e->p8, 8);
    EXPECT_EQ(e->p13, 0x0D);
    EXPECT_EQ(e->p14, 0x0E);
    EXPECT_EQ(e->p15_high, 0x0A);
    EXPECT_EQ(e->p15_low, 0x05);
    EXPECT_FALSE(decode_touchpad_raw_xy_event(1, long_params("")));
}

// Touch points come in four groups of four bytes. A group starting with FF is unused and skipped,
// so the first and last groups become a list of two points. Function 1 stores byte 3 ahead of byte
// 2.
TEST(NotificationDecoders, TouchMouseAndLedsAndRgb) {
    check<TouchMouseEvent>(
        &decode_touch_mouse_event,
        {{0, long_params("01 0A 0B 0C FF 00 00 00 FF 00 00 00 04 01 02 03"),
          TouchMousePoints{{{1, {0x0A, 0x0B, 0x0C}}, {4, {1, 2, 3}}}}},
         {1, long_params("00 00 22 33 00 00 66"), TouchMouseFn1{0x33, 0x22, 0x66}},
         {2, long_params(""), std::nullopt}});
    check<LedEffectEvent>(&decode_led_effect_event,
                          {{0, params("01 02 03"), LedEffectEvent{1, 0x0203}},
                           {1, params("01 02 03"), std::nullopt}});
    // These are bytes 3 to 11 of the long function 2 report below; a short report cannot carry
    // them, so its member is empty.
    std::array<std::uint8_t, 9> rest{3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Byte order changes with the function: function 0 reads 02 03 as 0x0203, but functions 1 and
    // 2 read 34 12 as 0x1234. In byte 12 of function 2, 07 is accepted and 08 rejected.
    check<RgbEffectsEvent>(
        &decode_rgb_effects_event,
        {{0, params("01 02 03"), RgbEffectsFn0{1, 0x0203, 0}},
         {1, params("01 34 12"), RgbEffectsFn1{1, 0x1234}},
         {1, params("02 34 12"), std::nullopt},
         {2, long_params("00 34 12 03 04 05 06 07 08 09 0A 0B 07"),
          RgbEffectsFn2{0, 0x1234, 3, true, rest}},
         {2, params("00 34 12"), RgbEffectsFn2{0, 0x1234, 0, false, std::nullopt}},
         {2, long_params("00 34 12 00 00 00 00 00 00 00 00 00 08"), std::nullopt},
         {3, params("00 00 00"), std::nullopt}});
}

TEST(NotificationView, HeaderChecks) {
    // The byte 0x10 means function 1 with software id 0. Events carry id 0, and a nonzero id marks
    // a reply to somebody's request.
    const auto notification = HidppMessage::short_message(0x02, 0x05, 0x10, {0x15, 0xFF, 0xFE});
    const auto view = notification_view(notification, false, 0x02, 0x05);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->function, 1);
    EXPECT_EQ(view->params[0], 0x15);
    EXPECT_FALSE(view->params.is_long);

    EXPECT_FALSE(notification_view(notification, true, 0x02, 0x05)) << "consumed";
    EXPECT_FALSE(notification_view(notification, false, 0x03, 0x05)) << "other device";
    EXPECT_FALSE(notification_view(notification, false, 0x02, 0x06)) << "other feature";
    // Replies: the kernel driver's (id 1) and any of ours or another process's (2..15).
    for (std::uint8_t id = 1; id <= 15; ++id) {
        const auto reply = HidppMessage::short_message(
            0x02, 0x05, static_cast<std::uint8_t>(0x10 | id), {0x15, 0xFF, 0xFE});
        EXPECT_FALSE(notification_view(reply, false, 0x02, 0x05)) << "software id " << +id;
    }
}

// --- streams over a channel ---

template <class E>
std::optional<E> next(velmora::base::QueueReceiver<E>& rx) {
    // Events arrive through the channel's reader thread, so this has to wait. The limit turns a
    // lost event into a failed comparison instead of a hung test.
    auto got = rx.blocking_receive_for(2s);
    if (!got) return std::nullopt;
    return std::move(*got);
}

TEST(FeatureStreams, HiResWheelEventsReachEverySubscriber) {
    FakeLink link;
    const HiResWheel wheel(link.channel, 0x01, 0x04);
    auto a = wheel.subscribe();
    auto b = wheel.subscribe();
    link.transport->push_input(hex("10 01 04 01 00 00 00"));  // software id 1: not an event
    link.transport->push_input(hex("10 01 04 07 15 FF FE"));  // a reply of ours: not either
    link.transport->push_input(hex("10 01 05 00 15 FF FE"));  // another feature
    // The two reports before this one carry the same movement bytes. If one got through, the first
    // read would still match, and the surplus event would show at b's next read, where the ratchet
    // event is expected.
    link.transport->push_input(hex("10 01 04 00 15 FF FE"));
    EXPECT_EQ(next(a), HiResWheelEvent{(WheelMovement{5, true, -2})});
    EXPECT_EQ(next(b), HiResWheelEvent{(WheelMovement{5, true, -2})});

    // After one subscriber leaves, the next event reaches only the other.
    { auto gone = std::move(a); }
    // Byte 3 is 10 here, so this is function 1 with software id 0, and 01 decodes to an engaged
    // ratchet.
    link.transport->push_input(hex("10 01 04 10 01 00 00"));
    EXPECT_EQ(next(b), HiResWheelEvent{RatchetSwitch{true}});
    EXPECT_EQ(wheel.subscription().subscriber_count(), 1u);
    EXPECT_EQ(b.try_receive().error(), velmora::base::RecvError::Empty);
}

TEST(FeatureStreams, ControlAndBatteryEventsSkipInvalidReports) {
    FakeLink link;
    const auto controls = subscribe_control_events(link.channel, 0x02, 0x08);
    const auto battery = subscribe_battery_events(link.channel, 0x02, 0x03);
    auto c = controls->subscribe();
    auto bat = battery->subscribe();
    // Function 3 has no control event, so this report passes the header check and is then dropped
    // by the decoder; the next one has the same bytes under function 0.
    link.transport->push_input(hex("11 02 08 30 00 C3 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    link.transport->push_input(hex("11 02 08 00 00 C3 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    link.transport->push_input(hex("10 02 03 00 50 03 02"));  // two level bits: ignored
    link.transport->push_input(hex("10 02 03 00 50 08 02"));
    EXPECT_EQ(next(c), ControlEvent{(DivertedButtons{{0x00C3, 0, 0, 0}})});
    EXPECT_EQ(next(bat), (UnifiedBatteryStatus{0x50, 8, 2}));
    // Both subscriptions share one channel and device, so empty queues also show that neither
    // received the other feature's event.
    EXPECT_EQ(c.try_receive().error(), velmora::base::RecvError::Empty);
    EXPECT_EQ(bat.try_receive().error(), velmora::base::RecvError::Empty);
}

TEST(FeatureStreams, ReplyToARequestIsNotAnEvent) {
    FakeLink link;
    link.bus.edit([](testing::FakeBus& bus) {
        bus.add(testing::FakeHidpp20Device::with_features(0x01, {{0x2121, 0, 0, {}}}));
    });
    // Index 2 is where the scripted 0x2121 sits, behind FeatureSet, so the reply to the request
    // below comes from the very device and feature this stream listens to.
    const auto wheel = subscribe_wheel_events(link.channel, 0x01, 0x02);
    auto rx = wheel->subscribe();
    ASSERT_TRUE(testing::run_sync(wheel->get_wheel_mode()));
    link.transport->push_input(hex("10 01 02 10 00 00 00"));  // a marker event after the reply
    EXPECT_EQ(next(rx), HiResWheelEvent{RatchetSwitch{false}});
    // The fake's reply is three zero bytes, which would also decode as a wheel event. The value
    // check alone could miss a leaked reply, so the queue must be empty too.
    EXPECT_EQ(rx.try_receive().error(), velmora::base::RecvError::Empty);
}

TEST(FeatureStreams, DroppingTheHandleClosesStreamsAndRemovesTheListener) {
    FakeLink link;
    auto leds = subscribe_led_effect_events(link.channel, 0x01, 0x06);
    auto rx = leds->subscribe();
    leds.reset();
    // Closed, rather than a timeout, shows that dropping the last handle ended the stream while
    // its receiver was still held.
    EXPECT_EQ(rx.blocking_receive_for(2s).error(), velmora::base::RecvError::Closed);
}

TEST(FeatureStreams, SubscriptionDoesNotKeepTheChannelAlive) {
    auto transport = std::make_shared<testing::FakeTransport>();
    auto channel = testing::open_fake_channel(transport);
    ASSERT_TRUE(channel);
    // A weak pointer observes the channel without owning it, so it expires once the last strong
    // reference is gone.
    const std::weak_ptr<HidppChannel> weak = channel;
    auto subscription =
        subscribe_feature<LedEffectEvent>(*channel, 0x01, 0x06, &decode_led_effect_event);
    auto rx = subscription.subscribe();
    // This drops the test's only strong reference. If the subscription held one as well, the check
    // below would fail.
    channel.reset();
    EXPECT_TRUE(weak.expired());
    // The guard outlives its channel and is inert; dropping it is harmless.
    subscription = {};
    EXPECT_EQ(rx.blocking_receive_for(2s).error(), velmora::base::RecvError::Closed);
}

// A default-constructed subscription still hands out a receiver, already closed, so callers can
// read from it without testing for an empty subscription first.
TEST(FeatureStreams, EmptySubscriptionGivesAClosedStream) {
    const Subscription<LedEffectEvent> empty;
    auto rx = empty.subscribe();
    EXPECT_EQ(rx.try_receive().error(), velmora::base::RecvError::Closed);
    EXPECT_EQ(empty.subscriber_count(), 0u);
}

}  // namespace
}  // namespace hidpp
