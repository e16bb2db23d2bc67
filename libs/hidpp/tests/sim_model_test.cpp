// The protocol library against the simulator's byte-level device models: the same devices
// the end-to-end tests use, reached in-process through the fake transport.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "fake_transport.hpp"
#include "hidpp/device.hpp"
#include "hidpp/features.hpp"
#include "hidpp/receiver.hpp"
#include "hidpp/registers.hpp"
#include "velmora/sim/world.hpp"

namespace hidpp {
namespace {

using testing::FakeTransport;
using testing::run_sync;

// A channel whose writes go to one simulated interface and whose input comes from it.
struct SimLink {
    // Members are destroyed in reverse order: the channel reference goes first, then the handle,
    // then the transport. The transport's responder keeps a raw pointer to the handle, so nothing
    // may write through the transport once the handle is gone.
    std::shared_ptr<FakeTransport> transport;
    std::unique_ptr<velmora::sim::Handle> handle;
    std::shared_ptr<HidppChannel> channel;
};

// The key must name an interface of a world that is already loaded. Failures use EXPECT because
// gtest's ASSERT macros need a function returning void.
SimLink open_sim(velmora::sim::World& world, const std::string& key) {
    SimLink link;
    auto iface = world.find_key(key);
    EXPECT_TRUE(iface) << key;
    const auto& info = iface->info();
    // Both values must match. The result only clears the first ReportKinds flag; the second is set
    // either way.
    const bool ble = info.usage_page == 0xFF43 && info.usage == 0x0202;
    link.transport =
        std::make_shared<FakeTransport>(ReportKinds{!ble, true}, info.vendor_id, info.product_id);
    // Held weakly so that the input callback does not prolong the transport's life; a report
    // arriving after its end is dropped.
    std::weak_ptr<FakeTransport> weak = link.transport;
    auto handle = iface->open([weak](velmora::sim::Bytes report) {
        if (auto t = weak.lock()) t->push_input(std::move(report));
    });
    EXPECT_TRUE(handle.has_value());
    link.handle = std::move(*handle);
    // Moving a unique_ptr leaves its pointee in place, so this pointer still holds after the link
    // is returned to the test.
    auto* raw = link.handle.get();
    // The responder only forwards the written bytes. Answers come back through the callback given
    // to open, not through the transport argument here.
    link.transport->set_responder(
        [raw](std::span<const std::uint8_t> report, FakeTransport&) { (void)raw->write(report); });
    ChannelOptions options;
    options.request_timeout = std::chrono::milliseconds(500);
    // Opened last, when both directions are wired, so anything sent while opening already reaches
    // the simulated interface.
    link.channel = testing::open_fake_channel(link.transport, options);
    EXPECT_TRUE(link.channel);
    return link;
}

class SimModels : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body. Each test has its own fixture object,
    // so faults set in one world do not carry over to another test.
    void SetUp() override {
        ASSERT_TRUE(world.load_file(velmora::sim::bundled_fixture("bolt-mouse-keyboard.json")));
    }
    velmora::sim::World world;
};

TEST_F(SimModels, BoltReceiverRegistersAndUid) {
    auto link = open_sim(world, "bolt");
    EXPECT_EQ(receiver_kind(*link.channel), ReceiverKind::Bolt);

    const auto uid = run_sync(bolt_receiver_uid(*link.channel));
    ASSERT_TRUE(uid) << uid.error().debug();
    EXPECT_EQ(*uid, "8C1D4B2A99E04F21");

    // Register 0x02 holds the pairing count in its second byte.
    const auto count = run_sync(get_register(*link.channel, 0xFF, 0x02, {0, 0, 0}));
    ASSERT_TRUE(count) << count.error().debug();
    // The count includes the paired device that is offline: slot 3 in the arrival test below.
    EXPECT_EQ((*count)[1], 3);
}

TEST_F(SimModels, ArrivalTriggerAnnouncesEverySlot) {
    auto link = open_sim(world, "bolt");
    auto events = subscribe_receiver_events(link.channel);
    ASSERT_TRUE(events);
    // Subscribed before the register write, since arrivals announced earlier could be missed.
    auto rx = events->subscribe();

    const auto written = run_sync(set_register(*link.channel, 0xFF, 0x02, {0x02, 0, 0}));
    ASSERT_TRUE(written) << written.error().debug();

    std::vector<std::pair<std::uint8_t, LinkState>> seen;
    for (int i = 0; i < 3; ++i) {
        // The time limit turns a missing arrival into a failure instead of a hang.
        auto n = rx.blocking_receive_for(std::chrono::seconds(2));
        ASSERT_TRUE(n) << "arrival " << i;
        const auto* connection = std::get_if<DeviceConnection>(&*n);
        ASSERT_NE(connection, nullptr);
        seen.emplace_back(connection->slot, connection->link);
    }
    const std::vector<std::pair<std::uint8_t, LinkState>> expected{
        {1, LinkState::Connected}, {2, LinkState::Connected}, {3, LinkState::Disconnected}};
    // Comparing vectors checks the order of the slots as well as their states.
    EXPECT_EQ(seen, expected);
}

TEST_F(SimModels, PairedMouseOpensAndEnumerates) {
    auto link = open_sim(world, "bolt");
    auto device = run_sync(Device::open(link.channel, 1));
    ASSERT_TRUE(device) << device.error().debug();
    EXPECT_EQ(device->protocol_version(), (ProtocolVersion{4, 5}));

    const auto table = run_sync(enumerate_features(*device));
    ASSERT_TRUE(table) << table.error().debug();
    ASSERT_TRUE(table->has_value());
    ASSERT_FALSE((*table)->empty());
    // The table starts with the feature at index 1, so the root feature at index 0 is not listed.
    EXPECT_EQ((*table)->front().id, 0x0001);

    auto info = device->find_feature<DeviceInformation>();
    ASSERT_TRUE(info);
    const auto serial = run_sync(info->get_serial_number());
    ASSERT_TRUE(serial) << serial.error().debug();
    EXPECT_EQ(*serial, std::optional<std::string>("2149LZ0A5T18"));

    auto type = device->find_feature<DeviceTypeAndName>();
    ASSERT_TRUE(type);
    const auto kind = run_sync(type->get_device_type());
    ASSERT_TRUE(kind) << kind.error().debug();
    EXPECT_EQ(*kind, DeviceType::Mouse);
}

TEST_F(SimModels, OfflineSlotDoesNotOpen) {
    auto link = open_sim(world, "bolt");
    // Slot 3 is paired but disconnected, so this covers an unreachable device rather than an empty
    // slot.
    const auto device = run_sync(Device::open(link.channel, 3));
    EXPECT_FALSE(device);
}

// Two channels on one interface, as the inventory's and a write job's are, ask getFeature at
// once. The device answers 30 ms late, so both calls are in flight when the first answer
// reaches both channels: it is the first call's alone.
TEST_F(SimModels, TwoChannelsOnOneInterfaceEachGetTheirOwnAnswer) {
    auto inventory = open_sim(world, "bolt");
    auto writer = open_sim(world, "bolt");
    velmora::sim::Faults late;
    late.delay = std::chrono::milliseconds(30);
    // Set after both links are open, so the delay applies to the lookups and not to the opening.
    // It must stay well below the 500 ms request timeout.
    ASSERT_TRUE(world.set_faults(velmora::sim::Target::by_key("bolt"), std::nullopt, late));

    using Lookup = std::expected<std::optional<FeatureRecord>, Hidpp20Error>;
    const Root inventory_root(inventory.channel, 1, 0);
    const Root writer_root(writer.channel, 1, 0);
    std::optional<Lookup> dpi;
    std::optional<Lookup> feature_set;
    asio::io_context io(1);
    // Nothing runs until io.run(), so both lookups start in the same run. A thrown exception
    // leaves a default Lookup, which holds no record and fails the assertions below.
    asio::co_spawn(io, root_get_feature(inventory_root, 0x2201),
                   [&](std::exception_ptr, Lookup r) { dpi = std::move(r); });
    asio::co_spawn(io, root_get_feature(writer_root, 0x0001),
                   [&](std::exception_ptr, Lookup r) { feature_set = std::move(r); });
    io.run();

    // The three checks are, in order: the coroutine finished, the call returned no error, and the
    // device has the feature.
    ASSERT_TRUE(dpi && *dpi && **dpi);
    EXPECT_EQ((**dpi)->index, 7) << "AdjustableDpi";
    ASSERT_TRUE(feature_set && *feature_set && **feature_set);
    // The two indexes differ so that a mix-up shows: had this channel taken the first answer, it
    // would report 7 instead of 1.
    EXPECT_EQ((**feature_set)->index, 1) << "FeatureSet";
}

}  // namespace
}  // namespace hidpp
