/*
 * Builds JSON descriptions of simulated interfaces and opens HID++ channels on them. The builders
 * nest: features go into a direct interface or a receiver slot, and the finished interfaces form
 * the array that World loads. World looks interfaces up by key, and what a channel writes lands in
 * the simulated world's trace, from which tests read it back as hex. Library coroutines go through
 * run(), which blocks the calling thread, so test bodies stay sequential.
 */
#pragma once
// Shared fixtures of the device-library tests: a simulated world served through the in-process
// HID access, short budgets, and a runner for one coroutine on a fresh single-threaded runtime.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../hidpp/tests/software_id_testing.hpp"
#include "sim_access.hpp"
#include "velmora/hid/inventory.hpp"
#include "velmora/hid/transport.hpp"
#include "velmora/sim/world.hpp"

namespace velmora::hid::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The work gets an io_context of its own, so run() may be called again inside a coroutine that
// another run() is driving. T must not be void, because the completion handler takes a value; a
// coroutine with nothing to report can return a bool.
template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
        error = e;
        // With an exception, asio passes a default-constructed value that means nothing, so the
        // result is filled only without one.
        if (!e) out.emplace(std::move(v));
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

// Budgets for logic tests: every wait is short, and a silent device costs one request timeout.
inline ScanOptions fast_options() {
    ScanOptions o;
    // Budgets hold several request timeouts of 150 ms: ten fit in the node budget of 1500 ms and
    // four in a slot budget of 600 ms, so one unanswered request does not use up its budget.
    o.node_budget = 1500ms;
    o.bolt.drain_window = 30ms;
    o.bolt.slot_budget = 600ms;
    o.unifying.drain_window = 30ms;
    o.unifying.slot_budget = 600ms;
    o.channel.request_timeout = 150ms;
    return o;
}

inline json feature(const char* id, unsigned version = 1, json extra = json::object()) {
    json f = {{"id", id}, {"version", version}};
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
}

// A mouse with model information (serial), type, battery, buttons, a wheel and DPI.
inline json full_mouse_features(unsigned percent = 85) {
    return json::array({
        feature("0x0001", 2),
        feature("0x0003", 4,
                {{"entity_count", 3u},
                 {"unit_id", "a1b2c3d4"},
                 {"transports", json::array({"btle", "equad"})},
                 {"model_ids", json::array({"0xb034", "0x4082", 0u})},
                 {"serial", "2149LZ0A5T18"}}),
        feature("0x0005", 3, {{"type", "mouse"}}),
        feature("0x1004", 3,
                {{"percent", percent}, {"level", "good"}, {"charging", "discharging"}}),
        feature("0x1b04", 5),
        feature("0x2121", 1, {{"has_invert", true}, {"has_switch", true}}),
        feature("0x2201", 1, {{"dpi", 1000u}, {"dpi_list", json::array({400u, 800u, 1600u})}}),
    });
}

// The default page and usage are a pair that enumerate_candidates() keeps; with a pair it drops,
// World::node() and World::open() cannot find the interface.
inline json direct_interface(std::string key, std::string name, const char* pid, json features,
                             const char* page = "0xff00", const char* usage = "0x0002") {
    return {{"key", key},
            {"name", name},
            {"vendor_id", "0x046d"},
            {"product_id", pid},
            {"usage_page", page},
            {"usage", usage},
            {"device", {{"protocol", "4.5"}, {"features", features}}}};
}

// A paired slot; a Unifying slot has no unit id (pass nullptr).
inline json bolt_slot(unsigned slot, const char* wpid, const char* kind, bool online,
                      const char* unit_id, std::string name, json features) {
    json s = {{"slot", slot}, {"wpid", wpid},
              {"kind", kind}, {"online", online},
              {"name", name}, {"device", {{"protocol", "4.5"}, {"features", features}}}};
    if (unit_id) s["unit_id"] = unit_id;
    return s;
}
inline json unifying_slot(unsigned slot, const char* wpid, const char* kind, std::string name,
                          json features, bool online = true) {
    return bolt_slot(slot, wpid, kind, online, nullptr, std::move(name), std::move(features));
}

inline json receiver_interface(std::string key, const char* pid, std::string uid, json slots) {
    return {{"key", key},
            {"name", "USB Receiver"},
            {"vendor_id", "0x046d"},
            {"product_id", pid},
            {"usage_page", "0xff00"},
            {"usage", "0x0002"},
            {"receiver", {{"uid", uid}, {"slots", slots}}}};
}

// Malformed JSON throws from parse(); text the simulator refuses records a failure, and the test
// goes on with default faults. ASSERT would not compile here, as it returns void from a function
// that has to return a value.
inline sim::Faults faults(const char* text) {
    auto f = sim::faults_from_json(json::parse(text));
    EXPECT_TRUE(f) << f.error();
    return f.value_or(sim::Faults{});
}

// A world with the given interfaces, served in process.
struct World {
    sim::World world;
    // Built from world, so it must stay declared below it: members initialise in declaration
    // order.
    SimHidAccess access{world};

    explicit World(json interfaces) {
        auto loaded = world.load(json{{"interfaces", std::move(interfaces)}});
        EXPECT_TRUE(loaded) << loaded.error();
    }
    std::uint64_t id(std::string_view key) const {
        auto iface = world.find_key(key);
        EXPECT_TRUE(iface) << key;
        return iface ? iface->info().id : 0;
    }
    // The tests pass index 0xFF to reach the directly attached device and std::nullopt for faults
    // of the interface itself, such as failing opens.
    void set_faults(std::string_view key, std::optional<std::uint8_t> index, const char* text) {
        auto set = world.set_faults(sim::Target::by_key(std::string(key)), index, faults(text));
        EXPECT_TRUE(set) << set.error();
    }
    // The reports written to an interface, as hex, in order.
    std::vector<std::string> writes(std::string_view key) const {
        const auto wanted = id(key);
        std::vector<std::string> out;
        for (const auto& t : world.trace())
            if (t.interface_id == wanted) out.push_back(sim::to_hex(t.data));
        return out;
    }
    // The same as hidpp::testing::request_text gives them: HID++ 2.0 software ids as 'x'.
    std::vector<std::string> requests(std::string_view key) const {
        return hidpp::testing::request_texts(writes(key));
    }
    std::size_t request_count() const { return world.trace().size(); }

    // Enumerates afresh on each call, so take the node before unplugging its interface. A key that
    // is no candidate records a failure and gives an empty node.
    HidNode node(std::string_view key) {
        auto nodes = run(enumerate_candidates(access));
        EXPECT_TRUE(nodes);
        for (auto& n : *nodes)
            if (n.id == id(key)) return n;
        ADD_FAILURE() << "no candidate " << key;
        return {};
    }
    OpenNode open(std::string_view key, hidpp::ChannelOptions options = fast_options().channel) {
        // The answer has two layers, an error or an optional node, and both must be filled before
        // the double dereference.
        auto opened = run(open_channel(node(key), options));
        EXPECT_TRUE(opened && *opened);
        return opened && *opened ? **opened : OpenNode{};
    }
};

}  // namespace velmora::hid::testing
