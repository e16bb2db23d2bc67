/*
 * Reads typed values out of JSON and turns a misfit into a FixtureError that names the field's
 * path. The free read functions check one value each. Obj wraps one object, looks a key up through
 * get(), which records it as read, and hands the value to the matching reader together with its
 * dotted path. A caller reads the keys it knows and then calls done(), which fails on a key left
 * over.
 */
#include "json_util.hpp"

#include <charconv>

#include "velmora/base/text.hpp"

namespace velmora::sim::detail {

void fail(std::string_view path, std::string_view what) {
    // Escaped, so that a NUL in a field name or value does not cut the text short where it
    // is read back through what().
    throw FixtureError(base::escape_control(std::string(path) + ": " + std::string(what)));
}

std::uint64_t read_uint(const json& value, std::string_view path, std::uint64_t max) {
    std::uint64_t out = 0;
    // Unsigned is tested first because is_number_integer() is true for unsigned values too.
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        fail(path, "must not be negative");
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::string_view digits = text;
        int base = 10;
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            digits.remove_prefix(2);
            base = 16;
        }
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
        // from_chars takes no sign or leading blanks and may stop early, so ptr must reach the
        // end: "12x" parses as 12 but fails here, as do a bare "0x" and a value beyond 64 bits.
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
            fail(path, "expected a number, got \"" + text + "\"");
    } else {
        fail(path, "expected a number");
    }
    if (out > max) fail(path, "must be at most " + std::to_string(max));
    return out;
}

std::string read_string(const json& value, std::string_view path) {
    if (!value.is_string()) fail(path, "expected a text");
    return value.get<std::string>();
}

bool read_bool(const json& value, std::string_view path) {
    if (!value.is_boolean()) fail(path, "expected true or false");
    return value.get<bool>();
}

Bytes read_hex(const json& value, std::string_view path) {
    auto bytes = from_hex(read_string(value, path));
    if (!bytes) fail(path, "expected hex digits in pairs");
    return *bytes;
}

// value_ is a reference, so the JSON passed in must outlive this object.
Obj::Obj(const json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) fail(path_, "expected an object");
}

// Does not mark the key as read, so done() still refuses a key that was only tested here.
bool Obj::has(std::string_view key) const {
    auto it = value_.find(key);
    return it != value_.end() && !it->is_null();
}

std::string Obj::path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const json& Obj::at(std::string_view key) {
    const json* v = get(key);
    if (!v) fail(path(key), "missing");
    return *v;
}

const json* Obj::get(std::string_view key) {
    // Recorded before the lookup, so a key set to null also counts as read and passes done().
    used_.emplace(key);
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
}

std::uint64_t Obj::uint(std::string_view key, std::uint64_t max) {
    return read_uint(at(key), path(key), max);
}

std::optional<std::uint64_t> Obj::opt_uint(std::string_view key, std::uint64_t max) {
    if (const json* v = get(key)) return read_uint(*v, path(key), max);
    return std::nullopt;
}

std::string Obj::str(std::string_view key) {
    return read_string(at(key), path(key));
}

std::optional<std::string> Obj::opt_str(std::string_view key) {
    if (const json* v = get(key)) return read_string(*v, path(key));
    return std::nullopt;
}

std::optional<bool> Obj::opt_bool(std::string_view key) {
    if (const json* v = get(key)) return read_bool(*v, path(key));
    return std::nullopt;
}

std::optional<Bytes> Obj::opt_hex(std::string_view key) {
    if (const json* v = get(key)) return read_hex(*v, path(key));
    return std::nullopt;
}

// Call it after the last read: a key not asked for by then fails, even when its value is null.
void Obj::done() const {
    for (auto it = value_.begin(); it != value_.end(); ++it)
        if (!used_.contains(it.key())) fail(path(it.key()), "unknown field");
}

}  // namespace velmora::sim::detail
