#pragma once
// Case folding for matching user text against device names.

#include <string>
#include <string_view>

namespace velmora::cli {

// The full Unicode lower-case mapping, without language-specific rules (so "İ" becomes "i̇"
// and a word-final "Σ" becomes "ς"). Invalid UTF-8 is read as U+FFFD.
std::string unicode_lowercase(std::string_view text);

// Whether `name`, lower-cased, contains `needle`, lower-cased.
bool contains_ignoring_case(std::string_view name, std::string_view needle);

}  // namespace velmora::cli
