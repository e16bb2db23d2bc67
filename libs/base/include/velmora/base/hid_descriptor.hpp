#pragma once
// HID report descriptor parser: the main items (input, output and feature fields) in
// descriptor order, and the top-level collections. Descriptors come from devices and are
// untrusted; the parser is bounded, iterative and never reads past the buffer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::base {

enum class ReportKind { Input, Output, Feature };

// One Input, Output or Feature main item.
struct ReportFieldInfo {
    ReportKind kind;
    std::optional<std::uint8_t> report_id;  // none when the descriptor declares no report ids
    bool constant;                          // bit 0 of the main item's data (padding)
    std::uint16_t usage_page;               // page of the field's first usage
    // Usage Minimum/Maximum, or the smallest and largest listed usage id; 0/0 without
    // usages. Extended (32-bit) usages are split into page and id.
    std::uint32_t usage_minimum;
    std::uint32_t usage_maximum;
    std::uint32_t report_size;   // bits per element
    std::uint32_t report_count;  // elements

    friend bool operator==(const ReportFieldInfo&, const ReportFieldInfo&) = default;
};

// A collection at nesting depth 0.
struct TopLevelCollection {
    std::uint16_t usage_page;
    std::uint16_t usage;

    friend bool operator==(const TopLevelCollection&, const TopLevelCollection&) = default;
};

struct ReportDescriptor {
    std::vector<ReportFieldInfo> fields;          // descriptor order
    std::vector<TopLevelCollection> collections;  // descriptor order, duplicates kept
};

struct DescriptorError {
    std::size_t offset;  // byte offset of the offending item
    std::string reason;

    // "invalid HID report descriptor at byte <offset>: <reason>"
    std::string display() const;
    // DescriptorError { offset: <offset>, reason: "<reason>" }
    std::string debug() const;
};

// Limits that keep hostile descriptors cheap.
inline constexpr std::size_t kMaxGlobalStackDepth = 32;
inline constexpr std::size_t kMaxCollectionDepth = 64;

std::expected<ReportDescriptor, DescriptorError> parse_report_descriptor(
    std::span<const std::uint8_t> bytes);

}  // namespace velmora::base
