#include "velmora/base/hid_descriptor.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velmora::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

ReportDescriptor parse_ok(const Bytes& bytes) {
    auto result = parse_report_descriptor(bytes);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    return result ? *result : ReportDescriptor{};
}

// A vendor interface with a short (id 0x10, 6 bytes) and a long (id 0x11, 19 bytes)
// report, each in its own application collection, as receivers expose them.
const Bytes kVendorDescriptor = {
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x10,        //   Report ID (0x10)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x06,        //   Report Count (6)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x00,        //   Input (Data, Array)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x00,        //   Output (Data, Array)
    0xC0,              // End Collection
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x02,        // Usage (2)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x11,        //   Report ID (0x11)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x13,        //   Report Count (19)
    0x09, 0x02,        //   Usage (2)
    0x81, 0x00,        //   Input
    0x09, 0x02,        //   Usage (2)
    0x91, 0x00,        //   Output
    0xC0,              // End Collection
};

TEST(HidDescriptor, VendorCollectionsAndFields) {
    const auto d = parse_ok(kVendorDescriptor);
    EXPECT_EQ(d.collections, (std::vector<TopLevelCollection>{{0xFF00, 0x0001}, {0xFF00, 0x0002}}));
    ASSERT_EQ(d.fields.size(), 4u);
    EXPECT_EQ(d.fields[0], (ReportFieldInfo{ReportKind::Input, 0x10, false, 0xFF00, 1, 1, 8, 6}));
    EXPECT_EQ(d.fields[1], (ReportFieldInfo{ReportKind::Output, 0x10, false, 0xFF00, 1, 1, 8, 6}));
    EXPECT_EQ(d.fields[2], (ReportFieldInfo{ReportKind::Input, 0x11, false, 0xFF00, 2, 2, 8, 19}));
    EXPECT_EQ(d.fields[3], (ReportFieldInfo{ReportKind::Output, 0x11, false, 0xFF00, 2, 2, 8, 19}));
}

TEST(HidDescriptor, UsageRangesListsExtendedUsagesAndPadding) {
    const Bytes bytes = {
        0x05, 0x01,                    // Usage Page (Generic Desktop)
        0x09, 0x02,                    // Usage (Mouse)
        0xA1, 0x01,                    // Collection (Application)
        0x09, 0x01,                    //   Usage (Pointer)
        0xA1, 0x00,                    //   Collection (Physical): not top level
        0x05, 0x09,                    //     Usage Page (Button)
        0x19, 0x01,                    //     Usage Minimum (1)
        0x29, 0x05,                    //     Usage Maximum (5)
        0x75, 0x01, 0x95, 0x05,        //     Report Size 1, Count 5
        0x81, 0x02,                    //     Input (Data, Var)
        0x75, 0x03, 0x95, 0x01,        //     Report Size 3, Count 1
        0x81, 0x01,                    //     Input (Constant): padding, no usages
        0x05, 0x01,                    //     Usage Page (Generic Desktop)
        0x09, 0x31, 0x09, 0x30,        //     Usage (Y), Usage (X): listed out of order
        0x75, 0x10, 0x95, 0x02,        //     Report Size 16, Count 2
        0x81, 0x06,                    //     Input (Data, Var, Rel)
        0x0B, 0x38, 0x02, 0x0C, 0x00,  // Usage (Consumer AC Pan), extended 32-bit
        0x75, 0x08, 0x95, 0x01,        //     Report Size 8, Count 1
        0x81, 0x06,                    //     Input
        0xC0,                          //   End Collection
        0xC0,                          // End Collection
    };
    const auto d = parse_ok(bytes);
    EXPECT_EQ(d.collections, (std::vector<TopLevelCollection>{{0x0001, 0x0002}}));
    ASSERT_EQ(d.fields.size(), 4u);
    EXPECT_EQ(d.fields[0],
              (ReportFieldInfo{ReportKind::Input, std::nullopt, false, 0x0009, 1, 5, 1, 5}));
    EXPECT_EQ(d.fields[1],
              (ReportFieldInfo{ReportKind::Input, std::nullopt, true, 0x0009, 0, 0, 3, 1}));
    EXPECT_EQ(d.fields[2],
              (ReportFieldInfo{ReportKind::Input, std::nullopt, false, 0x0001, 0x30, 0x31, 16, 2}));
    EXPECT_EQ(d.fields[3], (ReportFieldInfo{ReportKind::Input, std::nullopt, false, 0x000C, 0x0238,
                                            0x0238, 8, 1}));
}

