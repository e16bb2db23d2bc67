#pragma once
// The identity of a live device and the key text under which config.toml stores its settings.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/hid/route.hpp"

namespace velmora::agent_core {

struct IdentitySerial {
    std::string serial;  // ASCII letters lower-cased
    bool operator==(const IdentitySerial&) const = default;
};
struct IdentityUnit {
    std::array<std::uint8_t, 4> unit_id{};
    bool operator==(const IdentityUnit&) const = default;
};
using Identity = std::variant<IdentitySerial, IdentityUnit>;

struct MatchKeyReceiver {
    std::uint8_t slot = 0;
    std::string uid;  // ASCII letters lower-cased
    bool operator==(const MatchKeyReceiver&) const = default;
};
struct MatchKeyDirect {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    Identity identity;
    bool operator==(const MatchKeyDirect&) const = default;
};
struct MatchKeyUnknown {
    std::uint8_t slot = 0;
    Identity identity;
    bool operator==(const MatchKeyUnknown&) const = default;
};
using MatchKey = std::variant<MatchKeyReceiver, MatchKeyDirect, MatchKeyUnknown>;

// Receiver routes ignore serial and unit id; the others use the serial when there is one.
MatchKey device_match_key(const std::optional<hid::DeviceRoute>& route, std::uint8_t slot,
                          const std::optional<std::string>& serial,
                          const std::array<std::uint8_t, 4>& unit_id);

// "receiver:abc1234d:slot:2", "direct:046d:c08b:unit:12ab00ff", "unknown:slot:3:serial:x".
std::string match_key_text(const MatchKey& key);

// Receiver before Direct before Unknown; then the variant's fields in order (texts by bytes,
// the shorter prefix first; Serial before Unit).
bool match_key_less(const MatchKey& a, const MatchKey& b);

// ASCII A-Z folded to a-z; other bytes kept.
std::string ascii_lower(std::string_view text);

}  // namespace velmora::agent_core
