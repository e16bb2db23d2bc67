// The Linux synthetic-input and event-tap services: a tap cannot be made, and posting is a
// DEBUG line that posts nothing.

#include <gtest/gtest.h>

#include "velmora/base/log.hpp"
#include "velmora/platform/event_tap.hpp"
#include "velmora/platform/synthetic_input.hpp"

namespace {

using namespace velmora::platform;

TEST(LinuxInput, NoTapCanBeMadeAndNoSenderIsKnown) {
    auto service = make_linux_event_tap_service();
    // The callback accepts every event, but creation fails before there is a tap that could call
    // it.
    auto tap = service->create_tap(0x0E4000FE, [](std::int32_t, TappedEvent&) { return true; });
    // Stops the test when a tap was made, since the error read next exists only on failure.
    ASSERT_FALSE(tap);
    EXPECT_EQ(tap.error(), TapCreateError::TapUnavailable);
    EXPECT_EQ(service->find_registry_entry(42), std::nullopt);
}

TEST(LinuxInput, PostingIsADebugLineAndNothingElse) {
    // Set up before the first service call, so the closing loop sees what the whole test logged.
    velmora::log::CaptureSink logs;
    auto input = make_linux_synthetic_input();
    auto source = input->create_source();
    ASSERT_TRUE(source);
    auto event = source->create_keyboard_event(8, true);
    ASSERT_TRUE(event);
    event->set_flags(0x100000);
    input->post(*event, TapLocation::Session);
    auto lines = logs.find("synthetic event not posted (no input service on this platform)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, velmora::log::Level::Debug);
    EXPECT_EQ(lines[0].get("kind"), "Keyboard");
    // The location is logged as a number: TapLocation::Session comes out as 1.
    EXPECT_EQ(lines[0].get("tap"), "1");
    auto library = input->open_application_services();
    ASSERT_TRUE(library);
    // The call reports 0 although nothing was sent; the log line checked next is what tells the
    // two apart.
    EXPECT_EQ(library->dock_send_notification("com.apple.expose.awake"), 0);
    EXPECT_EQ(logs.find("Dock notification not sent (no Dock on this platform)").size(), 1u);
    for (const auto& e : logs.events()) EXPECT_EQ(e.level, velmora::log::Level::Debug);
}

}  // namespace
