// Applying an inventory snapshot of 12 configured devices (two receivers of six), with the
// device writes discarded: the CPU the core spends beyond the writes themselves.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "velmora/agent_core/settings_push.hpp"
#include "velmora/agent_core/write_requests.hpp"

namespace {

using namespace velmora;
using namespace velmora::agent_core;

// Builds a fixed inventory and a matching configuration, then times applying the one to an
// orchestrator made from the other. snapshot() and config() describe the same twelve slots, and
// both benchmarks install this class before the first apply, so that pushes end in these
// overrides. The first benchmark makes a new orchestrator for each iteration; the second keeps one
// that settled() has brought past its pushes, and asks for a new push before each apply when wake
// is set.
class DiscardWrites final : public DeviceWrites {
  public:
    // Handing the route to DoNotOptimize makes the compiler treat it as used, so the work of
    // building the argument stays in the measurement although the write goes nowhere.
    void dpi(const TargetRouteHandle&, std::optional<hid::DeviceRoute> route,
             std::uint32_t) override {
        benchmark::DoNotOptimize(route);
    }
    void smartshift(const TargetRouteHandle&, std::optional<hid::DeviceRoute> route,
                    hid::SmartShiftSettings) override {
        benchmark::DoNotOptimize(route);
    }
    void smartshift_toggle(const TargetRouteHandle&, std::optional<hid::DeviceRoute>) override {}
    void wheel_mode(const TargetRouteHandle&, std::optional<hid::DeviceRoute> route,
                    std::optional<hid::WheelResolution>, std::optional<bool>) override {
        benchmark::DoNotOptimize(route);
    }
    void lighting(hid::DeviceRoute route, hid::Rgb) override { benchmark::DoNotOptimize(route); }
};

std::vector<hid::InventoryEntry> snapshot() {
    std::vector<hid::InventoryEntry> entries;
    for (int r = 0; r < 2; ++r) {
        hid::InventoryEntry entry;
        entry.name = "USB Receiver";
        entry.receiver.vendor_id = 0x046D;
        entry.receiver.product_id = r == 0 ? 0xC548 : 0xC52B;
        entry.receiver.receiver_uid = fmt::format("5A3C9E17B2D04F6{}", r);
        for (std::uint8_t slot = 1; slot <= 6; ++slot) {
            hid::PairedDevice device;
            device.slot = slot;
            device.online = true;
            device.name = "MX Master 3S";
            hid::DeviceModelInfo info;
            // The number runs on across receivers so that no two devices share a serial: slot 6 of
            // the first receiver ends in 06 and slot 1 of the second, 1 * 6 + 1, in 07.
            info.serial_number = fmt::format("2214LZ0C9K{:02}", r * 6 + slot);
            info.model_ids = {0xB034, 0x4082, 0};
            info.extended_model_id = 2;
            device.model_info = info;
            device.capabilities = hid::Capabilities{true, true, true, true, true};
            entry.receiver.devices.push_back(device);
        }
        entries.push_back(entry);
    }
    return entries;
}

core::Config config() {
    core::Config c;
    for (int r = 0; r < 2; ++r) {
        for (int slot = 1; slot <= 6; ++slot) {
            // The key has to name a receiver and slot that snapshot() produces, here with the uid
            // in lower case: r = 1 and slot = 3 give the key selected below. Changing the uid or
            // the slot range in one function calls for the same change in the other.
            auto& d = c.devices[fmt::format("receiver:5a3c9e17b2d04f6{}:slot:{}", r, slot)];
            d.dpi = 1600;
            d.dpi_presets = {400, 800, 1600, 3200};
            d.smartshift = core::SmartShift{core::SmartShiftConfigMode::Ratchet, 20, 50};
            d.scroll_resolution = core::ScrollResolution::High;
            d.invert_scroll = true;
            d.lighting = core::Lighting{true, {0, 255, 127}, 80};
            d.bindings[core::BindableButton::Back] = core::Binding::gestures(
                {{core::GestureDirection::Up, core::Action::of(core::ActionKind::MissionControl)},
                 {core::GestureDirection::Click, core::Action::of(core::ActionKind::Copy)}});
            d.per_app_bindings["com.example.editor"] = {
                {core::BindableButton::Forward, core::Action::of(core::ActionKind::Redo)}};
        }
    }
    c.selected_device = "receiver:5a3c9e17b2d04f61:slot:3";
    return c;
}

// The first snapshot: every device arrives, is pushed, and the shared state is refreshed.
void BM_ApplySnapshotAllArrive(benchmark::State& state) {
    ScopedDeviceWrites scope(std::make_shared<DiscardWrites>());
    auto entries = snapshot();
    auto cfg = config();
    for (auto _ : state) {
        state.PauseTiming();
        // Made anew with the clock stopped, because an orchestrator that has already seen these
        // entries would no longer treat the devices as arriving.
        auto orchestrator = make_orchestrator(cfg);
        state.ResumeTiming();
        apply_inventory_snapshot(orchestrator, entries);
        benchmark::DoNotOptimize(orchestrator.live_devices.data());
    }
}
BENCHMARK(BM_ApplySnapshotAllArrive)->Unit(benchmark::kMicrosecond);

// An orchestrator that has applied the snapshot twice (past the second push).
Orchestrator settled(const std::vector<hid::InventoryEntry>& entries) {
    auto orchestrator = make_orchestrator(config());
    apply_inventory_snapshot(orchestrator, entries);
    apply_inventory_snapshot(orchestrator, entries);
    return orchestrator;
}

// The steady state of the 2 s poll (nothing pushed, no refresh), and a wake (every device
// pushed again over an unchanged list).
void BM_ApplySnapshotSettled(benchmark::State& state, bool wake) {
    ScopedDeviceWrites scope(std::make_shared<DiscardWrites>());
    auto entries = snapshot();
    // Has to follow the scope above, since settled() already applies the snapshot twice and those
    // pushes must be discarded too.
    auto orchestrator = settled(entries);
    for (auto _ : state) {
        // Inside the timed part, so the AfterWake figure includes the request as well as the apply
        // that answers it.
        if (wake) request_force_push(orchestrator);
        apply_inventory_snapshot(orchestrator, entries);
        benchmark::DoNotOptimize(orchestrator.live_devices.data());
    }
}
BENCHMARK_CAPTURE(BM_ApplySnapshotSettled, Unchanged, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApplySnapshotSettled, AfterWake, true)->Unit(benchmark::kMicrosecond);

}  // namespace
