/*
 * Builds the JSON from which the simulator makes its devices, from the inside out: features go
 * into a slot or a wired interface, slots into a receiver, and the outermost object holds the list
 * of interfaces. The functions share no state and return fresh values, so a test can edit a result
 * before writing it to a fixture.
 */
#pragma once
// Small simulator worlds for the end-to-end tests, built as JSON.

#include <nlohmann/json.hpp>
#include <string>

namespace e2e::fixtures {

using json = nlohmann::json;

inline json feature(const char* id, unsigned version, json extra = json::object()) {
    json f = {{"id", id}, {"version", version}};
    // The extra fields are laid over the two base ones, so a field named "id" or "version" would
    // replace the argument.
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
}

inline json mouse_features() {
    return json::array({
        feature("0x0001", 2),
        feature("0x0003", 4,
                {{"entity_count", 3},
                 {"unit_id", "a1b2c3d4"},
                 {"transports", json::array({"btle", "equad"})},
                 {"model_ids", json::array({"0xb034", "0x4082", 0})},
                 {"serial", "2149LZ0A5T18"}}),
        feature("0x0005", 3, {{"type", "mouse"}}),
        feature("0x1004", 3, {{"percent", 85}, {"level", "good"}, {"charging", "discharging"}}),
        feature("0x1b04", 5,
                {{"controls",
                  json::array({{{"cid", "0x0050"}, {"tid", "0x0038"}, {"flags", "0x0001"}},
                               {{"cid", "0x00c3"}, {"tid", "0x00a9"}, {"flags", "0x0330"}}})}}),
    });
}

inline json slot(unsigned n, const char* wpid, const char* kind, bool online, std::string name,
                 json features) {
    // The features sit under "device", just as in wired_keyboard(), so a paired and a wired device
    // are described alike.
    return {{"slot", n},        {"wpid", wpid}, {"kind", kind},
            {"online", online}, {"name", name}, {"device", {{"features", std::move(features)}}}};
}

inline json receiver(const char* key, const char* pid, const char* uid, json slots) {
    return {{"key", key},
            {"name", "USB Receiver"},
            {"product_id", pid},
            {"receiver", {{"uid", uid}, {"slots", std::move(slots)}}}};
}

// A wired keyboard with lighting (so it is recognised) and no model information.
inline json wired_keyboard() {
    return {{"key", "g915"},
            {"name", "G915"},
            {"product_id", "0xc33f"},
            {"device",
             {{"features",
               json::array({feature("0x0001", 1), feature("0x0005", 1, {{"type", "keyboard"}}),
                            feature("0x8070", 1)})}}}};
}

inline json world(json interfaces) {
    return {{"interfaces", std::move(interfaces)}};
}

}  // namespace e2e::fixtures
