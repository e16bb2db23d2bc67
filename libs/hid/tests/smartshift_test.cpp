/*
 * Checks how SmartShift settings are read, written and toggled through HID++ features 0x2111
 * (enhanced) and 0x2110 (basic) on a simulated mouse. The device tests build the mouse from a JSON
 * feature list, run a library coroutine to its end, then compare its result and, depending on the
 * test, the hex of the requests, the log fields or the stored device state. Injected faults, odd
 * replies and the write hook bring about the failures.
 */
#include "velmora/hid/write/smartshift.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/base/log.hpp"

namespace velmora::hid {
namespace {

using namespace testing;
using hidpp::Hidpp20ErrorCode;

constexpr const char* kTarget = "velmora_hid::write::smartshift";
const DeviceRoute kRoute = DeviceRoute::direct(0x046D, 0xC08B);

// FeatureSet at index 1, then the given features from index 2 on.
json mouse(json features) {
    json all = json::array({feature("0x0001", 2)});
    for (auto& f : features) all.push_back(f);
    return json::array({direct_interface("mouse", "M", "0xc08b", all)});
}
json basic(json state = json::object()) {
    return feature("0x2110", 0, state);
}
json enhanced(json state = json::object()) {
    return feature("0x2111", 0, state);
}

struct SmartShiftWorld : World {
    using World::World;
    // Every report after the device open (the ping), as hex with the software id as 'x'.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        // Characters 4 to 7 are the feature index and the function with the software id: 001x is
        // function 1 of Root, the ping, while 000x is a getFeature lookup and stays in the list.
        for (auto& r : World::requests("mouse"))
            if (r.substr(4, 4) != "001x") out.push_back(r);
        return out;
    }
    // Counts from 0 through the JSON list, one less than the device's feature index: the first
    // feature under test is index 2 in requests but state(1) here.
    json state(std::size_t at) {
        return world.device_state(sim::Target::by_key("mouse"), 0xFF)->at("features").at(at);
    }
    // The device falls silent once a report that `matches` has been answered.
    void silence_after(std::function<bool(const platform::HidReport&)> matches) {
        // The hook runs once the simulator has taken the write, so the matching request is still
        // answered and the next one is not. It captures this, so it must not be called after the
        // world is gone.
        access.on_write = [this, matches](std::uint64_t, const platform::HidReport& report) {
            if (matches(report)) set_faults("mouse", 0xFF, R"({"silent": true})");
        };
    }
};

// Byte 2 is the feature index and the high half of byte 3 the function; zero in both is Root
// getFeature. A ping has function 1 there and doesn't match.
bool is_get_feature(const platform::HidReport& r) {
    return r[2] == 0x00 && (r[3] >> 4) == 0;
}

// 0x2111 is asked for first and 0x2110 only when it is absent. In 10ff000x211100, 10 is the short
// report id, ff the device index, 00 Root, 0x function 0 with the software id, and 2111 the
// feature looked up.
TEST(ResolveSmartShiftFeature, PrefersEnhanced) {
    struct Case {
        const char* name;
        json features;
        std::vector<std::string> lookups;  // Root getFeature requests
        std::optional<std::uint16_t> found;
    } cases[] = {
        {"both", json::array({basic(), enhanced()}), {"10ff000x211100"}, 0x2111},
        {"basic only", json::array({basic()}), {"10ff000x211100", "10ff000x211000"}, 0x2110},
        {"neither", json::array(), {"10ff000x211100", "10ff000x211000"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmartShiftWorld w(mouse(c.features));
        auto device = run(open_device(w.open("mouse").channel, 0xFF));
        ASSERT_TRUE(device);
        auto feature = run(resolve_smartshift_feature(*device));
        EXPECT_EQ(w.requests(), c.lookups);
        if (c.found) {
            ASSERT_TRUE(feature) << feature.error().debug();
            EXPECT_EQ(feature->feature_id(), *c.found);
        } else {
            EXPECT_EQ(feature.error(), HidError::feature_unsupported(0x2110));
        }
    }
}

// Only a reply that 0x2111 is absent leads on to 0x2110; a timeout is returned as it is.
TEST(ResolveSmartShiftFeature, EnhancedLookupFailureIsFinal) {
    SmartShiftWorld w(mouse(json::array({basic()})));
    auto device = run(open_device(w.open("mouse").channel, 0xFF));
    ASSERT_TRUE(device);
    // Set after the open, so the ping has succeeded and the first lookup is what goes unanswered.
    w.set_faults("mouse", 0xFF, R"({"silent": true})");
    auto feature = run(resolve_smartshift_feature(*device));
    EXPECT_EQ(feature.error(), HidError::hidpp("Timeout"));
    EXPECT_EQ(w.requests(), std::vector<std::string>{"10ff000x211100"});  // 0x2110 not tried
}

// In 10ff022x011032, 02 is the feature index, 2x function 2, 01 Free, 10 the threshold 16 and 32
// the torque 50. The basic form ends in 00 where the torque would be.
TEST(WriteSmartShiftConfig, WireFormPerFeature) {
    log::CaptureSink capture("debug");
    struct Case {
        const char* name;
        json features;
        std::string write;
    } cases[] = {
        // Enhanced at index 2: function 2 with mode, threshold and torque.
        {"enhanced", json::array({enhanced()}), "10ff022x011032"},
        // Basic at index 2: function 1, the torque not sent.
        {"basic", json::array({basic()}), "10ff021x011000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink outlives the cases, and exactly one matching line is expected from each.
        capture.clear();
        SmartShiftWorld w(mouse(c.features));
        auto result = run(
            write_smartshift_config(w.open("mouse").channel, 0xFF, SmartShiftMode::Free, 16, 50));
        ASSERT_TRUE(result) << result.error().debug();
        EXPECT_EQ(w.requests().back(), c.write);
        auto logged = capture.find("wrote SmartShift config", kTarget);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, log::Level::Debug);
        EXPECT_EQ(logged[0].get("index"), "255");
        EXPECT_EQ(logged[0].get("mode"), "Free");
        EXPECT_EQ(logged[0].get("auto_disengage"), "16");
        // Logged as requested on the basic feature too, where it isn't sent.
        EXPECT_EQ(logged[0].get("tunable_torque"), "50");
    }
}

TEST(WriteSmartShiftConfig, Failures) {
    using E = HidError;
    // Matches no report, so the hook never silences the device.
    const auto always = [](const platform::HidReport&) { return false; };
    struct Case {
        const char* name;
        json features;
        // With is_get_feature the lookup of 0x2111 is still answered and the device is silent from
        // then on, so the write itself times out.
        std::function<bool(const platform::HidReport&)> silence_after;
        // JSON has no hex numbers, so 8464 stands for 0x2110; its function 1 is the basic write,
        // refused with code 2, InvalidArgument.
        const char* faults;
        // The error depends on the failing step: silence from the start is device_unreachable,
        // silence after the lookup a Timeout. An echo of zeros is not taken as success, though the
        // device did answer.
        HidError error;
    } cases[] = {
        {"echo of mode 0", json::array({enhanced({{"echo", "000000"}})}), always, nullptr,
         E::unsupported_response(HidOperation::WriteSmartShift, 0x2111)},
        {"write times out", json::array({enhanced()}), is_get_feature, nullptr,
         E::hidpp("Timeout")},
        {"refused on basic", json::array({basic()}), always,
         R"({"errors": [{"feature": 8464, "function": 1, "code": 2}]})",
         E::hidpp_feature(HidOperation::WriteSmartShift, 0x2110,
                          Hidpp20ErrorCode::InvalidArgument)},
        {"no feature", json::array(), always, nullptr, E::feature_unsupported(0x2110)},
        {"no answer to the open", json::array({enhanced()}), always, R"({"silent": true})",
         E::device_unreachable(0xFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmartShiftWorld w(mouse(c.features));
        auto channel = w.open("mouse").channel;
        // The channel is already open here, so a silent device fails at the ping inside
        // write_smartshift_config.
        if (c.faults) w.set_faults("mouse", 0xFF, c.faults);
        w.silence_after(c.silence_after);
        auto result = run(write_smartshift_config(
            channel, 0xFF, SmartShiftSettings{SmartShiftMode::Ratchet, 10, 20}));
        w.access.on_write = nullptr;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error) << result.error().debug();
    }
}

// A toggle reads the settings and writes them back with only the mode changed: ratchet, 0x20, 0x40
// becomes 01 20 40 on 0x2111, and free, 0x0a becomes 02 0a 00 on 0x2110.
TEST(ToggleSmartShift, FlipsModeKeepingSettings) {
    log::CaptureSink capture("debug");
    struct Case {
        const char* name;
        json features;
        std::vector<std::string> requests;  // after the lookups
        SmartShiftMode next;
    } cases[] = {
        // Ratchet with threshold 0x20 and torque 0x40 on 0x2111: read fn 1, write fn 2.
        {"enhanced ratchet",
         json::array({enhanced(
             {{"mode", "ratchet"}, {"auto_disengage", 0x20u}, {"tunable_torque", 0x40u}})}),
         {"10ff021x000000", "10ff022x012040"},
         SmartShiftMode::Free},
        // 0x2110 reads fn 0 and writes fn 1 with a zero third byte.
        {"basic free",
         json::array({basic({{"mode", "free"}, {"auto_disengage", 0x0au}})}),
         {"10ff020x000000", "10ff021x020a00"},
         SmartShiftMode::Ratchet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        SmartShiftWorld w(mouse(c.features));
        auto next = run(toggle_smartshift(w.open("mouse").channel, 0xFF));
        ASSERT_TRUE(next) << next.error().debug();
        EXPECT_EQ(*next, c.next);
        auto requests = w.requests();
        // Stops the test before end() - 2 could step outside the vector.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(requests.end() - 2, requests.end()), c.requests);
        auto logged = capture.find("wrote SmartShift mode", kTarget);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].get("index"), "255");
        EXPECT_EQ(logged[0].get("next"), debug_name(c.next));
    }
}

// Mode 3 is neither free nor ratchet, so there is no opposite to write; the call fails as a bad
// read.
TEST(ToggleSmartShift, UnknownModeStopsBeforeWriting) {
    SmartShiftWorld w(mouse(json::array({enhanced({{"mode", 3u}})})));
    auto next = run(toggle_smartshift(w.open("mouse").channel, 0xFF));
    EXPECT_EQ(next.error(), HidError::unsupported_response(HidOperation::ReadSmartShift, 0x2111));
    EXPECT_EQ(w.requests().back(), "10ff021x000000");  // the read was the last request
}

// The route variants take the access layer and find the device by its ids, rather than using a
// channel that is already open.
TEST(SmartShiftRoute, ReadAndToggle) {
    SmartShiftWorld w(mouse(json::array({basic({{"mode", "ratchet"}, {"auto_disengage", 30u}})})));
    const auto options = fast_options().channel;
    auto settings = run(read_smartshift_state(kRoute, w.access, options));
    ASSERT_TRUE(settings) << settings.error().debug();
    // 0x2110 carries no torque, so it reads as 0.
    EXPECT_EQ(*settings, (SmartShiftSettings{SmartShiftMode::Ratchet, 30, 0}));

    auto next = run(toggle_smartshift_route(kRoute, w.access, options));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, SmartShiftMode::Free);
    // Taken from the simulator's own state, so this shows that the write took effect and the
    // threshold survived it.
    EXPECT_EQ(w.state(1).at("mode"), "free");
    EXPECT_EQ(w.state(1).at("auto_disengage"), 30);

    // No interface in this world has this product id.
    const auto other = DeviceRoute::direct(0x046D, 0xC099);
    EXPECT_EQ(run(read_smartshift_state(other, w.access, options)).error(),
              HidError::device_not_found());
    EXPECT_EQ(run(toggle_smartshift_route(other, w.access, options)).error(),
              HidError::device_not_found());
}

TEST(SmartShiftMode, DebugNames) {
    EXPECT_EQ(debug_name(SmartShiftMode::Free), "Free");
    EXPECT_EQ(debug_name(SmartShiftMode::Ratchet), "Ratchet");
    EXPECT_EQ(debug_name(static_cast<SmartShiftMode>(0)), "Unknown");
}

}  // namespace
}  // namespace velmora::hid
