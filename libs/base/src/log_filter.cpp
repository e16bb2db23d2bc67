/*
 * Parses filter directives and decides by them whether a level and target are admitted.
 * Filter::parse() splits a comma-separated list into bare levels, targets and target=level pairs,
 * keeps them in order and notes the highest level among them; admits() then picks the one
 * directive that decides. from_env() takes the list from the environment and falls back to info
 * when it is unset, not valid UTF-8 or unparsable.
 */
#include <algorithm>
#include <cstdlib>

#include "velmora/base/log.hpp"
#include "velmora/base/text.hpp"

namespace velmora::log {
namespace {

// Takes one digit as the numeric value of the level, or a name in any mix of upper and lower case.
std::optional<Level> parse_level(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
        return static_cast<Level>(text[0] - '0');
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : kNames) {
        if (name.size() == text.size() &&
            std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                // Only the input is folded to lower case, so the names in the table must be lower
                // case already.
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            }))
            return level;
    }
    return std::nullopt;
}

bool is_target(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':' || c == '-';
    });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    std::size_t start = 0;
    // The comparison includes the end, so the piece after a trailing comma is still seen and
    // skipped as empty; start then passes the end and stops the loop.
    while (start <= directives.size()) {
        std::size_t comma = directives.find(',', start);
        if (comma == std::string_view::npos) comma = directives.size();
        const std::string_view piece = directives.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty()) continue;

        Directive directive{std::nullopt, Level::Trace};
        // Levels are tried first, so info is read as a level although it would also pass as a
        // target.
        if (const auto level = parse_level(piece)) {
            directive.level = *level;
        } else if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            const auto target = piece.substr(0, eq);
            const auto level = parse_level(piece.substr(eq + 1));
            // One bad piece rejects the whole list. The split is at the first equals sign, so
            // net=info=x fails because info=x is no level.
            if (!is_target(target) || !level) return std::nullopt;
            directive.target = std::string(target);
            directive.level = *level;
        } else if (is_target(piece)) {
            // A target alone admits every level of it; a misspelt level lands here too.
            directive.target = std::string(piece);
        } else {
            return std::nullopt;
        }
        // An upper bound over all directives: info,net=trace gives trace, even though other
        // targets stop at info.
        filter.max_level_ = std::max(filter.max_level_, directive.level);
        filter.directives_.push_back(std::move(directive));
    }
    return filter;
}

Filter Filter::from_env_value(const char* value) {
    if (value == nullptr || !base::is_valid_utf8(value)) return *parse("info");
    // An empty value does parse, into a filter without directives that admits nothing, so it does
    // not lead to the info fallback.
    if (auto filter = parse(value)) return std::move(*filter);
    return *parse("info");
}

Filter Filter::from_env() {
    return from_env_value(std::getenv("VELMORA_LOG"));
}

bool Filter::admits(Level level, std::string_view target) const {
    if (level == Level::Off) return false;
    // The longest matching target prefix decides; among equals the later directive wins, as
    // does the later of several bare levels.
    const Directive* best = nullptr;
    const Directive* bare = nullptr;
    for (const auto& d : directives_) {
        if (!d.target) {
            // The prefix is compared as plain text, so net also matches network. With
            // net=warn,net::tcp=debug, the target net::tcp::conn is decided by the second, longer
            // one.
            bare = &d;
        } else if (target.starts_with(*d.target) &&
                   (best == nullptr || d.target->size() >= best->target->size())) {
            best = &d;
        }
    }
    const Directive* decides = best != nullptr ? best : bare;
    return decides != nullptr && level <= decides->level;
}

}  // namespace velmora::log
