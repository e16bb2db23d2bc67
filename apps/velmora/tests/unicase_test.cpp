/*
 * Checks the lower-casing of UTF-8 text against exact expected strings, then a substring search
 * that must ignore case in both of its arguments.
 */
#include "velmora/cli/unicase.hpp"

#include <gtest/gtest.h>

namespace velmora::cli {
namespace {

TEST(Unicase, FullLowerCaseMapping) {
    // The last pair ends in a lone 0xFF byte, which is never valid UTF-8: it must come out as
    // U+FFFD, with the text before it kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MX Master 3S", "mx master 3s"},
        {"\u0130", "i\u0307"},  // dotted capital I: two code points
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // word-final sigma
        {"\u03a3\u0391", "\u03c3\u03b1"},                          // sigma inside a word
        {"\u1e9e", "\u00df"},                                      // capital sharp s
        {"I", "i"},                                                // no Turkish rule
        {"", ""},
        {"ab\xff", "ab\ufffd"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lowercase(in), out) << in;
}

TEST(Unicase, Contains) {
    EXPECT_TRUE(contains_ignoring_case("MX Master 3S", "mx"));
    EXPECT_TRUE(contains_ignoring_case("MX Master 3S", "MASTER"));
    // An empty needle counts as found.
    EXPECT_TRUE(contains_ignoring_case("MX Master 3S", ""));
    EXPECT_FALSE(contains_ignoring_case("MX Master 3S", "keys"));
    EXPECT_TRUE(contains_ignoring_case("\u00c9CRAN", "\u00e9cr"));
}

}  // namespace
}  // namespace velmora::cli
