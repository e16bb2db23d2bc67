// `velmora list` as a user runs it, against velmora-sim serving the demo desk (a Bolt receiver,
// a Unifying receiver and a wired keyboard): wall time of the whole process, scan passes and
// HID++ requests (from the simulator's trace) and the child's peak memory. The protocol forces
// the receivers' drain window on every pass (the receivers are probed concurrently) and a
// pause between passes; `over_forced_pct` is how far the wall time lies above those waits.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

namespace {

// The programs sit in bin/ beside this benchmark's own folder.
const std::string& program(const char* name) {
    static const std::filesystem::path bin =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
    static std::string sim = (bin / "velmora-sim").string();
    static std::string velmora = (bin / "velmora").string();
    return std::string_view(name) == "velmora-sim" ? sim : velmora;
}

}  // namespace

#define VELMORA_SIM_BIN (program("velmora-sim").c_str())
#include "../tests/e2e/sim_process.hpp"

namespace {

constexpr double kDrainWindowMs = 1500;
constexpr double kPassPauseMs = 300;

struct Child {
    double wall_ms = 0;
    long peak_rss_kb = 0;
    int status = -1;
};

Child run_list(const std::string& socket) {
    std::string velmora = program("velmora");
    std::vector<char*> argv{velmora.data(), const_cast<char*>("list"), nullptr};
    std::string sim = "VELMORA_SIM=" + socket;
    std::string home = "HOME=/nonexistent";
    std::vector<char*> envp{sim.data(), home.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Child out;
    if (posix_spawn(&pid, velmora.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return out;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    out.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out.peak_rss_kb = usage.ru_maxrss;
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

void BM_VelmoraListDemoDesk(benchmark::State& state) {
    const auto fixture = std::filesystem::path(__FILE__).parent_path().parent_path() / "sim" /
                         "fixtures" / "demo.json";
    e2e::Simulator sim(fixture);
    const auto bolt = sim.id_of("bolt");
    double requests = 0, passes = 0, peak_kb = 0, wall = 0, over = 0;
    for (auto _ : state) {
        sim.call("control.clear_trace");
        const Child child = run_list(sim.socket().string());
        if (child.status != 0) {
            state.SkipWithError("velmora list failed");
            break;
        }
        state.SetIterationTime(child.wall_ms / 1000);
        const auto trace = sim.trace();
        // One Bolt unique-id read per pass.
        const auto n = std::ranges::count_if(trace, [&](const auto& w) {
            return w.first == bolt && w.second.substr(2).starts_with("ff83fb");
        });
        const double forced = n * kDrainWindowMs + (n - 1) * kPassPauseMs;
        requests += static_cast<double>(trace.size());
        passes += static_cast<double>(n);
        peak_kb = std::max(peak_kb, static_cast<double>(child.peak_rss_kb));
        wall += child.wall_ms;
        over += 100 * (child.wall_ms - forced) / forced;
    }
    const double iterations = static_cast<double>(state.iterations());
    if (iterations == 0) return;
    state.counters["passes"] = passes / iterations;
    state.counters["hidpp_requests"] = requests / iterations;
    state.counters["wall_ms"] = wall / iterations;
    state.counters["over_forced_pct"] = over / iterations;
    state.counters["peak_rss_MB"] = peak_kb / 1024;
}
BENCHMARK(BM_VelmoraListDemoDesk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
