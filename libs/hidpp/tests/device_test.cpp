/*
 * Runs device opening, Root lookups and feature-table enumeration against scripted devices instead
 * of hardware. A test puts a FakeHidpp20Device on the link's bus, opens it over the link's
 * channel, and usually enumerates it, which registers typed handles on the Device that
 * find_feature then looks up. The device has to be on the bus before it is opened, because the bus
 * answers for an empty slot with an error. Expected feature indexes follow from the order of the
 * scripted table, where with_features puts FeatureSet at 1 and the listed features from 2 on.
 */
#include "hidpp/device.hpp"

#include <gtest/gtest.h>

#include "fake_devices.hpp"
#include "velmora/base/log.hpp"

namespace hidpp {
namespace {

using testing::FakeBus;
using testing::FakeFeature;
using testing::FakeHidpp20Device;
using testing::FakeLink;
using testing::FakeTransport;
using testing::hex;
using testing::run_sync;

// GoogleTest builds a new fixture for each test, so the bus, the written reports and the channel
// start fresh every time.
class DeviceTest : public ::testing::Test {
  protected:
    // Adding a device at an index already in use replaces the old one, which the looping tests
    // below rely on. The edit takes the bus lock because the responder reads the same map.
    void add(FakeHidpp20Device device) {
        link.bus.edit([&](FakeBus& bus) { bus.add(std::move(device)); });
    }
    std::expected<Device, DeviceError> open(DeviceIndex index) {
        return run_sync(Device::open(link.channel, index));
    }
    Device open_ok(DeviceIndex index) {
        auto device = open(index);
        EXPECT_TRUE(device.has_value());
        return std::move(*device);
    }

    // The timeout is shorter than FakeLink's default of 300 ms, since the silent device case has
    // to wait it out in full.
    FakeLink link{0xC548, std::chrono::milliseconds(100)};
};

TEST_F(DeviceTest, PingLearnsProtocolVersionAndHoldsOnlyRoot) {
    add(FakeHidpp20Device::with_features(0x02, {{0x2201, 0, 0, {}}}));
    const Device device = open_ok(0x02);
    // Byte 3 holds function 1 (ping) in its high nibble and the software id in its low one. The id
    // varies between requests, so the expected text has x there.
    EXPECT_EQ(testing::request_text(link.transport->written().front()),
              testing::report_text("10 02 00 1x 00 00 00"));
    EXPECT_EQ(device.protocol_version(), (ProtocolVersion{4, 5}));
    EXPECT_EQ(device.device_index(), 0x02);
    const auto root = device.feature_by_type<Root>();
    EXPECT_EQ(root->feature_index(), 0);
    EXPECT_EQ(root->device_index(), 0x02);
    // The scripted table does contain 0x2201, but opening reads no table, so its handle is absent
    // until enumerate_features runs.
    EXPECT_FALSE(device.find_feature<FeatureSet>());
    EXPECT_FALSE(device.find_feature<AdjustableDpi>());
}

// Before the device's own answer come pings of other programs answered: the Linux kernel
// driver's (id 1) and another process's (another id of the rotation), each as a HID++ 2.0 reply
// and as a HID++ 1.0 rejection, and the same shapes with id 0.
TEST_F(DeviceTest, PingTakesOnlyItsOwnReply) {
    add(FakeHidpp20Device::with_features(0x02, {}));
    // This replaces the responder that FakeLink installed, so the lambda has to ask the bus for
    // the real answer itself.
    link.transport->set_responder([this](std::span<const std::uint8_t> request, FakeTransport& t) {
        const std::uint8_t own = *testing::software_id_of(request);
        // The third id is a neighbour of our own that stays within 2 to 15: own 7 gives 8, and own
        // 15 wraps to 2 because 0 and 1 are already in the list.
        const std::uint8_t others[] = {0, 1, static_cast<std::uint8_t>(own == 15 ? 2 : own + 1)};
        for (const std::uint8_t other : others) {
            const auto b3 = static_cast<std::uint8_t>(0x10 | other);
            // Version 9.9 differs from the device's 4.5, so accepting a foreign reply would show
            // in the final check.
            t.push_input(testing::short_report(0x02, 0x00, b3, {9, 9, 0}));
            // A HID++ 1.0 error repeats the request's bytes 2 and 3 before the code, so b3 is the
            // one place where the software id can tell whose ping was rejected. Taking code 0x01
            // as ours would make the open fail.
            t.push_input(testing::short_report(0x02, 0x8F, 0x00, {b3, 0x01, 0}));
        }
        // The real answer is queued last, so the open has to pass over six foreign reports first.
        for (auto& r : link.bus.answer(request)) t.push_input(std::move(r));
    });
    const Device device = open_ok(0x02);
    EXPECT_EQ(device.protocol_version(), (ProtocolVersion{4, 5}));
}

TEST_F(DeviceTest, PingFailures) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> ping_error;
        bool silent;
        const char* expected;
    };
    // The error code decides the outcome: 0x01 means the device answered but does not speak HID++
    // 2.0, while another code such as 0x09 counts as no device. Silence ends in the channel's own
    // timeout, wrapped as a channel error.
    const Case cases[] = {
        {"HID++ 1.0 device", 0x01, false, "UnsupportedProtocolVersion"},
        {"other error code", 0x09, false, "DeviceNotFound"},
        {"silent device", std::nullopt, true, "Channel(Timeout)"},
    };
    for (const auto& c : cases) {
        FakeHidpp20Device d;
        d.index = 0x03;
        d.ping_error = c.ping_error;
        d.silent = c.silent;
        add(d);
        const auto result = open(0x03);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().debug(), c.expected) << c.name;
    }
    // Nobody at the slot: the receiver's error report for an empty slot.
    const auto empty = open(0x05);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), DeviceError::Kind::DeviceNotFound);
}

