// Cost of the hook handler per event, on the paths the system's input waits for: pointer
// motion with no button held, a plain remapped button (its action posted), and a gesture
// hold with its motion. The tap runs in the system's input path and the system disables a
// slow tap: p99 should stay under 20 us. Each call is timed on its own; the p50 and p99 of
// those times are reported as counters (ns).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "velmora/hook/hook_runtime.hpp"
#include "velmora/platform/synthetic_input.hpp"

namespace {

namespace ac = velmora::agent_core;
using velmora::core::Action;
using velmora::core::ActionKind;
using velmora::core::BindableButton;
using velmora::hook::HookButton;
using velmora::hook::HookEvent;
using velmora::hook::HookMotion;

struct Setup {
    // Posts nothing (a DEBUG line that the default filter drops), as on Linux.
    std::unique_ptr<velmora::platform::SyntheticInput> input =
        velmora::platform::make_linux_synthetic_input();
    velmora::inject::Injector injector{*input};
    ac::HookMapsHandle maps = std::make_shared<ac::Shared<ac::HookMaps>>();
    velmora::hook::HookRuntime runtime{maps, std::make_shared<ac::Shared<ac::DpiCycle>>(), nullptr,
                                       std::make_shared<ac::EventMonitor>(), injector};
    Setup() {
        maps->write([](ac::HookMaps& m) {
            m.buttons = ac::default_button_actions();
            m.buttons[BindableButton::RightClick] = Action::of(ActionKind::Copy);
            m.gestures[BindableButton::MiddleClick] = ac::default_gesture_actions();
        });
    }
};

// Times each handler call of `script` (repeated) and reports the percentiles.
void run_timed(benchmark::State& state, const std::vector<HookEvent>& script) {
    Setup s;
    std::vector<std::int64_t> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        for (const auto& event : script) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(s.runtime.handle_hook_event(event));
            const auto end = std::chrono::steady_clock::now();
            if (samples.size() < samples.capacity())
                samples.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        }
    }
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))]);
    };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}

void BM_Motion(benchmark::State& state) {
    run_timed(state, {HookMotion{3, -1}});
}
BENCHMARK(BM_Motion);

void BM_PlainButtonRemapped(benchmark::State& state) {
    run_timed(state, {HookButton{1, true}, HookButton{1, false}});
}
BENCHMARK(BM_PlainButtonRemapped);

void BM_PlainButtonIdentity(benchmark::State& state) {
    run_timed(state, {HookButton{0, true}, HookButton{0, false}});
}
BENCHMARK(BM_PlainButtonIdentity);

// A hold of the gesture owner with motion that never makes a swipe, then its click.
void BM_GestureHold(benchmark::State& state) {
    std::vector<HookEvent> script{HookButton{2, true}};
    for (int i = 0; i < 16; ++i) script.push_back(HookMotion{i % 2 ? 2 : -2, 1});
    script.push_back(HookButton{2, false});
    run_timed(state, script);
}
BENCHMARK(BM_GestureHold);

}  // namespace
