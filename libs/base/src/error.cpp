#include "velmora/base/error.hpp"

#include <fmt/format.h>

#include <string_view>

namespace velmora::base {
namespace {

// Appends `text`, putting `indent` before every line after the first so that continuation
// lines of a multi-line cause line up under its first line.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) return;
        out += '\n';
        out += indent;
        start = nl + 1;
    }
}

}  // namespace

Error Error::context(std::string message) && {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(std::move(message_));
    for (auto& c : causes_) causes.push_back(std::move(c));
    return Error(std::move(message), std::move(causes));
}

std::string Error::chained() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    ";
        append_indented(out, causes_.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "\n{:>5}: ", i);
        append_indented(out, causes_[i], "       ");
    }
    return out;
}

}  // namespace velmora::base
