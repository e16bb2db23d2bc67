/*
 * Drives the DPI write and read functions against a simulated mouse and checks three things: the
 * returned result, the HID++ reports sent, and the log lines emitted. Each test builds a world
 * from a JSON device description, and some inject faults before or during a call, so one operation
 * can be cut off at a chosen step. The write tests use either an already opened channel or a route
 * that has to be resolved first; the state and current-value reads go through a route. The last
 * two tests cover the plain list helpers, with no device involved.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/write/dpi.hpp"

namespace velmora::hid {
namespace {

using namespace testing;
using hidpp::Hidpp20ErrorCode;

// Log target passed to the capture lookups, so a message with the same text under another target
// does not satisfy them.
constexpr const char* kTarget = "velmora_hid::write::dpi";
// The product id has to match the "0xc08b" given to the simulated mouse, or route resolution ends
// in device_not_found.
const DeviceRoute kRoute = DeviceRoute::direct(0x046D, 0xC08B);

// AdjustableDpi at feature index 2.
json mouse(json dpi = json::object()) {
    // The order of the features matters. AdjustableDpi (0x2201) is the second entry, which dpi()
    // reads back as features.at(1), and the expected reports carry its index as 02.
    return json::array({direct_interface(
        "mouse", "M", "0xc08b", json::array({feature("0x0001", 2), feature("0x2201", 1, dpi)}))});
}

// The current value need not be in the list; nothing is checked here.
json listed(std::vector<unsigned> values, unsigned current) {
    return {{"dpi", current}, {"dpi_list", values}};
}

struct DpiWorld : World {
    using World::World;
    // The reports after the device open and the feature lookup, software ids as 'x'.
    std::vector<std::string> feature_writes() {
        std::vector<std::string> out;
        // Reports are hex text, so characters 4 and 5 are the third byte, the feature index. In
        // "10ff023x000640" that is 02, while feature lookups go to the root at 00 and are filtered
        // out.
        for (auto& r : requests("mouse"))
            if (r.substr(4, 2) == "02") out.push_back(r);
        return out;
    }
    // Reads the simulator's own state instead of sending a request, so it works on a silenced
    // device and adds nothing to feature_writes().
    unsigned dpi() {
        auto state = world.device_state(sim::Target::by_key("mouse"), 0xFF);
        return state->at("features").at(1).at("dpi").get<unsigned>();
    }
};

TEST(ApplyDpi, WritesSensorZeroAndVerifies) {
    // The success message is logged at debug level, so the sink has to capture from that level
    // down.
    log::CaptureSink capture("debug");
    DpiWorld w(mouse(listed({400, 800, 1600}, 800)));
    auto node = w.open("mouse");

    auto result = run(apply_dpi(node.channel, 0xFF, 1600));
    ASSERT_TRUE(result) << result.error().debug();
    // Function 3 writes sensor 00 with 0x0640, which is 1600, most significant byte first.
    // Function 2 then reads the same sensor back, and the order of the two is part of the check.
    EXPECT_EQ(w.feature_writes(), (std::vector<std::string>{"10ff023x000640", "10ff022x000000"}));
    auto verified = capture.find("wrote DPI (verified)", kTarget);
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0].level, log::Level::Debug);
    EXPECT_EQ(verified[0].get("index"), "255");
    EXPECT_EQ(verified[0].get("dpi"), "1600");
}

TEST(ApplyDpi, DifferentReadBackIsOnlyWarned) {
    log::CaptureSink capture("debug");
    // The device snaps 1650 to its nearest step.
    DpiWorld w(mouse(listed({400, 800, 1600, 3200}, 800)));
    auto node = w.open("mouse");
    // 1650 is 50 away from 1600 and 1550 away from 3200, so the device settles on 1600. The call
    // still succeeds, and the mismatch shows only in the log.
    auto result = run(apply_dpi(node.channel, 0xFF, 1650));
    ASSERT_TRUE(result) << result.error().debug();
    auto warned = capture.find(
        "DPI write accepted but device reports a different value — likely out of the device's "
        "supported range",
        kTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].get("index"), "255");
    EXPECT_EQ(warned[0].get("requested"), "1650");
    EXPECT_EQ(warned[0].get("actual"), "1600");
    EXPECT_TRUE(capture.find("wrote DPI (verified)").empty());
}

TEST(ApplyDpi, FailedReadBackIsSkipped) {
    log::CaptureSink capture("debug");
    DpiWorld w(mouse(listed({400, 800, 1600}, 800)));
    auto node = w.open("mouse");
    // Once the write is out, the device stops answering: the read-back times out.
    w.access.on_write = [&](std::uint64_t, const platform::HidReport& report) {
        // The upper half of the fourth byte is the function number and the lower half the software
        // id, hence the shift. Waiting for function 3 on feature index 2 lets the lookup and the
        // write through before the device goes silent.
        if (report.size() > 3 && report[2] == 0x02 && (report[3] >> 4) == 3)
            w.set_faults("mouse", 0xFF, R"({"silent": true})");
    };
    auto result = run(apply_dpi(node.channel, 0xFF, 400));
    w.access.on_write = nullptr;
    ASSERT_TRUE(result) << result.error().debug();
    // Shows that the write took effect even though it could not be confirmed, which is why the
    // result counts as a success.
    EXPECT_EQ(w.dpi(), 400u);
    auto skipped = capture.find("wrote DPI (read-back skipped)", kTarget);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].get("dpi"), "400");
    EXPECT_EQ(skipped[0].get("index"), "255");
}

TEST(ApplyDpi, Failures) {
    struct Case {
        const char* name;
        json interfaces;
        const char* faults;  // on the device
        HidError error;
        // Tells a failure at the write (1) from one before it (0), where the feature lookup
        // already failed.
        std::size_t feature_writes;
    } cases[] = {
        {"refused value", mouse(listed({400, 800, 1600}, 800)), nullptr,
         HidError::hidpp_feature(HidOperation::WriteDpi, 0x2201, Hidpp20ErrorCode::OutOfRange), 1},
        {"device busy", mouse(), R"({"errors": [{"feature": 8705, "function": 3, "code": 8}]})",
         HidError::hidpp_feature(HidOperation::WriteDpi, 0x2201, Hidpp20ErrorCode::Busy), 1},
        {"no AdjustableDpi",
         json::array({direct_interface("mouse", "M", "0xc08b", json::array({feature("0x0001")}))}),
         nullptr, HidError::feature_unsupported(0x2201), 0},
        {"silent device", mouse(), R"({"silent": true})", HidError::device_unreachable(0xFF), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DpiWorld w(c.interfaces);
        auto node = w.open("mouse");
        // Set after the open, so the fault first meets the requests made by apply_dpi. Fault
        // descriptions give the feature in decimal: 8705 is 0x2201.
        if (c.faults) w.set_faults("mouse", 0xFF, c.faults);
        // 5000 lies far above the listed maximum of 1600 and is refused with OutOfRange, unlike
        // 1650 in the earlier test, which is snapped.
        auto result = run(apply_dpi(node.channel, 0xFF, 5000));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error) << result.error().debug();
        EXPECT_EQ(w.feature_writes().size(), c.feature_writes);  // no read-back after a failure
    }
}

TEST(ApplyDpi, WriteTimeoutIsAProtocolError) {
    DpiWorld w(mouse());
    auto node = w.open("mouse");
    // Root getFeature is answered before the fault is set; the write after it is not.
    w.access.on_write = [&](std::uint64_t, const platform::HidReport& report) {
        if (report.size() > 3 && report[2] == 0x00 && (report[3] >> 4) == 0)
            w.set_faults("mouse", 0xFF, R"({"silent": true})");
    };
    auto result = run(apply_dpi(node.channel, 0xFF, 800));
    w.access.on_write = nullptr;
    ASSERT_FALSE(result);
    // Silence at the write gives a protocol timeout, whereas a device silent from the lookup
    // onwards is reported as device_unreachable.
    EXPECT_EQ(result.error(), HidError::hidpp("Timeout"));
    EXPECT_EQ(result.error().display(), "HID++ protocol error: Timeout");
}

TEST(ApplyDpiRoute, ResolvesTheRoute) {
    DpiWorld w(mouse(listed({400, 800, 1600}, 800)));
    const auto options = fast_options().channel;
    EXPECT_TRUE(run(apply_dpi_route(kRoute, 1600, w.access, options)));
    EXPECT_EQ(w.dpi(), 1600u);
    EXPECT_EQ(
        run(apply_dpi_route(DeviceRoute::direct(0x046D, 0x1234), 800, w.access, options)).error(),
        HidError::device_not_found());
    // The route is the one that just worked, so the error can only come from enumeration, and it
    // stays distinct from device_not_found.
    w.access.fail_enumeration = true;
    EXPECT_EQ(run(apply_dpi_route(kRoute, 800, w.access, options)).error(),
              HidError::hid("enumeration failed"));
}

TEST(ReadDpiState, CurrentAndNormalisedList) {
    // 400, 800, 800, 1600 on the wire.
    DpiWorld w(mouse({{"dpi", 800u}, {"dpi_list_raw", "019003200320064000"}}));
    auto reading = run(read_dpi_state(kRoute, w.access, fast_options().channel));
    ASSERT_TRUE(reading) << reading.error().debug();
    // The repeated 0x0320 (800) on the wire appears once in the reading.
    EXPECT_EQ(*reading, (DpiReading{800, {400, 800, 1600}}));
    // Function 0, then 2, then 1, all for sensor 0.
    EXPECT_EQ(w.feature_writes(),
              (std::vector<std::string>{"10ff020x000000", "10ff022x000000", "10ff021x000000"}));
}

TEST(ReadDpiState, Failures) {
    using E = HidError;
    struct Case {
        const char* name;
        json dpi;
        const char* faults;
        HidError error;
    } cases[] = {
        {"zero sensors", {{"sensors", 0u}}, nullptr, E::feature_unsupported(0x2201)},
        {"list does not decode",
         {{"dpi", 800u}, {"dpi_list_raw", "e064"}},
         nullptr,
         E::feature_unsupported(0x2201)},
        {"empty list",
         {{"dpi", 800u}, {"dpi_list_raw", "00"}},
         nullptr,
         E::feature_unsupported(0x2201)},
        {"current read unsupported", json::object(),
         R"({"errors": [{"feature": 8705, "function": 2, "code": 9}]})",
         E::feature_unsupported(0x2201)},
        {"list read without function", json::object(),
         R"({"errors": [{"feature": 8705, "function": 1, "code": 7}]})",
         E::feature_unsupported(0x2201)},
        {"count read busy", json::object(),
         R"({"errors": [{"feature": 8705, "function": 0, "code": 8}]})",
         E::hidpp_feature(HidOperation::ReadDpiCapabilities, 0x2201, Hidpp20ErrorCode::Busy)},
        {"silent", json::object(), R"({"silent": true})", E::device_unreachable(0xFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DpiWorld w(mouse(c.dpi));
        if (c.faults) w.set_faults("mouse", 0xFF, c.faults);
        auto reading = run(read_dpi_state(kRoute, w.access, fast_options().channel));
        ASSERT_FALSE(reading);
        EXPECT_EQ(reading.error(), c.error) << reading.error().debug();
    }
}

TEST(ReadCurrentDpi, ReadsSensorZero) {
    DpiWorld w(mouse(listed({400, 800, 1600}, 1600)));
    auto current = run(read_current_dpi(kRoute, w.access, fast_options().channel));
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, 1600);
    // The same code 9 that read_dpi_state turns into feature_unsupported is passed through here as
    // an Unsupported error of the ReadDpi operation.
    w.set_faults("mouse", 0xFF, R"({"errors": [{"feature": 8705, "function": 2, "code": 9}]})");
    EXPECT_EQ(
        run(read_current_dpi(kRoute, w.access, fast_options().channel)).error(),
        HidError::hidpp_feature(HidOperation::ReadDpi, 0x2201, Hidpp20ErrorCode::Unsupported));
}

TEST(NormaliseDpiList, SortsAndDropsRepeats) {
    EXPECT_EQ(normalise_dpi_list({1600, 800, 800, 400}).value(),
              (std::vector<std::uint16_t>{400, 800, 1600}));
    // An empty list is an error, not an empty result.
    EXPECT_EQ(normalise_dpi_list({}).error(), HidError::empty_dpi_list());
}

// The choice is the smallest value above the current one, or the largest below it when none is
// higher. From 1000 it goes to 1600, and from 1600 down to 800, not round to 400. A list with
// fewer than two values gives no choice, even when its single value differs from the current one.
TEST(NextSupportedDpi, Choices) {
    const std::vector<std::uint16_t> list{400, 800, 1600};
    struct Case {
        std::vector<std::uint16_t> values;
        std::uint16_t current;
        std::optional<std::uint16_t> next;
    } cases[] = {
        {list, 800, 1600},          {list, 1600, 800},          {list, 1000, 1600},
        {list, 2000, 1600},         {list, 100, 400},           {list, 400, 800},
        {{800}, 800, std::nullopt}, {{800}, 400, std::nullopt}, {{}, 400, std::nullopt},
        {{400, 800}, 800, 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_supported_dpi(c.values, c.current), c.next) << c.current;
}

}  // namespace
}  // namespace velmora::hid
