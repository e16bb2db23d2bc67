#include "velmora/cli/unicase.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velmora::cli {

std::string unicode_lowercase(std::string_view text) {
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale: the default mappings, none of a language's own (Turkish dotless i).
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

bool contains_ignoring_case(std::string_view name, std::string_view needle) {
    return unicode_lowercase(name).find(unicode_lowercase(needle)) != std::string::npos;
}

}  // namespace velmora::cli
