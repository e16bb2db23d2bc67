/*
 * Walks a HID report descriptor item by item and collects its data fields and outermost
 * collections. Global items update state that lasts until changed or popped, and local items
 * gather usages for the next main item. Each main item combines both into a result and then clears
 * the local state, so the order of items decides what a field gets. The first malformed item ends
 * the parse with its offset, and the results gathered so far are discarded.
 */
#include "velmora/base/hid_descriptor.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::base {

std::string DescriptorError::display() const {
    return fmt::format("invalid HID report descriptor at byte {}: {}", offset, reason);
}

// Quotes and backslashes in the reason gain a backslash, so a"b is shown as a\"b. The doubled
// braces in the format string print as single ones.
std::string DescriptorError::debug() const {
    std::string escaped;
    for (char c : reason) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return fmt::format("DescriptorError {{ offset: {}, reason: \"{}\" }}", offset, escaped);
}

namespace {

// The values match the two type bits of an item prefix, so the cast in the parser covers each
// possible bit pattern.
enum ItemType : std::uint8_t { Main = 0, Global = 1, Local = 2, Reserved = 3 };

// Main item tags.
constexpr std::uint8_t kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB,
                       kEndCollection = 0xC;
// Global item tags.
constexpr std::uint8_t kUsagePage = 0x0, kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9,
                       kPush = 0xA, kPop = 0xB;
// Local item tags.
constexpr std::uint8_t kUsage = 0x0, kUsageMinimum = 0x1, kUsageMaximum = 0x2;

// Must be tested before the short-item decoding, which would read this prefix as a reserved item
// with two data bytes and lose its place in the stream.
constexpr std::uint8_t kLongItemPrefix = 0xFE;

// Push and pop copy this state whole, report id included. An unset report_id means that no report
// id item is in effect.
struct GlobalState {
    std::uint16_t usage_page = 0;
    std::optional<std::uint8_t> report_id;
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
};

// A usage as written: a 16-bit id to be joined with the usage page in effect at the main
// item, or an extended usage that carries its own page.
struct RawUsage {
    std::uint32_t value = 0;
    bool extended = false;

    // An extended value holds the page in its upper half and the id in its lower half: 0x000C00E9
    // gives page 0x000C and id 0x00E9.
    std::uint16_t page(std::uint16_t current) const {
        return extended ? static_cast<std::uint16_t>(value >> 16) : current;
    }
    std::uint32_t id() const { return extended ? (value & 0xFFFF) : value; }
};

// Usages accumulate in the order written, whereas a repeated minimum or maximum replaces the
// earlier one.
struct LocalState {
    std::vector<RawUsage> usages;
    std::optional<RawUsage> minimum;
    std::optional<RawUsage> maximum;

    void clear() {
        usages.clear();
        minimum.reset();
        maximum.reset();
    }
};

// A usage range takes precedence over listed usages, and a lone bound serves as both ends.
// Otherwise the list is reduced to its smallest and largest ids, so usages 0x31 and 0x30 give 0x30
// to 0x31. The page comes from the lower bound or from the first listed usage.
ReportFieldInfo make_field(ReportKind kind, std::uint32_t data, const GlobalState& g,
                           const LocalState& l) {
    ReportFieldInfo f{};
    f.kind = kind;
    f.report_id = g.report_id;
    f.constant = (data & 0x1) != 0;
    f.usage_page = g.usage_page;
    f.report_size = g.report_size;
    f.report_count = g.report_count;
    if (l.minimum || l.maximum) {
        const RawUsage lo = l.minimum ? *l.minimum : *l.maximum;
        const RawUsage hi = l.maximum ? *l.maximum : *l.minimum;
        f.usage_page = lo.page(g.usage_page);
        f.usage_minimum = lo.id();
        f.usage_maximum = hi.id();
    } else if (!l.usages.empty()) {
        f.usage_page = l.usages.front().page(g.usage_page);
        auto [lo, hi] = std::minmax_element(
            l.usages.begin(), l.usages.end(),
            [](const RawUsage& a, const RawUsage& b) { return a.id() < b.id(); });
        f.usage_minimum = lo->id();
        f.usage_maximum = hi->id();
    }
    return f;
}

}  // namespace

