/*
 * Covers how a route is written and compared, how it is derived from an inventory entry and a
 * slot, and how it is resolved to an open channel. The resolving tests share one list of simulated
 * interfaces, whose order decides which one is opened first. A resolve has three outcomes: a
 * channel, a null channel when nothing matches, and an error when the search itself fails.
 * Receiver uids are compared without regard to ASCII case while resolving, although route equality
 * is exact.
 */
#include "velmora/hid/route.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/base/log.hpp"

namespace velmora::hid {
namespace {

using namespace testing;

TEST(DeviceRoute, DisplayAndDeviceIndex) {
    // Vendor and product ids are padded to four lower-case hex digits, as 0x0A1F shows, while a
    // uid is printed unchanged. A receiver route uses its slot as device index; a direct one uses
    // 0xFF.
    struct Case {
        DeviceRoute route;
        std::string text;
        std::uint8_t index;
    } cases[] = {
        {DeviceRoute::direct(0x046D, 0xC08B), "direct 046d:c08b", 0xFF},
        {DeviceRoute::direct(0x046D, 0x0A1F), "direct 046d:0a1f", 0xFF},
        {DeviceRoute::bolt(2, "8C14AEF9077B5629"), "slot 2 on receiver 8C14AEF9077B5629", 2},
        {DeviceRoute::unifying(1, "1234abcd"), "slot 1 on receiver 1234abcd", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.route.display(), c.text);
        EXPECT_EQ(c.route.device_index(), c.index);
    }
    EXPECT_NE(DeviceRoute::bolt(1, "AB"), DeviceRoute::bolt(1, "ab"));  // exact equality
    EXPECT_NE(DeviceRoute::bolt(1, "AB"), DeviceRoute::unifying(1, "AB"));
    // Fixes the position of the direct alternative in the variant, so reordering the alternatives
    // fails here.
    EXPECT_EQ(DeviceRoute::direct(1, 2).value.index(), 2u);
}

TEST(DeviceRoute, ReceiverUidComparisonFoldsAsciiCaseOnly) {
    // The explicit length 4 keeps the text after the embedded zero, which a plain literal would
    // lose. The bytes after it have to be compared too, and the shorter "AB" must not match.
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {{"1234ABCD", "1234abcd", true},
                 {"1234ABCD", "1234ABC", false},
                 {std::string("AB\0C", 4), std::string("ab\0c", 4), true},
                 {std::string("AB\0C", 4), "AB", false},
                 {"\xC3\x89", "\xC3\xA9", false},  // only A-Z fold
                 {"", "", true}};
    for (const auto& c : cases) EXPECT_EQ(receiver_uid_matches(c.a, c.b), c.equal) << c.a;
}

TEST(RouteForSlot, ByReceiverKind) {
    // The capture has to exist before the first call, since the test checks both the absence and
    // the presence of a log line.
    log::CaptureSink capture("debug");
    auto entry = [](std::uint16_t pid, std::optional<std::string> uid) {
        return InventoryEntry{"x", {0x046D, pid, std::move(uid), {}}};
    };
    EXPECT_EQ(route_for_slot(entry(0xC52B, "AA"), 3), DeviceRoute::unifying(3, "AA"));
    EXPECT_EQ(route_for_slot(entry(0xC532, "AA"), 3), DeviceRoute::unifying(3, "AA"));
    EXPECT_EQ(route_for_slot(entry(0xC548, "AA"), 1), DeviceRoute::bolt(1, "AA"));
    // This must come before the 0xC539 case, which does log the line. The product ids above are
    // known receivers.
    EXPECT_TRUE(capture.find("unknown receiver PID — routing as Bolt").empty());
    EXPECT_EQ(route_for_slot(entry(0xC539, "AA"), 1), DeviceRoute::bolt(1, "AA"));
    auto logged = capture.find("unknown receiver PID — routing as Bolt", "velmora_hid::route");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].get("pid"), "c539");
    // Without a receiver uid, slot 0xFF yields a direct route built from the entry's own ids. Any
    // receiver slot would need the uid, so slot 1 yields no route.
    EXPECT_EQ(route_for_slot(entry(0xC08B, std::nullopt), 0xFF),
              DeviceRoute::direct(0x046D, 0xC08B));
    EXPECT_EQ(route_for_slot(entry(0xC08B, std::nullopt), 1), std::nullopt);
}