TEST_F(DeviceTest, RootGetFeature) {
    // Flags 0xF8 set the five top bits, which is why all five FeatureFlags members are expected to
    // be true.
    FakeHidpp20Device d = FakeHidpp20Device::with_features(0xFF, {{0x2201, 0xF8, 2, {}}});
    add(d);
    const Device device = open_ok(0xFF);
    const auto root = device.feature_by_type<Root>();
    const auto present = run_sync(root_get_feature(*root, 0x2201));
    ASSERT_TRUE(present);
    ASSERT_TRUE(present->has_value());
    EXPECT_EQ((*present)->index, 2);
    EXPECT_EQ((*present)->flags, (FeatureFlags{true, true, true, true, true}));
    EXPECT_EQ((*present)->version, 2);
    // The feature id travels high byte first in the first two parameters, and the 0 in the high
    // nibble of byte 3 is getFeature.
    EXPECT_EQ(testing::request_text(link.transport->written().back()),
              testing::report_text("10 FF 00 0x 22 01 00"));

    // The fake answers an unknown id with index 0. That is Root's own index, so it can stand for
    // "not present": the call succeeds and holds an empty optional.
    const auto absent = run_sync(root_get_feature(*root, 0x8070));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
}

TEST_F(DeviceTest, EnumerationRegistersCatalogueHandles) {
    add(FakeHidpp20Device::with_features(0x01, {
                                                   {0x0003, 0, 1, {}},  // DeviceInformation
                                                   {0x2201, 0, 0, {}},  // AdjustableDpi
                                                   {0x8080, 0, 0, {}},  // known, no handle
                                                   {0x1E00, 0, 0, {}},  // not catalogued
                                                   {0x1982, 0, 2, {}},  // Backlight2 v2
                                                   {0x1B04, 0, 0, {}},  // ReprogControls5
                                               }));
    Device device = open_ok(0x01);
    const auto table = run_sync(enumerate_features(device));
    ASSERT_TRUE(table);
    // The outer result tells whether the requests worked, the inner optional whether the device
    // has a FeatureSet at all.
    ASSERT_TRUE(table->has_value());
    std::vector<std::uint16_t> ids;
    for (const auto& e : **table) ids.push_back(e.id);
    // Root is not in the table, so entry i describes feature index i + 1: 0x0001 comes first, and
    // entry 1 is DeviceInformation at index 2.
    EXPECT_EQ(ids,
              (std::vector<std::uint16_t>{0x0001, 0x0003, 0x2201, 0x8080, 0x1E00, 0x1982, 0x1B04}));
    EXPECT_EQ((**table)[1].version, 1);

    EXPECT_EQ(device.find_feature<FeatureSet>()->feature_index(), 1);
    EXPECT_EQ(device.find_feature<DeviceInformation>()->feature_index(), 2);
    EXPECT_EQ(device.find_feature<AdjustableDpi>()->feature_index(), 3);
    // Entries without a handle still use up an index, so 0x1B04, seventh in the table, keeps index
    // 7.
    EXPECT_EQ(device.find_feature<ReprogControls5>()->feature_index(), 7);
    EXPECT_EQ(device.find_feature<ReprogControls5>()->device_index(), 0x01);
    EXPECT_FALSE(device.find_feature<Backlight2>()) << "Backlight2 needs version 3";
    EXPECT_EQ(device.feature_by_type<Root>()->feature_index(), 0);
}

