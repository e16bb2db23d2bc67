#pragma once
// Readers for fixture and control JSON. Inside the library a bad value throws FixtureError
// with the field's path; the public entry points turn it into an error text.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmora/sim/world.hpp"

namespace velmora::sim::detail {

using nlohmann::json;

struct FixtureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string_view path, std::string_view what);

// An unsigned number from a JSON number or a text ("0x1f", "31"), at most `max`.
std::uint64_t read_uint(const json& value, std::string_view path, std::uint64_t max);
std::string read_string(const json& value, std::string_view path);
bool read_bool(const json& value, std::string_view path);
Bytes read_hex(const json& value, std::string_view path);

// One JSON object whose keys are read one by one; done() refuses the keys nobody read.
class Obj {
  public:
    Obj(const json& value, std::string path);
    bool has(std::string_view key) const;
    const json& at(std::string_view key);   // required
    const json* get(std::string_view key);  // optional (null counts as absent)
    std::string path(std::string_view key) const;
    const std::string& path() const { return path_; }

    std::uint64_t uint(std::string_view key, std::uint64_t max);
    std::optional<std::uint64_t> opt_uint(std::string_view key, std::uint64_t max);
    std::string str(std::string_view key);
    std::optional<std::string> opt_str(std::string_view key);
    std::optional<bool> opt_bool(std::string_view key);
    std::optional<Bytes> opt_hex(std::string_view key);
    void done() const;

  private:
    const json& value_;
    std::string path_;
    std::set<std::string, std::less<>> used_;
};

}  // namespace velmora::sim::detail