json receivers() {
    // The mouse comes first on purpose for the open failure test: a search for a receiver meets it
    // before either receiver. The keyboard comes last, so a direct search has to pass over the
    // others.
    return json::array({
        direct_interface("mouse", "G502", "0xc08b", full_mouse_features()),
        receiver_interface(
            "unifying", "0xc52b", "1234abcd",
            json::array({unifying_slot(1, "0x406a", "mouse", "M", full_mouse_features())})),
        receiver_interface("bolt", "0xc548", "8C14AEF9077B5629", json::array()),
        direct_interface("keyboard", "G512", "0xc342", full_mouse_features()),
    });
}

TEST(ResolveRoute, UnifyingUidMatchesWithoutRegardToCase) {
    testing::World w(receivers());
    auto channel =
        run(resolve_route(DeviceRoute::unifying(1, "1234abcd"), w.access, fast_options().channel));
    // The outer result tells whether the search ran without error, the inner pointer whether it
    // found a match; both are needed before the channel is used.
    ASSERT_TRUE(channel);
    ASSERT_TRUE(*channel);
    EXPECT_EQ((*channel)->product_id(), 0xC52B);
}

TEST(ResolveRoute, KindMustMatchTheVariant) {
    testing::World w(receivers());
    auto bolt = run(
        resolve_route(DeviceRoute::bolt(1, "8c1d4b2a99e04f21"), w.access, fast_options().channel));
    ASSERT_TRUE(bolt && *bolt);
    EXPECT_EQ((*bolt)->product_id(), 0xC548);
    // The first two routes carry a uid that exists, but on a receiver of the other kind; the third
    // uid exists nowhere. All three end in a null channel, not in an error.
    for (const auto& route :
         {DeviceRoute::unifying(1, "8C14AEF9077B5629"), DeviceRoute::bolt(1, "1234ABCD"),
          DeviceRoute::unifying(1, "FFFFFFFF")}) {
        auto none = run(resolve_route(route, w.access, fast_options().channel));
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, nullptr) << route.display();
    }
}

TEST(ResolveRoute, DirectOpensOnlyTheMatchingInterface) {
    testing::World w(receivers());
    auto channel =
        run(resolve_route(DeviceRoute::direct(0x046D, 0xC342), w.access, fast_options().channel));
    ASSERT_TRUE(channel && *channel);
    EXPECT_EQ((*channel)->product_id(), 0xC342);
    // Vendor and product ids are enough to choose a direct interface, so the other three are
    // neither opened nor written to.
    EXPECT_EQ(w.access.opens.load(), 1);
    EXPECT_TRUE(w.writes("mouse").empty());
}

TEST(ResolveRoute, OpenFailureEndsTheSearch) {
    testing::World w(receivers());
    // The mouse is not what the route asks for, but its failed open still ends the search with an
    // error. The open count of 1 shows that the receiver behind it was never tried.
    w.set_faults("mouse", std::nullopt, R"({"open_failures":1,"open_error":"exclusive access"})");
    auto result =
        run(resolve_route(DeviceRoute::unifying(1, "1234ABCD"), w.access, fast_options().channel));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().hid_error().display(), "exclusive access");
    EXPECT_EQ(w.access.opens.load(), 1);
}

TEST(ResolveRoute, UnreadableUidDoesNotMatch) {
    testing::World w(receivers());
    // The uid is read from register 0xb5. When that read fails the receiver counts as no match and
    // the search carries on, in contrast to a failed open.
    w.set_faults("unifying", 0xFF, R"({"errors":[{"register":"0xb5","code":2}]})");
    auto result =
        run(resolve_route(DeviceRoute::unifying(1, "1234ABCD"), w.access, fast_options().channel));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, nullptr);
}

}  // namespace
}  // namespace velmora::hid
