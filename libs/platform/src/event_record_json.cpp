/*
 * Turns event records and registry properties into JSON objects, and reads registry properties
 * back. An event has a shared part followed by members that depend on its kind, so a reader looks
 * at "kind" before expecting "button" or "wheels". An absent property is written as null, and the
 * reader treats null, a missing member and a wrong type alike, so absence survives a round trip.
 */
#include "event_record_json.hpp"

#include <string>

#include "event_records.hpp"

namespace velmora::platform::detail {

using nlohmann::json;

json to_json(const EventRecord& r) {
    json fields = json::object();
    // JSON member names are strings, so field 11 with value 4 becomes "11": 4.
    for (const auto& [number, value] : r.fields) fields[std::to_string(number)] = value;
    json out = {{"kind", event_kind_name(r.kind)},
                {"type", r.type},
                {"x", r.location.x},
                {"y", r.location.y},
                {"flags", r.flags},
                {"fields", std::move(fields)}};
    switch (r.kind) {
        case EventKind::Plain:
            break;
        case EventKind::Mouse:
            out["button"] = r.mouse_button;
            break;
        case EventKind::Keyboard:
            out["key_code"] = r.key_code;
            out["key_down"] = r.key_down;
            break;
        case EventKind::Scroll:
            out["unit"] = r.unit == ScrollUnit::Pixel ? "pixel" : "line";
            out["wheel_count"] = r.wheel_count;
            out["wheels"] = r.wheels;
            break;
        case EventKind::SystemDefined:
            out["subtype"] = r.subtype;
            out["data1"] = r.data1;
            out["data2"] = r.data2;
            break;
    }
    return out;
}

json to_json(const RegistryProperties& p) {
    auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
    return {{"product", opt(p.product)},
            {"VendorID", opt(p.vendor_id)},
            {"idVendor", opt(p.id_vendor)},
            {"ProductID", opt(p.product_id)},
            {"idProduct", opt(p.id_product)}};
}

// A non-object such as null means no entry, while an empty object gives an entry with every
// property absent.
std::optional<RegistryProperties> registry_properties_from_json(const json& value) {
    if (!value.is_object()) return std::nullopt;
    RegistryProperties p;
    if (auto it = value.find("product"); it != value.end() && it->is_string())
        p.product = it->get<std::string>();
    auto number = [&](const char* name) -> std::optional<std::int64_t> {
        auto it = value.find(name);
        if (it == value.end() || !it->is_number_integer()) return std::nullopt;
        // get<std::int64_t>() would turn 9223372036854775808 into a negative number, so values
        // above INT64_MAX count as absent.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
        return it->get<std::int64_t>();
    };
    p.vendor_id = number("VendorID");
    p.id_vendor = number("idVendor");
    p.product_id = number("ProductID");
    p.id_product = number("idProduct");
    return p;
}

}  // namespace velmora::platform::detail
