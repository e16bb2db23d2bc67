/*
 * Follows a direct route from enumeration through opening the interface to reaching the device,
 * and then the lookup of typed features on an open device. Each stage is made to fail in turn
 * through the simulated world, and the resulting HidError must tell the stages apart. The cases of
 * a test share one world, so faults set by one case matter to the next.
 */
#include "velmora/hid/route_device.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmora::hid {
namespace {

using namespace testing;
using hidpp::Hidpp20ErrorCode;
using Op = HidOperation;

json plain_mouse() {
    // The table position matters: 0x2201 follows 0x0001 and gets feature index 2, which the
    // feature lookup test relies on.
    return json::array({direct_interface("mouse", "M", "0xc08b",
                                         json::array({feature("0x0001", 2), feature("0x2201")}))});
}

TEST(OpenRouteDevice, RouteFailuresBecomeHidErrors) {
    World w(plain_mouse());
    const auto options = fast_options().channel;

    auto opened = run(open_route_device(DeviceRoute::direct(0x046D, 0xC08B), w.access, options));
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_EQ(opened->device_index(), 0xFF);

    auto missing = run(open_route_device(DeviceRoute::direct(0x046D, 0xC099), w.access, options));
    EXPECT_EQ(missing.error(), HidError::device_not_found());

    w.access.fail_enumeration = true;
    auto failed = run(open_route_device(DeviceRoute::direct(0x046D, 0xC08B), w.access, options));
    EXPECT_EQ(failed.error(), HidError::hid("enumeration failed"));  // the inner text only
    // Enumeration has to work again before the next case can get as far as opening the interface.
    w.access.fail_enumeration = false;

    // The interface is found but refuses one open. That failure is used up by this attempt, so the
    // silent case below does get its channel.
    w.set_faults("mouse", std::nullopt, R"({"open_failures": 1})");
    auto refused = run(open_route_device(DeviceRoute::direct(0x046D, 0xC08B), w.access, options));
    EXPECT_EQ(refused.error(), HidError::hid("open failed"));

    // Opening succeeds here and only the device's answers are missing, so the error names the
    // device index instead of the route.
    w.set_faults("mouse", 0xFF, R"({"silent": true})");
    auto silent = run(open_route_device(DeviceRoute::direct(0x046D, 0xC08B), w.access, options));
    EXPECT_EQ(silent.error(), HidError::device_unreachable(0xFF));
}

TEST(ResolveTypedFeature, PresentAbsentAndFailed) {
    World w(plain_mouse());
    auto node = w.open("mouse");
    auto device = run(open_device(node.channel, 0xFF));
    ASSERT_TRUE(device);

    auto dpi = run(resolve_typed_feature<hidpp::AdjustableDpi>(*device));
    ASSERT_TRUE(dpi) << dpi.error().debug();
    EXPECT_EQ((*dpi)->feature_index(), 2);
    // Both calls yield the same pointer, so resolving a feature stores it in the device for later
    // lookups.
    EXPECT_EQ(device->find_feature<hidpp::AdjustableDpi>(), *dpi);  // kept in the device

    // The device answers that it lacks the feature, which is an unsupported feature and not a
    // failed request.
    auto wheel = run(resolve_typed_feature<hidpp::HiResWheel>(*device));
    EXPECT_EQ(wheel.error(), HidError::feature_unsupported(0x2121));

    // Feature index 0 is the root feature and its function 0 looks up other features, so this
    // fault breaks the lookup itself. A busy device must not be reported as lacking the feature.
    w.set_faults("mouse", 0xFF, R"({"errors": [{"feature": 0, "function": 0, "code": 8}]})");
    auto busy = run(resolve_typed_feature<hidpp::ColorLedEffects>(*device));
    EXPECT_EQ(busy.error(),
              HidError::hidpp_feature(Op::ResolveFeature, 0x8070, Hidpp20ErrorCode::Busy));
}

}  // namespace
}  // namespace velmora::hid
