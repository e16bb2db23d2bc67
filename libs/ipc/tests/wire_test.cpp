/*
 * Pins the wire encoding byte for byte: variable-length integers, fixed-width values, and strings
 * and lists that start with their length. Encoders run inside encode_exact, and a Decoder consumes
 * the bytes through successive reads. A failed read returns a plain value and leaves its error in
 * the decoder, so callers check ok after a run of reads, and finish also turns leftover bytes into
 * an error.
 */
#include "velmora/ipc/wire.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "bytes.hpp"

namespace velmora::ipc {
namespace {

using test::hex;

std::vector<std::uint8_t> varint_bytes(std::uint64_t v) {
    return encode_exact(v, [](Encoder& e, std::uint64_t x) { e.varint(x); });
}

// Values up to 250 take one byte; above that, FB, FC or FD announces a little-endian integer of 2,
// 4 or 8 bytes. In 251, written FB FB 00, the first FB is the prefix and the second the low byte
// of the value.
TEST(Varint, WritesTheShortestForm) {
    const struct {
        std::uint64_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},
        {250, "FA"},
        {251, "FB FB 00"},
        {65'535, "FB FF FF"},
        {65'536, "FC 00 00 01 00"},
        {4'294'967'295, "FC FF FF FF FF"},
        {4'294'967'296, "FD 00 00 00 00 01 00 00 00"},
        {std::numeric_limits<std::uint64_t>::max(), "FD FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(varint_bytes(c.value), hex(c.bytes)) << c.value;
        EXPECT_EQ(varint_size(c.value), hex(c.bytes).size()) << c.value;
        const auto bytes = hex(c.bytes);
        Decoder d(bytes);
        EXPECT_EQ(d.u64(), c.value);
        EXPECT_TRUE(d.ok());
        EXPECT_EQ(d.remaining(), 0u);
    }
}

// The value has to fit the field, not the form it was sent in: 12,345 is 0x3039, sent here in four
// bytes and still accepted by u16.
TEST(Varint, ReadsLongerFormsWithinTheFieldsRange) {
    {
        const auto bytes = hex("FC 07 00 00 00");
        Decoder d(bytes);
        EXPECT_EQ(d.u16(), 7);
        EXPECT_TRUE(d.ok());
    }
    {
        const auto bytes = hex("FC 39 30 00 00");
        Decoder d(bytes);
        EXPECT_EQ(d.u16(), 12'345);
        EXPECT_TRUE(d.ok());
    }
    {
        const auto bytes = hex("FD 05 00 00 00 00 00 00 00");
        Decoder d(bytes);
        EXPECT_EQ(d.u32(), 5u);
        EXPECT_TRUE(d.ok());
    }
}

TEST(Varint, RefusesBadPrefixesOutOfRangeValuesAndTruncation) {
    const struct {
        const char* bytes;
        int width;  // 16, 32 or 64
        const char* message;
    } cases[] = {
        {"FE", 64, "variable-length integer starts with 0xfe"},
        {"FF 00", 64, "variable-length integer starts with 0xff"},
        {"FC 00 00 01 00", 16, "variable-length integer 65536 exceeds u16"},
        {"FD 00 00 00 00 01 00 00 00", 32, "variable-length integer 4294967296 exceeds u32"},
        {"FB 01", 16, "truncated body: u16 needs 2 bytes, 1 left"},
        {"FD 01 02 03", 64, "truncated body: u64 needs 8 bytes, 3 left"},
        {"", 16, "truncated body: u16 needs 1 bytes, 0 left"},
    };
    // 65,536 and 4,294,967,296 are the first values too large for u16 and u32. Empty input reports
    // 1 byte needed, because the prefix itself is missing.
    for (const auto& c : cases) {
        const auto bytes = hex(c.bytes);
        Decoder d(bytes);
        if (c.width == 16) d.u16();
        if (c.width == 32) d.u32();
        if (c.width == 64) d.u64();
        ASSERT_FALSE(d.ok()) << c.bytes;
        EXPECT_EQ(d.error()->message, c.message) << c.bytes;
    }
}

TEST(Wire, FixedWidthValues) {
    const auto bytes = encode_exact(0, [](Encoder& e, int) {
        e.u8(255);
        e.u8(250);
        e.boolean(true);
        e.f32(-1.5f);
        e.string("0.6.22");
    });
    // u8 is written raw, so 255 is a lone FF, where a varint would be FB FF 00. The float -1.5 is
    // 0xBFC00000, low byte first, and 06 is the string's length.
    EXPECT_EQ(bytes, hex("FF FA 01 00 00 C0 BF 06 30 2E 36 2E 32 32"));
    Decoder d(bytes);
    EXPECT_EQ(d.u8(), 255);
    EXPECT_EQ(d.u8(), 250);
    EXPECT_TRUE(d.boolean());
    EXPECT_EQ(d.f32(), -1.5f);
    EXPECT_EQ(d.string(), "0.6.22");
    d.finish("test");
    EXPECT_TRUE(d.ok());
}

TEST(Wire, RefusesMalformedBytesTagsStringsAndCounts) {
    const struct {
        const char* bytes;
        void (*read)(Decoder&);
        const char* message;
    } cases[] = {
        {"02", [](Decoder& d) { d.boolean(); }, "bool byte 0x02 is neither 0 nor 1"},
        {"02", [](Decoder& d) { d.tag("name"); }, "name tag byte 0x02 is neither 0 nor 1"},
        {"05 61 62", [](Decoder& d) { d.string(); }, "string of 5 bytes, 2 left"},
        {"FD FF FF FF FF FF FF FF FF", [](Decoder& d) { d.string(); },
         "string of 18446744073709551615 bytes, 0 left"},
        {"02 C3 28", [](Decoder& d) { d.string(); }, "string is not valid UTF-8"},
        {"FC 00 00 00 40 01 02", [](Decoder& d) { d.count(1); },
         "list of 1073741824 elements, 2 bytes left"},
        {"03 01 02 03", [](Decoder& d) { d.count(2); }, "list of 3 elements, 3 bytes left"},
        {"10", [](Decoder& d) { d.variant(16, "AgentRequest"); },
         "variant index 16 of AgentRequest (which has 16 variants)"},
        {"FC 00 00 00 00 01",
         [](Decoder& d) {
             // Index 0 in its five-byte form is accepted, which leaves the final 01 for finish to
             // reject.
             d.variant(2, "X");
             d.finish("frame");
         },
         "1 byte(s) left after the frame"},
    };
    // The argument of count is the fewest bytes one element can take: three elements of at least 2
    // bytes need 6, so 3 remaining bytes are refused before any element is read. Variant indexes
    // start at 0, so 16 is the first one outside 16 variants. In the UTF-8 case, C3 opens a
    // two-byte sequence that 28 cannot continue.
    for (const auto& c : cases) {
        const auto bytes = hex(c.bytes);
        Decoder d(bytes);
        c.read(d);
        ASSERT_FALSE(d.ok()) << c.bytes;
        EXPECT_EQ(d.error()->message, c.message) << c.bytes;
    }
}

// The bad boolean fails at byte 0. The next u8 then gives 0 instead of the 5 that follows, and the
// error keeps its first offset and message.
TEST(Wire, TheFirstErrorSticksAndLaterReadsYieldZeros) {
    const auto bytes = hex("02 05");
    Decoder d(bytes);
    EXPECT_FALSE(d.boolean());
    EXPECT_EQ(d.u8(), 0);
    EXPECT_EQ(d.error()->offset, 0u);
    EXPECT_EQ(d.error()->display(), "bool byte 0x02 is neither 0 nor 1 (at byte 0)");
}

TEST(Wire, ListsReserveAtMostOneMebibyteWhateverTheCount) {
    // 600,000 one-byte u16 values are really there: the list still grows past its reserve.
    std::vector<std::uint8_t> body = hex("FC C0 27 09 00");
    // The head's count is 0x000927C0, or 600,000. As two-byte values in memory they take 1,200,000
    // bytes, more than one mebibyte, which holds 524,288 of them.
    body.resize(body.size() + 600'000, 7);
    Decoder d(body);
    auto list = decode_list<std::uint16_t>(d, 1, [](Decoder& d) { return d.u16(); });
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(list.size(), 600'000u);
}

}  // namespace
}  // namespace velmora::ipc