TEST_F(DeviceTest, MinimumVersionsGateHandles) {
    struct Case {
        std::uint8_t version;
        bool backlight;
        bool hosts;
    };
    // Version 2 separates the two limits: HostsInfo is registered from 2 on, Backlight2 from 3 on.
    for (const Case c : {Case{2, false, true}, Case{3, true, true}, Case{1, false, false}}) {
        add(FakeHidpp20Device::with_features(
            0x01, {{0x1982, 0, c.version, {}}, {0x1815, 0, c.version, {}}}));
        // A new Device each round keeps handles of an earlier version from leaking into the next
        // check.
        Device device = open_ok(0x01);
        ASSERT_TRUE(run_sync(enumerate_features(device)));
        EXPECT_EQ(device.find_feature<Backlight2>() != nullptr, c.backlight) << +c.version;
        EXPECT_EQ(device.find_feature<HostsInfo>() != nullptr, c.hosts) << +c.version;
    }
}

// A short reply has room for the id and the flags but not for the version, so the scripted 5 is
// lost and 0 is reported. AdjustableDpi accepts version 0, while HostsInfo needs 2 and stays
// unregistered.
TEST_F(DeviceTest, ShortFeatureIdRepliesGiveVersionZero) {
    auto d = FakeHidpp20Device::with_features(0x01, {{0x2201, 0, 5, {}}, {0x1815, 0, 5, {}}});
    d.short_feature_ids = true;
    add(d);
    Device device = open_ok(0x01);
    const auto table = run_sync(enumerate_features(device));
    ASSERT_TRUE(table && table->has_value());
    EXPECT_EQ((**table)[1].version, 0);
    EXPECT_TRUE(device.find_feature<AdjustableDpi>());
    EXPECT_FALSE(device.find_feature<HostsInfo>());
}

TEST_F(DeviceTest, TablesWithoutFeatureSetOrFeatures) {
    FakeHidpp20Device bare;
    bare.index = 0x01;
    add(bare);
    Device device = open_ok(0x01);
    const auto none = run_sync(enumerate_features(device));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << "no FeatureSet: no table at all";
    EXPECT_FALSE(device.find_feature<FeatureSet>());

    auto empty = FakeHidpp20Device::with_features(0x02, {{0x2201, 0, 0, {}}});
    // FeatureSet exists here but reports no entries, so the result is an empty table rather than
    // no table.
    empty.reported_count = 0;
    add(empty);
    Device second = open_ok(0x02);
    const auto zero = run_sync(enumerate_features(second));
    ASSERT_TRUE(zero && zero->has_value());
    EXPECT_TRUE((*zero)->empty());
    EXPECT_FALSE(second.find_feature<AdjustableDpi>());
}

TEST_F(DeviceTest, OwnSlotAndRepeatedIds) {
    FakeHidpp20Device d;
    d.index = 0x01;
    // Filling the list by hand instead of using with_features lets FeatureSet sit at 2 rather than
    // 1.
    d.features = {
        {0x2201, 0, 0, {}},  // 1
        {0x0001, 0, 0, {}},  // 2: FeatureSet, its own slot
        {0x0000, 0, 0, {}},  // 3: Root listed again
        {0x2201, 0, 0, {}},  // 4: the same feature again: the later handle wins
    };
    add(d);
    Device device = open_ok(0x01);
    const auto table = run_sync(enumerate_features(device));
    ASSERT_TRUE(table && table->has_value());
    // Repeated ids stay in the table as separate entries; just the handles are limited to one per
    // type.
    EXPECT_EQ((*table)->size(), 4u);
    EXPECT_EQ(device.find_feature<FeatureSet>()->feature_index(), 2);
    // The Root entry listed in slot 3 must not displace the handle at index 0 that opening
    // created.
    EXPECT_EQ(device.feature_by_type<Root>()->feature_index(), 0);
    EXPECT_EQ(device.find_feature<AdjustableDpi>()->feature_index(), 4);
}

