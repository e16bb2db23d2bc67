/*
 * Checks which HID nodes enumeration keeps, which report kinds an opened channel gets, and how
 * failures surface at each layer. Tests of enumeration and opening run against a simulated World,
 * while those of HidTransport replace the reader with a script of results and need no world. Where
 * an open has to fail, the node is obtained through a successful enumeration, so the error can
 * only come from open_channel().
 */
#include "velmora/hid/transport.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "async_util.hpp"
#include "hidpp/registers.hpp"
#include "test_support.hpp"
#include "velmora/base/log.hpp"

namespace velmora::hid {
namespace {

using namespace testing;

// Has neither a device nor a receiver part, since enumeration gets by with the ids and the usage.
// The key doubles as the name, so the surviving names tell which rows passed.
json plain(std::string key, const char* vid, const char* page, const char* usage) {
    return {{"key", key},         {"name", key},   {"vendor_id", vid}, {"product_id", "0xc548"},
            {"usage_page", page}, {"usage", usage}};
}

TEST(EnumerateCandidates, KeepsHidppCollectionsOfTheMakerInOrder) {
    testing::World w(json::array({
        plain("vendor-page", "0x046d", "0xff00", "0x0002"),
        plain("not-hidpp-usage", "0x046d", "0xff00", "0x0001"),
        plain("other-vendor", "0x1234", "0xff00", "0x0002"),
        plain("bt-0602", "0x046d", "0xff43", "0x0602"),
        plain("ble-0202", "0x046d", "0xff43", "0x0202"),
        plain("bt-other", "0x046d", "0xff43", "0x0203"),
    }));
    log::CaptureSink capture("debug");
    auto nodes = run(enumerate_candidates(w.access));
    ASSERT_TRUE(nodes);
    std::vector<std::string> names;
    for (const auto& n : *nodes) names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{"vendor-page", "bt-0602", "ble-0202"}));

    auto logged = capture.find("logitech HID node", "velmora_hid::transport");
    ASSERT_EQ(logged.size(), 5u);  // every maker interface, none of the other vendor
    EXPECT_EQ(logged[1].get("name"), "not-hidpp-usage");
    EXPECT_EQ(logged[1].get("matched"), "false");
    EXPECT_EQ(logged[1].get("pid"), "c548");
    EXPECT_EQ(logged[1].get("usage_page"), "0xff00");
    EXPECT_EQ(logged[1].get("usage_id"), "0x0001");
    // Log entries count the maker's interfaces only. With other-vendor left out, index 3 is
    // ble-0202 and index 4 is bt-other, which has an accepted page but a usage that does not
    // match.
    EXPECT_EQ(logged[3].get("matched"), "true");
}

TEST(EnumerateCandidates, EnumerationFailureIsATransportError) {
    testing::World w(json::array());
    w.access.fail_enumeration = true;
    auto nodes = run(enumerate_candidates(w.access));
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error().display(), "HID transport error");
    EXPECT_EQ(nodes.error().causes(), std::vector<std::string>{"enumeration failed"});
}

TEST(OpenChannel, ReportKindsFollowTheCollection) {
    struct Case {
        const char* page;
        const char* usage;
        bool short_reports;
    } cases[] = {
        {"0xff00", "0x0002", true}, {"0xff43", "0x0602", true}, {"0xff43", "0x0202", false}};
    for (const auto& c : cases) {
        testing::World w(json::array(
            {direct_interface("dev", "Mouse", "0xb034", full_mouse_features(), c.page, c.usage)}));
        auto open = w.open("dev");
        ASSERT_TRUE(open.channel);
        EXPECT_EQ(open.channel->short_reports_allowed(), c.short_reports) << c.usage;
        EXPECT_TRUE(open.channel->long_reports_allowed());
        EXPECT_EQ(open.description.usage_id, w.node("dev").usage_id);

        // A short register read goes out long on the BLE collection.
        run(hidpp::get_register(*open.channel, 0xFF, 0x02, {0, 0, 0}));
        auto writes = w.writes("dev");
        ASSERT_FALSE(writes.empty());
        // A short message is 7 bytes, or 14 hex digits. The long form changes the report id from
        // 10 to 11 and adds 13 zero bytes, or 26 digits, for 20 bytes in all. Only the last write
        // is compared, so earlier traffic does not matter.
        EXPECT_EQ(writes.back(),
                  c.short_reports ? "10ff8102000000" : "11ff8102000000" + std::string(26, '0'));
    }
}

TEST(OpenChannel, OpenFailureIsATransportErrorWithTheLayersText) {
    testing::World w(
        json::array({direct_interface("dev", "Mouse", "0xb034", full_mouse_features())}));
    w.set_faults("dev", std::nullopt, R"({"open_failures":1,"open_error":"device busy"})");
    // The fault covers one opening and leaves enumeration alone, so the node is found, and the
    // same node opens on the second attempt.
    auto node = w.node("dev");
    auto first = run(open_channel(node, fast_options().channel));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().hid_error(), platform::HidError::message("device busy"));
    auto second = run(open_channel(node, fast_options().channel));
    ASSERT_TRUE(second && *second);
}

TEST(OpenChannel, VanishedNodeIsNotConnected) {
    testing::World w(
        json::array({direct_interface("dev", "Mouse", "0xb034", full_mouse_features())}));
    // Taken before the unplugging: the stale node has to reach open_channel(), and a lookup
    // afterwards would find no candidate.
    auto node = w.node("dev");
    ASSERT_TRUE(w.world.unplug(sim::Target::by_key("dev")));
    auto opened = run(open_channel(node, fast_options().channel));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().causes(), std::vector<std::string>{"The device is not connected"});
}