// Empty input succeeds with no fields and no collections.
std::expected<ReportDescriptor, DescriptorError> parse_report_descriptor(
    std::span<const std::uint8_t> bytes) {
    ReportDescriptor out;
    GlobalState global;
    std::vector<GlobalState> stack;
    LocalState local;
    std::size_t depth = 0;

    auto fail = [](std::size_t offset, std::string reason) {
        return std::unexpected(DescriptorError{offset, std::move(reason)});
    };

    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Kept because pos moves past the item before it is handled, while errors must point at
        // its prefix byte.
        const std::size_t item_offset = pos;
        const std::uint8_t prefix = bytes[pos];

        if (prefix == kLongItemPrefix) {
            // Long items carry no meaning for us; skip them whole.
            if (bytes.size() - pos < 3) return fail(item_offset, "truncated long item");
            const std::size_t size = bytes[pos + 1];
            // The check above guarantees three header bytes, so this subtraction cannot wrap.
            if (bytes.size() - pos - 3 < size) return fail(item_offset, "truncated long item");
            pos += 3 + size;
            continue;
        }

        // The size code is not a byte count throughout: code 3 means four bytes. As an example,
        // prefix 0x75 splits into size code 1, type 1 (Global) and tag 7, a report size item with
        // one data byte.
        static constexpr std::size_t kSizes[4] = {0, 1, 2, 4};
        const std::size_t size = kSizes[prefix & 0x3];
        const auto type = static_cast<ItemType>((prefix >> 2) & 0x3);
        const std::uint8_t tag = prefix >> 4;
        if (bytes.size() - pos - 1 < size) return fail(item_offset, "truncated item");
        // Data is little-endian and unsigned: bytes 0x01 0x02 give 0x0201. An item without data
        // bytes yields 0.
        std::uint32_t data = 0;
        for (std::size_t i = 0; i < size; ++i)
            data |= static_cast<std::uint32_t>(bytes[pos + 1 + i]) << (8 * i);
        pos += 1 + size;

        switch (type) {
            case Main:
                switch (tag) {
                    case kInput:
                        out.fields.push_back(make_field(ReportKind::Input, data, global, local));
                        break;
                    case kOutput:
                        out.fields.push_back(make_field(ReportKind::Output, data, global, local));
                        break;
                    case kFeature:
                        out.fields.push_back(make_field(ReportKind::Feature, data, global, local));
                        break;
                    case kCollection:
                        // Only outermost collections are recorded; nested ones merely change the
                        // depth.
                        if (depth == 0) {
                            TopLevelCollection c{global.usage_page, 0};
                            // The collection's usage is the first one declared before it.
                            if (!local.usages.empty()) {
                                c.usage_page = local.usages.front().page(global.usage_page);
                                // The cast loses nothing, since id() masks extended usages and the
                                // others come from at most two data bytes.
                                c.usage = static_cast<std::uint16_t>(local.usages.front().id());
                            } else if (local.minimum) {
                                c.usage_page = local.minimum->page(global.usage_page);
                                c.usage = static_cast<std::uint16_t>(local.minimum->id());
                            }
                            out.collections.push_back(c);
                        }
                        // Checked before the increment, so exactly kMaxCollectionDepth open
                        // collections are still accepted.
                        if (depth == kMaxCollectionDepth)
                            return fail(item_offset, "collections nested too deeply");
                        ++depth;
                        break;
                    case kEndCollection:
                        if (depth == 0)
                            return fail(item_offset, "end of collection without a collection");
                        --depth;
                        break;
                    default:
                        break;  // reserved main items carry nothing we use
                }
                // Runs for each main item that does not fail, including collection ends and
                // reserved tags, so usages never carry over to a later field.
                local.clear();
                break;
            case Global:
                switch (tag) {
                    case kUsagePage:
                        global.usage_page = static_cast<std::uint16_t>(data);
                        break;
                    case kReportSize:
                        global.report_size = data;
                        break;
                    case kReportCount:
                        global.report_count = data;
                        break;
                    case kReportId:
                        // Zero is refused, which also covers an item with no data bytes; the upper
                        // limit makes the narrowing below exact.
                        if (data == 0 || data > 0xFF)
                            return fail(item_offset, fmt::format("invalid report id {}", data));
                        global.report_id = static_cast<std::uint8_t>(data);
                        break;
                    case kPush:
                        if (stack.size() == kMaxGlobalStackDepth)
                            return fail(item_offset, "global item stack overflow");
                        stack.push_back(global);
                        break;
                    case kPop:
                        if (stack.empty())
                            return fail(item_offset, "pop from an empty global item stack");
                        // Replaces the whole state: a report size changed from 8 to 16 after the
                        // push is 8 again here, and a report id set in between is undone too.
                        global = stack.back();
                        stack.pop_back();
                        break;
                    default:
                        break;  // logical/physical ranges and units are not needed
                }
                break;
            case Local: {
                // Only the four-byte form carries its own page. Shorter usages are stored without
                // one and joined with the page in effect at the main item, so a usage page item
                // that follows the usage still applies to it.
                const RawUsage usage{data, size == 4};
                switch (tag) {
                    case kUsage:
                        local.usages.push_back(usage);
                        break;
                    case kUsageMinimum:
                        local.minimum = usage;
                        break;
                    case kUsageMaximum:
                        local.maximum = usage;
                        break;
                    default:
                        break;  // designators, strings, delimiters
                }
                break;
            }
            case Reserved:
                break;
        }
    }

    // No single item is at fault here, so the reported offset is the descriptor's length, one past
    // the last byte.
    if (depth != 0) return fail(bytes.size(), "unclosed collection at the end of the descriptor");
    return out;
}

}  // namespace velmora::base
