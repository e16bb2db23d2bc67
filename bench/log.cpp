/*
 * Measures what a log statement costs its caller, once when the filter drops it and once when it
 * is let through. Both cases first install the same global "info" filter, with a sink that
 * discards events, so no output cost is included.
 */
#include "velmora/base/log.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace velmora::log;

struct NullSink final : Sink {
    void write(const Event& event) override { benchmark::DoNotOptimize(&event); }
};

// The process-wide subscriber as the CLI installs it by default ("info"), writing nowhere.
void install() {
    // A function-local static is initialised once per process, so the second benchmark's call does
    // not install again.
    static const bool installed =
        try_install_global(*Filter::parse("info"), std::make_shared<NullSink>());
    (void)installed;
}

void BM_FilteredOutTrace(benchmark::State& state) {
    install();
    std::uint16_t id = 0x2201;
    for (auto _ : state) {
        VLOG_TRACE("hidpp::channel", "sent request", hex_id_field("feature", id), field("len", 20),
                   field("device", "MX Master 3S"));
        // Makes the compiler assume `id` may have changed, so the field's work cannot be moved out
        // of the loop.
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_FilteredOutTrace);

void BM_AdmittedInfoIntoNullSink(benchmark::State& state) {
    install();
    std::uint16_t id = 0x2201;
    for (auto _ : state) {
        VLOG_INFO("velmora_hid::inventory", "device found", hex4_field("vid", 0x046d),
                  hex_id_field("feature", id), field("name", "MX Master 3S"));
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_AdmittedInfoIntoNullSink);

}  // namespace
