/*
 * Derives a key that recognises the same device across inventory snapshots, along with its text
 * form and an ordering. A device behind a receiver is known by receiver and slot; a direct or
 * routeless one also needs its serial number or, failing that, its unit id. Receiver ids and
 * serials are lowercased when the key is built, so later comparisons need not care about letter
 * case.
 */
#include "velmora/agent_core/match_key.hpp"

#include <fmt/format.h>

namespace velmora::agent_core {

namespace {

Identity identity_of(const std::optional<std::string>& serial,
                     const std::array<std::uint8_t, 4>& unit_id) {
    if (serial) return IdentitySerial{ascii_lower(*serial)};
    return IdentityUnit{unit_id};
}

// The prefix keeps serials and unit ids apart. Two-digit padding keeps the bytes unambiguous: 0a,
// 1b, 00, ff gives "unit:0a1b00ff".
std::string identity_text(const Identity& identity) {
    if (const auto* serial = std::get_if<IdentitySerial>(&identity))
        return "serial:" + serial->serial;
    const auto& u = std::get<IdentityUnit>(identity).unit_id;
    return fmt::format("unit:{:02x}{:02x}{:02x}{:02x}", u[0], u[1], u[2], u[3]);
}

// -1, 0 or 1.
template <class T>
int order(const T& a, const T& b) {
    // Needs only operator<, so it serves integers, strings and byte arrays alike.
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_identity(const Identity& a, const Identity& b) {
    // Different kinds are ordered by variant index, which also guarantees that the std::get calls
    // below find the same alternative in `b`.
    if (a.index() != b.index()) return order(a.index(), b.index());
    if (const auto* sa = std::get_if<IdentitySerial>(&a))
        return order(sa->serial, std::get<IdentitySerial>(b).serial);
    return order(std::get<IdentityUnit>(a).unit_id, std::get<IdentityUnit>(b).unit_id);
}

}  // namespace

// Only A to Z change, whatever the locale; other bytes pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

MatchKey device_match_key(const std::optional<hid::DeviceRoute>& route, std::uint8_t slot,
                          const std::optional<std::string>& serial,
                          const std::array<std::uint8_t, 4>& unit_id) {
    if (!route) return MatchKeyUnknown{slot, identity_of(serial, unit_id)};
    if (const auto* direct = std::get_if<hid::RouteDirect>(&route->value))
        return MatchKeyDirect{direct->vendor_id, direct->product_id, identity_of(serial, unit_id)};
    // Serial and unit id are left out for receiver routes, so another device paired into the same
    // slot gets the same key.
    if (const auto* bolt = std::get_if<hid::RouteBolt>(&route->value))
        return MatchKeyReceiver{bolt->slot, ascii_lower(bolt->receiver_uid)};
    const auto& unifying = std::get<hid::RouteUnifying>(route->value);
    return MatchKeyReceiver{unifying.slot, ascii_lower(unifying.receiver_uid)};
}

// Settings are looked up by this text, so changing the format would detach entries stored under
// the old one. Vendor 0x12, product 0xab and serial "x1" give "direct:0012:00ab:serial:x1".
std::string match_key_text(const MatchKey& key) {
    if (const auto* r = std::get_if<MatchKeyReceiver>(&key))
        return fmt::format("receiver:{}:slot:{}", r->uid, r->slot);
    if (const auto* d = std::get_if<MatchKeyDirect>(&key))
        return fmt::format("direct:{:04x}:{:04x}:{}", d->vendor, d->product,
                           identity_text(d->identity));
    const auto& u = std::get<MatchKeyUnknown>(key);
    return fmt::format("unknown:slot:{}:{}", u.slot, identity_text(u.identity));
}

// A strict ordering fit for sorting: equal keys are not less in either direction. Each later field
// counts only when the earlier ones tie, and comparing the uid before the slot keeps one
// receiver's devices together.
bool match_key_less(const MatchKey& a, const MatchKey& b) {
    if (a.index() != b.index()) return a.index() < b.index();
    int c = 0;
    if (const auto* ra = std::get_if<MatchKeyReceiver>(&a)) {
        const auto& rb = std::get<MatchKeyReceiver>(b);
        c = order(ra->uid, rb.uid);
        if (c == 0) c = order(ra->slot, rb.slot);
    } else if (const auto* da = std::get_if<MatchKeyDirect>(&a)) {
        const auto& db = std::get<MatchKeyDirect>(b);
        c = order(da->vendor, db.vendor);
        if (c == 0) c = order(da->product, db.product);
        if (c == 0) c = compare_identity(da->identity, db.identity);
    } else {
        const auto& ua = std::get<MatchKeyUnknown>(a);
        const auto& ub = std::get<MatchKeyUnknown>(b);
        c = order(ua.slot, ub.slot);
        if (c == 0) c = compare_identity(ua.identity, ub.identity);
    }
    return c < 0;
}

}  // namespace velmora::agent_core
