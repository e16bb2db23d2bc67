/*
 * Writes and reads the primitive values of the wire format: bytes, variable-length integers,
 * floats, strings, flags and list counts. Encoder methods end in put, which either only counts or
 * also copies, so the same calls can first measure a message and then fill a buffer. Decoder reads
 * go through take, which checks the bytes left. The first failure is kept with its offset and
 * later reads give zeros or empty values, so callers may check for an error once at the end.
 */
#include "velmora/ipc/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "velmora/base/text.hpp"

namespace velmora::ipc {
namespace {

// Shifts rather than a memory copy, so the low byte comes first on any host: 0x0320 gives 20 03.
template <class U>
void put_le(std::uint8_t* out, U value) {
    for (std::size_t i = 0; i < sizeof(U); ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class U>
U get_le(const std::uint8_t* in) {
    U value = 0;
    // The cast widens the byte before the shift; shifting a plain int by 32 or more would be
    // undefined for 64-bit values.
    for (std::size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>(in[i]) << (8 * i);
    return value;
}

}  // namespace

std::string DecodeError::display() const {
    return fmt::format("{} (at byte {})", message, offset);
}

// Must agree with the branches of Encoder::varint. A value of 300 takes 3 bytes, a marker and two
// of data; 70000 takes 5.
std::size_t varint_size(std::uint64_t value) {
    if (value <= kVarintMaxInline) return 1;
    if (value <= 0xFFFF) return 3;
    if (value <= 0xFFFF'FFFF) return 5;
    return 9;
}

void Encoder::put(const std::uint8_t* data, std::size_t n) {
    // The filling pass writes exactly what the counting pass measured; the bound only
    // guards the buffer should the two ever disagree.
    if (out_ != nullptr && n != 0 && size_ + n <= capacity_) std::memcpy(out_ + size_, data, n);
    // Grows even when nothing is copied, which is what the counting pass relies on.
    size_ += n;
}

void Encoder::u8(std::uint8_t value) {
    put(&value, 1);
}

void Encoder::varint(std::uint64_t value) {
    std::uint8_t buf[9];
    std::size_t n;
    if (value <= kVarintMaxInline) {
        buf[0] = static_cast<std::uint8_t>(value);
        n = 1;
    } else if (value <= 0xFFFF) {
        buf[0] = kVarint16;
        put_le(buf + 1, static_cast<std::uint16_t>(value));
        n = 3;
    } else if (value <= 0xFFFF'FFFF) {
        buf[0] = kVarint32;
        put_le(buf + 1, static_cast<std::uint32_t>(value));
        n = 5;
    } else {
        buf[0] = kVarint64;
        put_le(buf + 1, value);
        n = 9;
    }
    put(buf, n);
}

void Encoder::f32(float value) {
    std::uint8_t buf[4];
    put_le(buf, std::bit_cast<std::uint32_t>(value));
    put(buf, 4);
}

void Encoder::bytes(std::span<const std::uint8_t> data) {
    put(data.data(), data.size());
}

void Encoder::string(std::string_view text) {
    varint(text.size());
    put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void Decoder::fail(std::string message) {
    // Only the first failure is kept. The offset is pos_, so readers that have already moved past
    // a bad value step back to its start before they call this.
    if (!error_) error_ = DecodeError{pos_, std::move(message)};
}

const std::uint8_t* Decoder::take(std::size_t n, std::string_view what) {
    if (error_) return nullptr;
    // Compared with the bytes left, since pos_ + n could overflow for a huge n.
    if (n > remaining()) {
        fail(fmt::format("truncated body: {} needs {} bytes, {} left", what, n, remaining()));
        return nullptr;
    }
    const auto* p = data_.data() + pos_;
    pos_ += n;
    return p;
}

std::uint8_t Decoder::u8() {
    const auto* p = take(1, "u8");
    return p ? *p : 0;
}

bool Decoder::boolean() {
    const std::size_t at = pos_;
    const auto* p = take(1, "bool");
    if (!p) return false;
    if (*p > 1) {
        pos_ = at;
        fail(fmt::format("bool byte {:#04x} is neither 0 nor 1", *p));
        return false;
    }
    return *p == 1;
}

// The first byte is either the value itself or a marker for the 2, 4 or 8 bytes that follow. A
// wider form than the value needs is accepted too.
std::uint64_t Decoder::varint(std::uint64_t max, std::string_view what) {
    const std::size_t at = pos_;
    const auto* p = take(1, what);
    if (!p) return 0;
    std::uint64_t value;
    switch (*p) {
        case kVarint16: {
            const auto* q = take(2, what);
            value = q ? get_le<std::uint16_t>(q) : 0;
            break;
        }
        case kVarint32: {
            const auto* q = take(4, what);
            value = q ? get_le<std::uint32_t>(q) : 0;
            break;
        }
        case kVarint64: {
            const auto* q = take(8, what);
            value = q ? get_le<std::uint64_t>(q) : 0;
            break;
        }
        case 0xFE:
        case 0xFF:
            pos_ = at;
            fail(fmt::format("variable-length integer starts with {:#04x}", *p));
            return 0;
        default:
            value = *p;
    }
    // Catches a marker whose bytes were cut off, where value was set to 0 above.
    if (error_) return 0;
    if (value > max) {
        pos_ = at;
        fail(fmt::format("variable-length integer {} exceeds {}", value, what));
        return 0;
    }
    return value;
}

std::uint32_t Decoder::variant(std::uint32_t count, std::string_view type) {
    const std::size_t at = pos_;
    // The 32-bit limit makes the cast lossless; otherwise 2^32 would turn into index 0.
    const auto index = static_cast<std::uint32_t>(varint(0xFFFF'FFFF, "variant index"));
    if (error_) return 0;
    if (index >= count) {
        pos_ = at;
        fail(fmt::format("variant index {} of {} (which has {} variants)", index, type, count));
        return 0;
    }
    return index;
}

float Decoder::f32() {
    const auto* p = take(4, "f32");
    return p ? std::bit_cast<float>(get_le<std::uint32_t>(p)) : 0.0f;
}

std::string Decoder::string() {
    const std::size_t at = pos_;
    const auto n = varint(UINT64_MAX, "string length");
    if (error_) return {};
    // Compared before the cast to size_t, so the length is known to fit and the take below can't
    // fail.
    if (const std::size_t left = remaining(); n > left) {
        pos_ = at;
        fail(fmt::format("string of {} bytes, {} left", n, left));
        return {};
    }
    const auto* p = take(static_cast<std::size_t>(n), "string");
    std::string text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    if (!base::is_valid_utf8(text)) {
        pos_ = at;
        fail("string is not valid UTF-8");
        return {};
    }
    return text;
}

bool Decoder::tag(std::string_view what) {
    const std::size_t at = pos_;
    const auto* p = take(1, what);
    if (!p) return false;
    if (*p > 1) {
        pos_ = at;
        fail(fmt::format("{} tag byte {:#04x} is neither 0 nor 1", what, *p));
        return false;
    }
    return *p == 1;
}

std::size_t Decoder::count(std::size_t min_element_size) {
    const std::size_t at = pos_;
    const auto n = varint(UINT64_MAX, "list count");
    if (error_) return 0;
    // Dividing can't overflow, as n * min_element_size could. With 20 bytes left and a minimum of
    // 8, 2 elements pass and 3 are refused. The max keeps a minimum of 0 from dividing by zero.
    if (const std::size_t left = remaining();
        n > left / std::max<std::size_t>(min_element_size, 1)) {
        pos_ = at;
        fail(fmt::format("list of {} elements, {} bytes left", n, left));
        return 0;
    }
    return static_cast<std::size_t>(n);
}

// Meant for after the last field: leftover bytes are an error, but an earlier error stays.
void Decoder::finish(std::string_view what) {
    if (!error_ && remaining() != 0)
        fail(fmt::format("{} byte(s) left after the {}", remaining(), what));
}

}  // namespace velmora::ipc
