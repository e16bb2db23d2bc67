/*
 * Checks how receiver reports become typed events and how receiver ids are read. The first tests
 * call the decoders directly on hex text. The later ones run against a fake link: a test prepares
 * registers or arrivals on the fake bus, sends requests through the channel with run_sync, and
 * reads events from a subscription. The subscription is taken before the input is caused, so the
 * events under test come after it.
 */
#include "hidpp/receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_devices.hpp"
#include "hidpp/registers.hpp"

namespace hidpp {
namespace {

using testing::Bytes;
using testing::FakeBus;
using testing::FakeLink;
using testing::FakeReceiver;
using testing::hex;
using testing::run_sync;
using namespace std::chrono_literals;

// The bytes from hex() are a temporary that is gone when this returns, so a decoded notification
// has to own its data, a device name for instance, and not point into the report.
std::optional<ReceiverNotification> bolt(std::string_view text) {
    return decode_bolt_notification(hex(text));
}
std::optional<ReceiverNotification> unifying(std::string_view text) {
    return decode_unifying_notification(hex(text));
}

// Vendor and product id both have to match: 0xC548 is Bolt under 0x046D but nothing under 0x046E.
TEST(ReceiverKind, ByIds) {
    EXPECT_EQ(receiver_kind(0x046D, 0xC548), ReceiverKind::Bolt);
    EXPECT_EQ(receiver_kind(0x046D, 0xC52B), ReceiverKind::Unifying);
    EXPECT_EQ(receiver_kind(0x046D, 0xC532), ReceiverKind::Unifying);
    EXPECT_FALSE(receiver_kind(0x046D, 0xC547));
    EXPECT_FALSE(receiver_kind(0x046E, 0xC548));
}

// Codes without a kind, such as 5, 6, 14 and 15, map to Unknown. The last row shows that the upper
// bits are ignored: 0x42 has low nibble 2 and is a Mouse.
TEST(DeviceKinds, FromCodes) {
    const std::pair<std::uint8_t, DeviceKind> cases[] = {
        {0, DeviceKind::Unknown},   {1, DeviceKind::Keyboard},  {2, DeviceKind::Mouse},
        {3, DeviceKind::Numpad},    {4, DeviceKind::Presenter}, {5, DeviceKind::Unknown},
        {6, DeviceKind::Unknown},   {7, DeviceKind::Remote},    {8, DeviceKind::Trackball},
        {9, DeviceKind::Touchpad},  {10, DeviceKind::Tablet},   {11, DeviceKind::Gamepad},
        {12, DeviceKind::Joystick}, {13, DeviceKind::Headset},  {14, DeviceKind::Unknown},
        {15, DeviceKind::Unknown},  {0x42, DeviceKind::Mouse},
    };
    // The unary plus promotes the uint8_t to int, so a failure prints a number and not a
    // character.
    for (const auto& [code, kind] : cases) EXPECT_EQ(device_kind_from_code(code), kind) << +code;
}

// The second byte is the slot, the fifth combines flags with the kind, and the last two are the
// product id, low byte first. In 10 03 41 04 42 8A 40, 0x42 is kind 2 plus 0x40 for Disconnected,
// and 8A 40 reads as 0x408A. In 0x21, the 0x20 bit sets the boolean and 1 is Keyboard.
TEST(BoltNotifications, DeviceConnection) {
    EXPECT_EQ(bolt("10 03 41 04 42 8A 40"),
              ReceiverNotification{(
                  DeviceConnection{3, 0x408A, DeviceKind::Mouse, false, LinkState::Disconnected})});
    EXPECT_EQ(bolt("10 03 41 04 02 8A 40"),
              ReceiverNotification{
                  (DeviceConnection{3, 0x408A, DeviceKind::Mouse, false, LinkState::Connected})});
    EXPECT_EQ(bolt("10 01 41 04 21 34 12"),
              ReceiverNotification{
                  (DeviceConnection{1, 0x1234, DeviceKind::Keyboard, true, LinkState::Connected})});
    // An unassigned kind must not drop the notification; the connection is still reported, with
    // kind Unknown.
    for (const char* kind : {"05", "06", "00", "0E", "0F"}) {
        const auto n = bolt(std::string("10 02 41 04 ") + kind + " 00 00");
        ASSERT_TRUE(n);
        EXPECT_EQ(std::get<DeviceConnection>(*n).kind, DeviceKind::Unknown) << kind;
    }
}

TEST(BoltNotifications, ReceiverOnlyKinds) {
    struct Case {
        const char* name;
        const char* report;
        std::optional<ReceiverNotification> expected;
    };
    // The address appears in wire order in the reports, unlike the 16-bit ids, which have their
    // low byte first.
    const DeviceAddress addr{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    // Discovery and pairing status count only from index FF, so the slot rows give nothing. A name
    // report has 7 bytes ahead of the text, which leaves 13 of 20: length 0D just fits, and 0E
    // would run past the end and is refused. A short report reads as if the absent bytes were
    // zero. In the progress rows the result is the bit width plus one: 1 gives 2, 4 gives 4, 9
    // gives 5.
    const Case cases[] = {
        {"discovery on", "10 FF 53 00 00 00 00", DiscoveryStatus{true}},
        {"discovery off", "10 FF 53 01 00 00 00", DiscoveryStatus{false}},
        {"discovery from a slot", "10 01 53 00 00 00 00", std::nullopt},
        {"pairing status from a slot",
         "11 01 54 00 07 A1 A2 A3 A4 A5 A6 01 00 00 00 00 00 00 00 00", std::nullopt},
        {"pairing status capped", "11 FF 54 00 07 A1 A2 A3 A4 A5 A6 01 00 00 00 00 00 00 00 00",
         PairingStatus{addr, 7, 3, 1, true}},
        {"pairing status clear", "11 FF 54 02 00 A1 A2 A3 A4 A5 A6 00 00 00 00 00 00 00 00 00",
         PairingStatus{addr, 0, 0, 0, false}},
        {"device info", "11 FF 4F 34 12 00 00 02 8A 40 A1 A2 A3 A4 A5 A6 00 00 09 00",
         DiscoveredDeviceInfo{0x1234, DeviceKind::Mouse, 0x408A, addr, 0x09}},
        {"device name", "11 FF 4F 34 12 01 04 4D 58 33 53 00 00 00 00 00 00 00 00 00",
         DiscoveredDeviceName{0x1234, "MX3S"}},
        {"name of 13 bytes", "11 FF 4F 01 00 01 0D 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D",
         DiscoveredDeviceName{0x0001, "ABCDEFGHIJKLM"}},
        {"name length 14", "11 FF 4F 01 00 01 0E 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D",
         std::nullopt},
        {"name not UTF-8", "11 FF 4F 01 00 01 02 C3 28 00 00 00 00 00 00 00 00 00 00 00",
         std::nullopt},
        {"unknown part", "11 FF 4F 01 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         std::nullopt},
        {"passkey stops at NUL", "11 FF 4D 00 31 32 33 00 34 35 A1 A2 A3 A4 A5 A6 00 00 00 00",
         Passkey{addr, "123"}},
        {"passkey of six", "11 FF 4D 00 31 32 33 34 35 36 A1 A2 A3 A4 A5 A6 00 00 00 00",
         Passkey{addr, "123456"}},
        {"passkey not UTF-8", "11 FF 4D 00 FF 32 00 00 00 00 A1 A2 A3 A4 A5 A6 00 00 00 00",
         std::nullopt},
        {"progress 9", "11 FF 4E 09 A1 A2 A3 A4 A5 A6 00 00 00 00 00 00 00 00 00 00",
         PairingProgress{addr, 5}},
        {"progress 1", "11 FF 4E 01 A1 A2 A3 A4 A5 A6 00 00 00 00 00 00 00 00 00 00",
         PairingProgress{addr, 2}},
        {"progress 4", "11 FF 4E 04 A1 A2 A3 A4 A5 A6 00 00 00 00 00 00 00 00 00 00",
         PairingProgress{addr, 4}},
        {"short report reads zeros", "10 FF 4F 34 12 00 00", DiscoveredDeviceInfo{0x1234}},
        {"other sub-id", "10 FF 40 00 00 00 00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bolt(c.report), c.expected) << c.name;
}

// The kind codes differ from Bolt's: 6 is Trackball here but Unknown there, and 0x0A is Unknown
// here but Tablet there. The boolean's bit differs as well, as 0x52 sets it while keeping kind 2
// and Disconnected.
TEST(UnifyingNotifications, OnlyConnections) {
    EXPECT_EQ(unifying("10 02 41 04 06 8A 40"),
              ReceiverNotification{(UnifyingDeviceConnection{
                  2, 0x408A, UnifyingDeviceKind::Trackball, false, LinkState::Connected})});
    EXPECT_EQ(unifying("10 02 41 04 0A 8A 40"),
              ReceiverNotification{(UnifyingDeviceConnection{2, 0x408A, UnifyingDeviceKind::Unknown,
                                                             false, LinkState::Connected})});
    EXPECT_EQ(unifying("10 04 41 04 52 00 10"),
              ReceiverNotification{(UnifyingDeviceConnection{4, 0x1000, UnifyingDeviceKind::Mouse,
                                                             true, LinkState::Disconnected})});
    // These sub-ids belong to notifications the Bolt decoder handles; the Unifying decoder has to
    // ignore them.
    for (const char* report :
         {"11 FF 4F 34 12 01 04 4D 58 33 53 00 00 00 00 00 00 00 00 00", "10 FF 4D 31 32 33 00",
          "10 FF 4E 01 00 00 00", "10 FF 53 00 00 00 00", "10 FF 54 00 07 00 00"}) {
        EXPECT_FALSE(unifying(report)) << report;
    }
}

// The Unifying id skips the first byte, 0xAA here, and prints the next four as uppercase hex. The
// Bolt id is the 16 bytes taken as text.
TEST(ReceiverUids, Formatting) {
    std::array<std::uint8_t, 16> value{0xAA, 0x12, 0x34, 0xAB, 0xCD};
    EXPECT_EQ(format_unifying_uid(value), "1234ABCD");
    std::array<std::uint8_t, 16> bolt_value{'A', 'B', 0x00, 'C'};
    const auto uid = decode_bolt_uid(bolt_value);
    ASSERT_TRUE(uid);
    EXPECT_EQ(uid->size(), 16u) << "all 16 bytes, embedded NULs included";
    // The explicit length 4 is needed because building the string from a plain char pointer would
    // stop at the NUL.
    EXPECT_EQ(uid->substr(0, 4), std::string("AB\0C", 4));
    // 0xFF cannot occur in UTF-8, so one such byte makes the whole id invalid.
    bolt_value[5] = 0xFF;
    EXPECT_FALSE(decode_bolt_uid(bolt_value));
}

// Gives each test a fresh link with a receiver present on its bus. The product id decides which
// receiver kind the library sees, and a derived fixture can pass another one. GoogleTest builds a
// new fixture object per test, so registers and errors set in one do not carry over.
class ReceiverChannel : public ::testing::Test {
  protected:
    explicit ReceiverChannel(std::uint16_t pid = 0xC548) : link(pid) {
        link.bus.edit([](FakeBus& bus) { bus.receiver.emplace(); });
    }
    // Stores the answer for one register and parameter pair, replacing an earlier value. It
    // dereferences bus.receiver, so it depends on the constructor having created the receiver.
    void set_long(std::uint8_t reg, std::uint8_t param, std::array<std::uint8_t, 16> value) {
        link.bus.edit([&](FakeBus& bus) { bus.receiver->long_registers[{reg, param}] = value; });
    }
    FakeLink link;
};

TEST_F(ReceiverChannel, UidReads) {
    set_long(0xB5, 0x03, {0x03, 0x12, 0x34, 0xAB, 0xCD});
    const auto unifying_uid = run_sync(unifying_receiver_uid(*link.channel));
    ASSERT_TRUE(unifying_uid);
    EXPECT_EQ(*unifying_uid, "1234ABCD");
    // A long register is requested with a short report: 83, then the register and its parameter,
    // then zeros.
    EXPECT_EQ(link.transport->written().back(), hex("10 FF 83 B5 03 00 00"));

    std::array<std::uint8_t, 16> raw{};
    // Fills 12 bytes with the digits 0 to 9, then 0 and 1, and leaves the last four as NULs. The
    // expected string below is built with length 16 so that those NULs are compared too.
    for (std::size_t i = 0; i < 12; ++i) raw[i] = static_cast<std::uint8_t>('0' + i % 10);
    set_long(0xFB, 0x00, raw);
    const auto bolt_uid = run_sync(bolt_receiver_uid(*link.channel));
    ASSERT_TRUE(bolt_uid);
    EXPECT_EQ(*bolt_uid, std::string(reinterpret_cast<const char*>(raw.data()), 16));
    EXPECT_EQ(link.transport->written().back(), hex("10 FF 83 FB 00 00 00"));
    // receiver_uid chooses the register from the channel's product id; with 0xC548 it must agree
    // with the direct Bolt read.
    EXPECT_EQ(run_sync(receiver_uid(*link.channel)), *bolt_uid);

    raw[3] = 0xC0;  // not UTF-8
    set_long(0xFB, 0x00, raw);
    EXPECT_EQ(run_sync(bolt_receiver_uid(*link.channel)).error(),
              Hidpp10Error::unsupported_response());

    // With the register failing, code 0x02 comes back as InvalidAddress, and receiver_uid wraps
    // that request error in Protocol(...).
    link.bus.edit([](FakeBus& bus) { bus.receiver->register_errors[0xFB] = 0x02; });
    const auto failed = run_sync(receiver_uid(*link.channel));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().debug(), "Protocol(RegisterAccess(InvalidAddress))");
}

// The fake announces its arrivals when register 0x02 is written, so they are set up and the
// subscription taken before set_register. Status 0x41 of the second device is 0x40 for
// Disconnected plus kind 1, Keyboard.
TEST_F(ReceiverChannel, BoltStreamDeliversArrivals) {
    link.bus.edit([](FakeBus& bus) {
        bus.receiver->arrivals = {{1, 0x02, 0x408A}, {2, 0x41, 0x4082}};
    });
    const auto events = subscribe_receiver_events(link.channel);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->kind, ReceiverKind::Bolt);
    auto rx = events->subscribe();
    link.transport->push_input(
        hex("10 FF 81 02 00 00 00"));  // a register reply: not a notification
    ASSERT_TRUE(run_sync(set_register(*link.channel, 0xFF, 0x02, {0x02, 0x00, 0x00})));
    // The time limit turns a lost event into a failed assertion instead of a hang. The two reads
    // also check that the arrivals keep their order.
    auto first = rx.blocking_receive_for(2s);
    auto second = rx.blocking_receive_for(2s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::get<DeviceConnection>(*first),
              (DeviceConnection{1, 0x408A, DeviceKind::Mouse, false, LinkState::Connected}));
    EXPECT_EQ(std::get<DeviceConnection>(*second),
              (DeviceConnection{2, 0x4082, DeviceKind::Keyboard, false, LinkState::Disconnected}));
}

TEST_F(ReceiverChannel, ConsumedRepliesAreNotNotifications) {
    const auto events = subscribe_receiver_events(link.channel);
    ASSERT_TRUE(events);
    auto rx = events->subscribe();
    // Register 0x53 has the same number as the discovery sub-id, so mistaking the register byte
    // for the sub-id would show up as an extra event.
    link.bus.edit([](FakeBus& bus) { bus.receiver->short_registers[0x53] = {0, 0, 0}; });
    // The reply 10 FF 81 53 ... is claimed by the request; were it offered to the stream it
    // would not decode anyway, so follow it with a real notification and check order.
    ASSERT_TRUE(run_sync(get_register(*link.channel, 0xFF, 0x53, {0, 0, 0})));
    link.transport->push_input(hex("10 FF 53 00 00 00 00"));
    const auto got = rx.blocking_receive_for(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<DiscoveryStatus>(*got), DiscoveryStatus{true});
    // An empty queue after the one expected event shows that the register reply was not delivered
    // as well.
    EXPECT_EQ(rx.try_receive().error(), velmora::base::RecvError::Empty);
}

// Reuses the whole setup with a Unifying product id. The constructor takes no arguments because
// TEST_F default-constructs the fixture.
class UnifyingChannel : public ReceiverChannel {
  protected:
    UnifyingChannel() : ReceiverChannel(0xC52B) {}
};

TEST_F(UnifyingChannel, StreamIsUnifying) {
    const auto events = subscribe_receiver_events(link.channel);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->kind, ReceiverKind::Unifying);
    auto rx = events->subscribe();
    // On a Bolt stream this report would arrive as a DiscoveryStatus. The Unifying stream drops
    // it, so the first event received has to be the connection pushed next.
    link.transport->push_input(hex("10 FF 53 00 00 00 00"));
    link.transport->push_input(hex("10 03 41 04 06 8A 40"));
    const auto got = rx.blocking_receive_for(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<UnifyingDeviceConnection>(*got).kind, UnifyingDeviceKind::Trackball);
}

// These products share the vendor id but are not known receivers. Subscribing gives nothing, and
// receiver_uid reports UnknownReceiver rather than a protocol or channel error.
TEST(ReceiverStreams, OtherProductsHaveNone) {
    for (std::uint16_t pid : {0xC547, 0xC53A, 0xB023}) {
        auto transport =
            std::make_shared<testing::FakeTransport>(ReportKinds{true, true}, 0x046D, pid);
        auto channel = testing::open_fake_channel(transport);
        ASSERT_TRUE(channel);
        EXPECT_FALSE(subscribe_receiver_events(channel)) << std::hex << pid;
        EXPECT_EQ(run_sync(receiver_uid(*channel)).error().kind(),
                  ReceiverError::Kind::UnknownReceiver);
    }
}

}  // namespace
}  // namespace hidpp
