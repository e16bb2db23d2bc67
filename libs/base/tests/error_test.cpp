/*
 * Checks how an Error builds up its list of causes and renders it as text. A single cause is
 * indented without a number, several are numbered from 0, and further lines of a cause line up
 * under its first. Plain and Nested serve as foreign error types, without and with causes of their
 * own.
 */
#include "velmora/base/error.hpp"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

struct ChainCase {
    const char* name;
    Error error;
    std::string chained;
};

TEST(Error, ChainedForm) {
    const std::vector<ChainCase> cases = {
        {"no cause", Error("failed to enumerate HID++ devices"),
         "failed to enumerate HID++ devices"},
        {"one cause", Error("failed to enumerate HID++ devices", {"HID++ request timed out"}),
         "failed to enumerate HID++ devices\n\nCaused by:\n    HID++ request timed out"},
        {"two causes", Error("write DPI", {"device error", "invalid argument"}),
         "write DPI\n\nCaused by:\n    0: device error\n    1: invalid argument"},
        {"multi-line single cause", Error("top", {"first line\nsecond line"}),
         "top\n\nCaused by:\n    first line\n    second line"},
        {"multi-line numbered cause", Error("top", {"a\nb\nc", "d"}),
         "top\n\nCaused by:\n    0: a\n       b\n       c\n    1: d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.chained(), c.chained);
    }
}

// Eleven causes are the fewest that reach index 10. Numbers are right-aligned in five columns, so
// 9 has four spaces before it and 10 has three.
TEST(Error, ElevenCausesKeepTheFiveColumnNumbers) {
    std::vector<std::string> causes(11, "x");
    const auto text = Error("top", causes).chained();
    EXPECT_NE(text.find("\n    9: x\n   10: x"), std::string::npos) << text;
}

struct Plain {
    std::string display() const { return "checksum mismatch"; }
};
struct Nested {
    std::string display() const { return "probe failed"; }
    std::vector<std::string> causes() const { return {"timeout", "no reply"}; }
};

// Starting from "low", context("mid") gives the causes {low}, and context("top") then puts "mid"
// in front of it.
TEST(Error, ContextPutsTheOldTopFirstAmongTheCauses) {
    Error e = Error("low").context("mid").context("top");
    EXPECT_EQ(e.message(), "top");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"mid", "low"}));

    EXPECT_EQ(Error::from(Plain{}).chained(), "checksum mismatch");
    const Error wrapped = Error::wrap("read DPI capabilities", Nested{});
    EXPECT_EQ(wrapped.message(), "read DPI capabilities");
    // The wrapped error's display() comes first and its own causes() follow, in one flat list.
    EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"probe failed", "timeout", "no reply"}));

    const Result<int> r = std::unexpected(Error::wrap("sync", Plain{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().causes().front(), "checksum mismatch");
}

}  // namespace
}  // namespace velmora::base
