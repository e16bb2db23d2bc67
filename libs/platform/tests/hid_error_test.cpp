/*
 * Checks both texts of a HidError for each way of building one used here: display gives the plain
 * wording, debug names the kind and quotes the text it carries.
 */
#include <gtest/gtest.h>

#include "velmora/platform/hid.hpp"

namespace velmora::platform {
namespace {

TEST(HidError, DisplayAndDebugTexts) {
    struct Case {
        HidError error;
        const char* display;
        const char* debug;
    };
    // The last row holds quotation marks: display leaves them as they are, debug puts a backslash
    // before each.
    const Case cases[] = {
        {HidError::disconnected(), "The device was disconnected", "Disconnected"},
        {HidError::not_connected(), "The device is not connected", "NotConnected"},
        {HidError::message("could not open /dev/hidraw0: Permission denied"),
         "could not open /dev/hidraw0: Permission denied",
         "Message(\"could not open /dev/hidraw0: Permission denied\")"},
        {HidError::other("the \"writer\" stopped"), "the \"writer\" stopped",
         "Other(\"the \\\"writer\\\" stopped\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace velmora::platform