// A reader that hands out scripted results.
struct ScriptedReader final : platform::HidReader {
    std::deque<std::expected<platform::HidReport, platform::HidError>> script;
    asio::awaitable<std::expected<platform::HidReport, platform::HidError>> read() override {
        // Each read uses up one entry, so the script must hold at least as many results as the
        // test reads; front() on an empty deque is undefined.
        auto next = std::move(script.front());
        script.pop_front();
        co_return next;
    }
};
struct NullWriter final : platform::HidWriter {
    void begin_write(platform::HidReport, Done done) override { done({}); }
};

HidTransport scripted(std::vector<std::expected<platform::HidReport, platform::HidError>> results) {
    auto reader = std::make_unique<ScriptedReader>();
    for (auto& r : results) reader->script.push_back(std::move(r));
    return HidTransport({}, std::move(reader), std::make_unique<NullWriter>(), false);
}

TEST(HidTransport, ReadCopiesAtMostTheBuffer) {
    platform::HidReport seven(7, 0x10), long32(32);
    // Each byte holds its own index, so buffer[19] being 19 shows that the first 20 bytes landed
    // in place. The other 12 are dropped, not kept for later: the read after this one already
    // returns the scripted error.
    for (std::size_t i = 0; i < long32.size(); ++i) long32[i] = static_cast<std::uint8_t>(i);
    auto transport =
        scripted({seven, long32, std::unexpected(platform::HidError::message("glitch"))});
    std::array<std::uint8_t, 20> buffer{};
    EXPECT_EQ(run(transport.read_report(buffer)), 7u);
    EXPECT_EQ(run(transport.read_report(buffer)), 20u);
    EXPECT_EQ(buffer[19], 19);
    auto failed = run(transport.read_report(buffer));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error()->display(), "glitch");
}

// The channel above stops reading on this error: a gone device is known to be gone at once.
TEST(HidTransport, ReadOfAGoneDeviceFailsAsDisconnected) {
    // Two different errors in a row show that the disconnected flag follows the kind of error; an
    // ordinary failure, even as the first of several, does not set it.
    auto transport = scripted({std::unexpected(platform::HidError::message("glitch")),
                               std::unexpected(platform::HidError::disconnected())});
    std::array<std::uint8_t, 20> buffer{};
    auto glitch = run(transport.read_report(buffer));
    ASSERT_FALSE(glitch);
    EXPECT_FALSE(glitch.error()->disconnected());
    auto gone = run(transport.read_report(buffer));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error()->disconnected());
    EXPECT_EQ(gone.error()->display(), "The device was disconnected");
}

TEST(OpenChannel, AChannelWhoseInterfaceIsUnpluggedEndsAsGone) {
    // The second interface is the control: unplugging the first must leave its channel open.
    testing::World w(
        json::array({direct_interface("dev", "Mouse", "0xb034", full_mouse_features()),
                     direct_interface("other", "Other", "0xb035", full_mouse_features())}));
    auto dev = w.open("dev");
    auto other = w.open("other");
    ASSERT_TRUE(dev.channel && other.channel);
    EXPECT_FALSE(interface_gone(*dev.channel));
    ASSERT_TRUE(w.world.unplug(sim::Target::by_key("dev")));
    // The channel is passed by value so that the coroutine frame keeps it alive while waiting, as
    // wait_closed() demands of its caller. The bool exists only because run() needs a value to
    // return.
    auto closed = [](std::shared_ptr<hidpp::HidppChannel> c) -> asio::awaitable<bool> {
        co_await c->wait_closed();
        co_return true;
    };
    // Blocks until the reader has ended, so the checks that follow do not race with the
    // unplugging.
    EXPECT_TRUE(run(closed(dev.channel)));
    EXPECT_TRUE(interface_gone(*dev.channel));
    EXPECT_FALSE(other.channel->closed());
    // A request fails at once with the access layer's error.
    auto ping = run(hidpp::get_register(*dev.channel, 0xFF, 0x02, {0, 0, 0}));
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().debug(), "Channel(Implementation(Disconnected))");
}

TEST(HidTransport, ReportDescriptorIsNeverRead) {
    // The script is empty because a descriptor request must fail without touching the reader. The
    // second round shows that the answer does not change with repetition.
    auto transport = scripted({});
    std::array<std::uint8_t, 64> buffer{};
    for (int i = 0; i < 2; ++i) {
        auto r = run(transport.get_report_descriptor(buffer));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error()->display(),
                  "get_report_descriptor is not implemented; pre-filter to HID++ usage pages");
    }
    EXPECT_EQ(transport.report_kinds(), (hidpp::ReportKinds{true, true}));
}

TEST(WatchHotplug, EventsAreNamedByTheirVariant) {
    EXPECT_EQ(hotplug_event_name({platform::HotplugEvent::Connected{}}), "Connected");
    EXPECT_EQ(hotplug_event_name({platform::HotplugEvent::Disconnected{7}}), "Disconnected");
    testing::World w(json::array());
    auto stream = run(watch_hotplug(w.access));
    ASSERT_TRUE(stream);
    // Empty means that the stream is open with nothing queued; a new subscription to a world
    // without interfaces starts with no event.
    EXPECT_EQ(stream->try_receive().error(), base::RecvError::Empty);
}

}  // namespace
}  // namespace velmora::hid