TEST(HidDescriptor, PushPopRestoresGlobalsAndLongItemsAreSkipped) {
    const Bytes bytes = {
        0x06, 0x00, 0xFF,                                // Usage Page (0xFF00)
        0x09, 0x04, 0xA1, 0x01,                          // Usage (4), Collection (Application)
        0x85, 0x20, 0x75, 0x08, 0x95, 0x0E,              // Report ID 0x20, Size 8, Count 14
        0xA4,                                            // Push
        0x85, 0x21, 0x95, 0x1F, 0x05, 0x0C,              // Report ID 0x21, Count 31, Page 0x0C
        0xFE, 0x02, 0x10, 0xAA, 0xBB,                    // a long item: skipped
        0x09, 0x41, 0x81, 0x00,                          // Usage 0x41, Input
        0xB4,                                            // Pop
        0x09, 0x41, 0x81, 0x00,                          // Usage 0x41, Input
        0x91, 0x00,                                      // Output: locals were cleared by the Input
        0xC0, 0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0xC0,  // a second, empty collection
    };
    const auto d = parse_ok(bytes);
    EXPECT_EQ(d.collections, (std::vector<TopLevelCollection>{{0xFF00, 0x04}, {0x000C, 0x01}}));
    ASSERT_EQ(d.fields.size(), 3u);
    EXPECT_EQ(d.fields[0],
              (ReportFieldInfo{ReportKind::Input, 0x21, false, 0x000C, 0x41, 0x41, 8, 31}));
    EXPECT_EQ(d.fields[1],
              (ReportFieldInfo{ReportKind::Input, 0x20, false, 0xFF00, 0x41, 0x41, 8, 14}));
    EXPECT_EQ(d.fields[2], (ReportFieldInfo{ReportKind::Output, 0x20, false, 0xFF00, 0, 0, 8, 14}));
}

TEST(HidDescriptor, EmptyDescriptorIsValid) {
    const auto d = parse_ok({});
    EXPECT_TRUE(d.fields.empty());
    EXPECT_TRUE(d.collections.empty());
}

Bytes repeated(std::uint8_t byte, std::size_t n) {
    return Bytes(n, byte);
}

Bytes nested_collections(std::size_t n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.insert(b.end(), {0xA1, 0x00});
    return b;
}

TEST(HidDescriptor, MalformedDescriptorsAreRejectedWithTheirOffset) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t offset;
        const char* reason;
    };
    const Case cases[] = {
        {"short item cut off", {0x05, 0x01, 0x06, 0x00}, 2, "truncated item"},
        {"long item header cut off", {0xFE, 0x05}, 0, "truncated long item"},
        {"long item data cut off", {0xFE, 0x05, 0x00, 0x01, 0x02}, 0, "truncated long item"},
        {"pop without push", {0x05, 0x01, 0xB4}, 2, "pop from an empty global item stack"},
        {"push overflow", repeated(0xA4, kMaxGlobalStackDepth + 1), kMaxGlobalStackDepth,
         "global item stack overflow"},
        {"end without collection", {0xC0}, 0, "end of collection without a collection"},
        {"unclosed collection",
         {0xA1, 0x01, 0xA1, 0x00, 0xC0},
         5,
         "unclosed collection at the end of the descriptor"},
        {"nesting too deep", nested_collections(kMaxCollectionDepth + 1), 2 * kMaxCollectionDepth,
         "collections nested too deeply"},
        {"report id zero", {0x85, 0x00}, 0, "invalid report id 0"},
        {"report id above a byte", {0x86, 0x00, 0x01}, 0, "invalid report id 256"},
    };
    for (const auto& c : cases) {
        auto result = parse_report_descriptor(c.bytes);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().offset, c.offset) << c.what;
        EXPECT_EQ(result.error().reason, c.reason) << c.what;
    }
}

TEST(HidDescriptor, ErrorTexts) {
    const DescriptorError e{7, "truncated \"item\""};
    EXPECT_EQ(e.display(), "invalid HID report descriptor at byte 7: truncated \"item\"");
    EXPECT_EQ(e.debug(), "DescriptorError { offset: 7, reason: \"truncated \\\"item\\\"\" }");
}

TEST(HidDescriptor, ArbitraryBytesNeverCrash) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> len(0, 300);
    for (int round = 0; round < 2000; ++round) {
        Bytes b(len(rng));
        for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
        auto result = parse_report_descriptor(b);
        if (!result) {
            EXPECT_LE(result.error().offset, b.size());
        }
    }
}

}  // namespace
}  // namespace velmora::base