TEST_F(DeviceTest, EnumerationErrorKeepsHandlesSoFar) {
    auto d = FakeHidpp20Device::with_features(0x01, {{0x2201, 0, 0, {}}});
    d.reported_count = 3;  // slot 3 does not exist: getFeatureID answers InvalidArgument
    add(d);
    Device device = open_ok(0x01);
    const auto table = run_sync(enumerate_features(device));
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), Hidpp20Error::feature(Hidpp20ErrorCode::InvalidArgument));
    // Slots 1 and 2 were read before slot 3 failed. Handles are registered during the walk, so
    // this one survives although no table is returned.
    EXPECT_TRUE(device.find_feature<AdjustableDpi>());
}

TEST_F(DeviceTest, FullTableOf255Ends) {
    // With FeatureSet in front this makes 255 entries, the most a one-byte count can report. A
    // one-byte slot counter tested with <= would wrap from 255 to 0 and loop forever.
    std::vector<FakeFeature> many(254, FakeFeature{0x1E00, 0, 0, {}});
    add(FakeHidpp20Device::with_features(0x01, std::move(many)));
    Device device = open_ok(0x01);
    const auto table = run_sync(enumerate_features(device));
    ASSERT_TRUE(table && table->has_value());
    EXPECT_EQ((*table)->size(), 255u);
}

TEST_F(DeviceTest, EnumerationTraces) {
    add(FakeHidpp20Device::with_features(0x01, {{0x2201, 0, 3, {}}}));
    Device device = open_ok(0x01);
    // The sink is created after the open, so it captures the enumeration's records and not those
    // of the ping.
    velmora::log::CaptureSink sink("hidpp::device=trace");
    ASSERT_TRUE(run_sync(enumerate_features(device)));
    const auto start = sink.find("enumerating feature table", "hidpp::device");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].get("index"), "1");
    // The count includes FeatureSet itself, so 0x2201 is the second record, at slot 2.
    EXPECT_EQ(start[0].get("count"), "2");
    const auto features = sink.find("feature", "hidpp::device");
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[1].get("slot"), "2");
    EXPECT_EQ(features[1].get("id"), "0x2201");
    EXPECT_EQ(features[1].get("version"), "3");
}

TEST_F(DeviceTest, RegisterFeatureReplacesHandleOfSameType) {
    add(FakeHidpp20Device::with_features(0x01, {}));
    Device device = open_ok(0x01);
    const auto first = device.register_feature<AdjustableDpi>(4);
    const auto second = device.register_feature<AdjustableDpi>(6);
    // The two handles are compared by pointer, which shows that the later registration is the one
    // kept.
    EXPECT_EQ(device.find_feature<AdjustableDpi>(), second);
    EXPECT_EQ(first->feature_index(), 4);  // the caller's copy stays valid
}

TEST_F(DeviceTest, MissingHandleIsFatal) {
    // The channel has a reader thread. The threadsafe style runs the test binary anew for the
    // child process instead of continuing from a fork in a threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    add(FakeHidpp20Device::with_features(0x01, {}));
    const Device device = open_ok(0x01);
    // find_feature returns null for a missing handle, but feature_by_type treats it as a
    // programming error and ends the process.
    EXPECT_DEATH((void)device.feature_by_type<AdjustableDpi>(), "not registered");
}

// The debug text names the variant, and PingFailures compares against it; the display text is a
// sentence for people.
TEST(DeviceErrorText, Forms) {
    EXPECT_EQ(DeviceError(ChannelError::timeout()).debug(), "Channel(Timeout)");
    EXPECT_EQ(DeviceError(ChannelError::timeout()).display(),
              "the HID++ channel returned an error");
    EXPECT_EQ(DeviceError::device_not_found().debug(), "DeviceNotFound");
    EXPECT_EQ(DeviceError::unsupported_protocol_version().debug(), "UnsupportedProtocolVersion");
}

}  // namespace
}  // namespace hidpp
