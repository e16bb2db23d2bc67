// One inventory pass over a Bolt receiver with six paired devices, on the simulator's device
// models in process: wall time and HID++ requests of a first pass (channels opened, every
// device fully probed) against a steady pass (channels reused, the cache answering; only the
// receiver's own queries and battery readings go out). The real budgets and the 1.5 s drain
// window apply, so a steady pass should take little more than the drain window.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "../libs/hid/tests/sim_access.hpp"
#include "velmora/hid/inventory.hpp"
#include "velmora/sim/world.hpp"

namespace {

using json = nlohmann::json;
using velmora::hid::InventoryScanner;
using velmora::hid::InventorySnapshot;

// The six devices built from this list differ here only in `percent`, which reaches the 0x1004
// entry alone.
json device_features(unsigned percent) {
    // Starts from id and version, then copies each key of `extra` over them, so an `extra` that
    // held "id" or "version" would replace the argument.
    auto f = [](const char* id, unsigned version, json extra = json::object()) {
        json out = {{"id", id}, {"version", version}};
        for (auto& [k, v] : extra.items()) out[k] = v;
        return out;
    };
    return json::array({
        f("0x0001", 2),
        f("0x0003", 4,
          {{"entity_count", 3u},
           {"unit_id", "a1b2c3d4"},
           {"transports", json::array({"btle", "equad"})},
           {"model_ids", json::array({"0xb034", "0x4082", 0u})},
           {"serial", "2149LZ0A5T18"}}),
        f("0x0005", 3, {{"type", "mouse"}}),
        f("0x1004", 3, {{"percent", percent}, {"level", "good"}, {"charging", "discharging"}}),
        f("0x1b04", 5),
        f("0x2121", 1, {{"has_invert", true}}),
        f("0x2201", 1, {{"dpi", 1000u}, {"dpi_list", json::array({400u, 800u, 1600u})}}),
    });
}

json six_device_world() {
    json slots = json::array();
    for (unsigned slot = 1; slot <= 6; ++slot) {
        // Six fixed characters, two hex digits and the terminator fill the nine bytes exactly:
        // slot 1 gives "a1b2c301". A longer prefix needs a larger array, or snprintf cuts the
        // digits that keep the slots distinct.
        char unit[9];
        std::snprintf(unit, sizeof unit, "a1b2c3%02x", slot);
        slots.push_back(
            {{"slot", slot},
             {"wpid", "0xb034"},
             {"kind", "mouse"},
             {"online", true},
             {"unit_id", unit},
             {"name", "MX Master 3S"},
             {"device", {{"protocol", "4.5"}, {"features", device_features(40 + slot)}}}});
    }
    // The only interface of the world, holding all six slots; `pass` aborts unless a scan yields
    // exactly one entry with six devices, so a change to either number must be made there too.
    json bolt = {{"key", "bolt"},
                 {"name", "USB Receiver"},
                 {"vendor_id", "0x046d"},
                 {"product_id", "0xc548"},
                 {"usage_page", "0xff00"},
                 {"usage", "0x0002"},
                 {"receiver", {{"uid", "8C1D4B2A99E04F21"}, {"slots", slots}}}};
    return {{"interfaces", json::array({bolt})}};
}

// `access` is built from `world`, so `world` has to stay declared first: members are constructed
// in declaration order and destroyed in reverse.
struct Bench {
    velmora::sim::World world;
    velmora::hid::testing::SimHidAccess access{world};
    Bench() {
        if (!world.load(six_device_world())) std::abort();
    }
};

// Runs one scan to its end on a context of its own. What lasts from one pass to the next lives in
// `scanner`, so the caller picks a first or a steady pass by handing in a new or a used one.
InventorySnapshot pass(InventoryScanner& scanner) {
    asio::io_context io;
    std::optional<InventorySnapshot> out;
    asio::co_spawn(io, velmora::hid::scan_inventory(scanner), [&](std::exception_ptr e, auto r) {
        // The order matters: `r` is dereferenced only after the exception and empty-result tests,
        // and entries[0] only once the size is known. Aborting keeps an incomplete scan from being
        // reported as a fast one.
        if (e || !r || r->entries.size() != 1 || r->entries[0].receiver.devices.size() != 6)
            std::abort();
        out = std::move(*r);
    });
    io.run();
    return std::move(*out);
}

// Both arguments are sums over all iterations. With a 1.5 s window, passes averaging 1.56 s give
// (1.56 - 1.5) / 1.5 * 100 = 4 percent beyond the drain.
void report(benchmark::State& state, double requests, double seconds) {
    const double passes = static_cast<double>(state.iterations());
    const double drain =
        std::chrono::duration<double>(velmora::hid::BoltProbeOptions{}.drain_window).count();
    state.counters["requests"] = requests / passes;
    state.counters["beyond_drain_pct"] = (seconds / passes - drain) / drain * 100.0;
}

void BM_InventoryFirstPass(benchmark::State& state) {
    Bench bench;
    double requests = 0, seconds = 0;
    for (auto _ : state) {
        // A new scanner per iteration keeps each pass a first one; building it falls outside
        // `seconds`, though inside the benchmark's own loop time.
        InventoryScanner scanner({}, &bench.access);
        bench.world.clear_trace();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(pass(scanner));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        requests += static_cast<double>(bench.world.trace().size());
    }
    report(state, requests, seconds);
}

void BM_InventorySteadyPass(benchmark::State& state) {
    Bench bench;
    InventoryScanner scanner({}, &bench.access);
    pass(scanner);  // opens the channel and fills the cache
    double requests = 0, seconds = 0;
    for (auto _ : state) {
        // Empties the trace before each pass, so the warm-up's requests and those of earlier
        // iterations are not counted again.
        bench.world.clear_trace();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(pass(scanner));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        requests += static_cast<double>(bench.world.trace().size());
    }
    report(state, requests, seconds);
}

// Wall time is used because a pass mostly waits, which CPU time would hide. The iteration count is
// fixed since every pass costs at least the drain window: three take 4.5 s or more.
BENCHMARK(BM_InventoryFirstPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InventorySteadyPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
