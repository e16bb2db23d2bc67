#pragma once
// The body encoding of the agent's socket: plain bytes, little-endian fixed-width values,
// variable-length unsigned integers (one byte up to 250, then FB/FC/FD with 2, 4 or 8 bytes),
// length-prefixed strings and lists, one-byte option tags. No names, tags or record lengths:
// writer and reader agree on the type.
//
// Encoder runs twice over a value: once counting (no buffer), once filling a buffer of the
// exact size. Decoder latches its first error and yields zeros afterwards, so record decoders
// read straight through and check once at the end; nothing it returns is sized from an
// untrusted length before that length has been checked against the bytes left.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ipc {

// Why a body does not decode. Only the agent's log sees the text.
struct DecodeError {
    std::size_t offset = 0;  // where in the body the fault was found
    std::string message;     // "variable-length integer 65536 exceeds u16 at offset 3"

    std::string display() const;
    bool operator==(const DecodeError&) const = default;
};

inline constexpr std::uint8_t kVarint16 = 0xFB;
inline constexpr std::uint8_t kVarint32 = 0xFC;
inline constexpr std::uint8_t kVarint64 = 0xFD;
inline constexpr std::uint8_t kVarintMaxInline = 250;

// Encoded size of a variable-length integer in its shortest form: 1, 3, 5 or 9.
std::size_t varint_size(std::uint64_t value);

class Encoder {
  public:
    // Counting pass: nothing is written, size() adds up.
    Encoder() = default;
    // Filling pass into exactly `capacity` bytes (the counted size).
    Encoder(std::uint8_t* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

    void u8(std::uint8_t value);
    void boolean(bool value) { u8(value ? 1 : 0); }
    void varint(std::uint64_t value);
    void f32(float value);
    void bytes(std::span<const std::uint8_t> data);
    void string(std::string_view text);
    // The one-byte option tag; the caller writes the value after a true tag.
    void tag(bool present) { u8(present ? 1 : 0); }

    std::size_t size() const { return size_; }

  private:
    void put(const std::uint8_t* data, std::size_t n);

    std::uint8_t* out_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// Encodes `value` with `encode(Encoder&, const T&)` into one buffer allocated once, at the
// exact size, optionally behind `reserve_front` bytes left zero (a frame head).
template <class T, class Fn>
std::vector<std::uint8_t> encode_exact(const T& value, Fn encode, std::size_t reserve_front = 0) {
    Encoder counter;
    encode(counter, value);
    std::vector<std::uint8_t> out(reserve_front + counter.size());
    Encoder filler(out.data() + reserve_front, counter.size());
    encode(filler, value);
    return out;
}

class Decoder {
  public:
    explicit Decoder(std::span<const std::uint8_t> body) : data_(body) {}

    std::uint8_t u8();
    bool boolean();
    // A variable-length integer of any form whose value is at most `max`.
    std::uint64_t varint(std::uint64_t max, std::string_view what);
    std::uint16_t u16() { return static_cast<std::uint16_t>(varint(0xFFFF, "u16")); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(varint(0xFFFF'FFFF, "u32")); }
    std::uint64_t u64() { return varint(UINT64_MAX, "u64"); }
    // An enumeration's variant index, below `count`.
    std::uint32_t variant(std::uint32_t count, std::string_view type);
    float f32();
    std::string string();
    template <std::size_t N>
    std::array<std::uint8_t, N> bytes() {
        std::array<std::uint8_t, N> out{};
        if (const auto* p = take(N, "fixed-size bytes")) std::copy(p, p + N, out.begin());
        return out;
    }
    // The option tag: true when a value follows.
    bool tag(std::string_view what);
    // A list's element count, checked against the bytes left: every element takes at least
    // `min_element_size` bytes (1 or more), so a count is never larger than the body.
    std::size_t count(std::size_t min_element_size);

    // Records the first error only; later reads yield zeros.
    void fail(std::string message);
    bool ok() const { return !error_; }
    const std::optional<DecodeError>& error() const { return error_; }
    std::size_t offset() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    // Fails unless every byte has been read.
    void finish(std::string_view what);

  private:
    const std::uint8_t* take(std::size_t n, std::string_view what);

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::optional<DecodeError> error_;
};

inline constexpr std::size_t kListReserveBytes = 1 << 20;

// Reads a list whose elements come from `element(Decoder&)`; stops at the first error.
template <class T, class Fn>
std::vector<T> decode_list(Decoder& d, std::size_t min_element_size, Fn element) {
    const std::size_t n = d.count(min_element_size);
    std::vector<T> out;
    if (!d.ok()) return out;
    // Announced counts are not trusted with memory: the list grows as elements arrive.
    out.reserve(std::min(n, kListReserveBytes / sizeof(T)));
    for (std::size_t i = 0; i < n && d.ok(); ++i) out.push_back(element(d));
    return out;
}

}  // namespace velmora::ipc
