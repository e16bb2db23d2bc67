/*
 * Checks how the wheel mode is read, changed and verified on a simulated mouse, by comparing the
 * result, the log and the exact requests sent. A change reads the current mode, writes only if it
 * differs from the wanted one, and reads it again to confirm; a check for inversion support comes
 * first when asked for. The expected request lists therefore also show at which step a failure
 * ends the sequence.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/hires_wheel.hpp"

namespace velmora::hid {
namespace {

using namespace testing;
using hidpp::Hidpp20ErrorCode;
using R = WheelResolution;

constexpr const char* kTarget = "velmora_hid::hires_wheel";
// The bytes are report id 10, device index ff, feature index 02, then the function in the high
// digit with the software id masked as x, and three parameter bytes. Function 0 asks for the
// capability, 1 reads the mode and 2 writes it.
constexpr const char* kCapability = "10ff020x000000";
constexpr const char* kRead = "10ff021x000000";

// HiResWheel at feature index 2.
json mouse(json wheel) {
    // Index 0 belongs to the root feature, so the listed ones count from 1 and the second gets 2.
    // Putting another feature ahead of the wheel would shift it and break the expected hex
    // strings.
    return json::array({direct_interface(
        "mouse", "M", "0xc08b", json::array({feature("0x0001", 2), feature("0x2121", 1, wheel)}))});
}

struct WheelWorld : World {
    using World::World;
    // The HiResWheel requests, as hex with the software id as 'x'.
    std::vector<std::string> wheel_requests() {
        std::vector<std::string> out;
        for (auto& r : requests("mouse"))
            if (r.substr(4, 2) == "02") out.push_back(r);
        return out;
    }
    json wheel_state() {
        return world.device_state(sim::Target::by_key("mouse"), 0xFF)->at("features").at(1);
    }
};

// An empty optional leaves that setting as the device has it: inverted alone, on a wheel at high
// resolution, ends as high and inverted. With check_invert the capability is requested before the
// mode.
struct Wanted {
    std::optional<R> resolution;
    std::optional<bool> inverted;
    bool check_invert = false;
};

asio::awaitable<std::expected<ScrollWheelMode, HidError>> apply(WheelWorld& w, Wanted wanted) {
    // open() drives contexts of its own to completion while this coroutine is already running. The
    // world is taken by reference and must outlive the run.
    auto channel = w.open("mouse").channel;
    co_return co_await apply_wheel_mode(channel, 0xFF, wanted.resolution, wanted.inverted,
                                        wanted.check_invert);
}

TEST(ApplyWheelMode, WritesNativeModeAndVerifies) {
    log::CaptureSink capture("debug");
    struct Case {
        const char* name;
        json device;
        Wanted wanted;
        // The first parameter of the write holds the whole mode: 02 is high resolution and 04
        // inversion, so both give 06. A diverted wheel at high resolution is also written as 02,
        // since the target always goes back to native.
        std::vector<std::string> requests;
        ScrollWheelMode after;
    } cases[] = {
        {"high resolution",
         {{"resolution", "low"}, {"inverted", false}, {"target", "native"}},
         {R::High, std::nullopt, false},
         {kRead, "10ff022x020000", kRead},
         {R::High, false, WheelTarget::Native}},
        {"diverted wheel back to native",
         {{"resolution", "high"}, {"inverted", false}, {"target", "diverted"}},
         {R::High, std::nullopt, false},
         {kRead, "10ff022x020000", kRead},
         {R::High, false, WheelTarget::Native}},
        {"inversion keeps the resolution",
         {{"resolution", "high"}, {"inverted", false}, {"has_invert", true}},
         {std::nullopt, true, true},
         {kCapability, kRead, "10ff022x060000", kRead},
         {R::High, true, WheelTarget::Native}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One sink serves all cases, so without clearing it the count of one entry would fail from
        // the second case on.
        capture.clear();
        WheelWorld w(mouse(c.device));
        auto mode = run(apply(w, c.wanted));
        ASSERT_TRUE(mode) << mode.error().debug();
        EXPECT_EQ(*mode, c.after);
        EXPECT_EQ(w.wheel_requests(), c.requests);
        auto logged = capture.find("native wheel mode written and verified", kTarget);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, log::Level::Debug);
        EXPECT_EQ(logged[0].get("index"), "255");
        EXPECT_EQ(logged[0].get("read_back"), debug_text(c.after));
    }
}

TEST(ApplyWheelMode, SkipsWhenAlreadySet) {
    log::CaptureSink capture("debug");
    WheelWorld w(mouse({{"resolution", "high"}, {"inverted", true}, {"target", "native"}}));
    auto mode = run(apply(w, {R::High, true, true}));
    ASSERT_TRUE(mode) << mode.error().debug();
    EXPECT_EQ(*mode, (ScrollWheelMode{R::High, true, WheelTarget::Native}));
    // Both wanted settings and the native target already hold, so the sequence ends after the
    // first read, with neither a write nor a second read.
    EXPECT_EQ(w.wheel_requests(), (std::vector<std::string>{kCapability, kRead}));
    auto logged = capture.find("native wheel mode already set; skipping", kTarget);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].get("index"), "255");
    EXPECT_EQ(logged[0].get("desired"),
              "ScrollWheelMode { resolution: High, inverted: true, target: Native }");
    EXPECT_TRUE(capture.find("native wheel mode written and verified").empty());
}

TEST(ApplyWheelMode, Failures) {
    using E = HidError;
    // Shared by two cases that differ in their requests: a reply echoing the old mode ends the
    // sequence at the write, while a write that is acknowledged but not kept is noticed only by
    // the second read.
    const auto unconfirmed = E::unsupported_response(HidOperation::WriteWheelMode, 0x2121);
    const json low = {{"resolution", "low"}, {"inverted", false}};
    struct Case {
        const char* name;
        json interfaces;
        Wanted wanted;
        // JSON has no hex numbers, so feature 8481 is 0x2121. The function number matches the high
        // digit in the request: 2 refuses the write, 1 the mode read, 0 the capability read.
        const char* faults;
        HidError error;
        std::vector<std::string> requests;
    } cases[] = {
        {"cannot invert",
         mouse({{"has_invert", false}}),
         {std::nullopt, true, true},
         nullptr,
         E::feature_unsupported(0x2121),
         {kCapability}},
        {"echo of the old mode",
         mouse({{"echo", "old"}}),
         {R::High, std::nullopt, false},
         nullptr,
         unconfirmed,
         {kRead, "10ff022x020000"}},
        {"write not kept",
         mouse({{"ignore_writes", true}}),
         {R::High, std::nullopt, false},
         nullptr,
         unconfirmed,
         {kRead, "10ff022x020000", kRead}},
        {"write refused",
         mouse(low),
         {R::High, std::nullopt, false},
         R"({"errors": [{"feature": 8481, "function": 2, "code": 2}]})",
         E::hidpp_feature(HidOperation::WriteWheelMode, 0x2121, Hidpp20ErrorCode::InvalidArgument),
         {kRead, "10ff022x020000"}},
        {"mode read refused",
         mouse(low),
         {R::High, std::nullopt, false},
         R"({"errors": [{"feature": 8481, "function": 1, "code": 8}]})",
         E::hidpp_feature(HidOperation::ReadWheelMode, 0x2121, Hidpp20ErrorCode::Busy),
         {kRead}},
        {"capability read refused",
         mouse(low),
         {std::nullopt, true, true},
         R"({"errors": [{"feature": 8481, "function": 0, "code": 8}]})",
         E::hidpp_feature(HidOperation::ReadWheelMode, 0x2121, Hidpp20ErrorCode::Busy),
         {kCapability}},
        {"no HiResWheel",
         json::array({direct_interface("mouse", "M", "0xc08b", json::array({feature("0x0001")}))}),
         {R::High, std::nullopt, false},
         nullptr,
         E::feature_unsupported(0x2121),
         {}},
        {"no answer to the open",
         mouse(low),
         {R::High, std::nullopt, false},
         R"({"silent": true})",
         E::device_unreachable(0xFF),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WheelWorld w(c.interfaces);
        auto channel = w.open("mouse").channel;
        // Set only after the channel is open, which is why apply() is not used here: the faults
        // have to hit the requests of apply_wheel_mode() and not the opening of the interface.
        if (c.faults) w.set_faults("mouse", 0xFF, c.faults);
        auto mode = run(apply_wheel_mode(channel, 0xFF, c.wanted.resolution, c.wanted.inverted,
                                         c.wanted.check_invert));
        ASSERT_FALSE(mode);
        EXPECT_EQ(mode.error(), c.error) << mode.error().debug();
        EXPECT_EQ(w.wheel_requests(), c.requests);
    }
}

TEST(ReadWheelMode, DecodesTheModeByte) {
    WheelWorld w(mouse({{"resolution", "high"}, {"inverted", true}, {"target", "diverted"}}));
    auto device = run(open_device(w.open("mouse").channel, 0xFF));
    ASSERT_TRUE(device);
    auto wheel = run(resolve_hires_wheel_feature(*device));
    ASSERT_TRUE(wheel) << wheel.error().debug();
    auto mode = run(read_wheel_mode(**wheel));
    ASSERT_TRUE(mode);
    // All three fields differ from low, not inverted and native, so a flag lost in decoding would
    // show. Reading reports a diverted target as it is, whereas applying a mode would reset it.
    EXPECT_EQ(*mode, (ScrollWheelMode{R::High, true, WheelTarget::Diverted}));
    EXPECT_EQ(debug_text(*mode),
              "ScrollWheelMode { resolution: High, inverted: true, target: Diverted }");
}

}  // namespace
}  // namespace velmora::hid
