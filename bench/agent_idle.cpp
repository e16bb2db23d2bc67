// velmora-agent at rest, as it spends most of its life: started against velmora-sim serving a
// Bolt receiver with a mouse and a keyboard online, then left alone for a minute (the
// environment variable VELMORA_BENCH_IDLE_S changes the span). Reported for the agent and,
// beside it, for velmora-sim: CPU (user + system time from /proc, as a percentage of one
// core over the span) and peak resident memory. Beside them: how often the agent's threads
// woke, and what that many wake-ups of a thread that does nothing would cost here, since on
// a virtual machine a wake-up alone can cost tens of microseconds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

const std::filesystem::path& bin_dir() {
    static const std::filesystem::path bin =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
    return bin;
}
const std::string kSim = (bin_dir() / "velmora-sim").string();

}  // namespace

#define VELMORA_SIM_BIN (kSim.c_str())
#include "../tests/e2e/sim_process.hpp"

namespace {

namespace fs = std::filesystem;

// utime + stime in clock ticks (fields 14 and 15 of /proc/<pid>/stat).
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Run count of every thread of `pid` (schedstat's third field): how often it woke.
long wake_count(pid_t pid) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long run_ns = 0, wait_ns = 0, runs = 0;
        if (in >> run_ns >> wait_ns >> runs) total += static_cast<long>(runs);
    }
    return total;
}

// CPU time a thread spends per wake-up when it does nothing but sleep 20 ms at a time: what
// this machine charges for a wake-up alone, whatever the woken code does.
double wake_cost_us() {
    constexpr int kWakes = 50;
    timespec before{}, after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    for (int i = 0; i < kWakes; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    const double ns = static_cast<double>(after.tv_sec - before.tv_sec) * 1e9 +
                      static_cast<double>(after.tv_nsec - before.tv_nsec);
    return ns / kWakes / 1000.0;
}

// VmHWM in kB.
long peak_rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// Our velmora-sim child (the Simulator keeps its pid to itself).
pid_t child_named(const std::string& name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string got;
        std::getline(comm, got);
        if (got != name) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) return pid;
    }
    return -1;
}

void BM_AgentIdle(benchmark::State& state) {
    const char* span_env = std::getenv("VELMORA_BENCH_IDLE_S");
    const int span_s = span_env ? std::max(1, std::atoi(span_env)) : 60;
    const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double wake_cost = wake_cost_us();
    for (auto _ : state) {
        e2e::TempDir home;
        e2e::Simulator sim(fs::path(VELMORA_FIXTURES) / "bolt-mouse-keyboard.json");
        const pid_t sim_pid = child_named("velmora-sim");
        const std::string agent = (bin_dir() / "velmora-agent").string();
        std::vector<std::string> env_s{"HOME=" + home.path().string(),
                                       "XDG_CONFIG_HOME=" + (home.path() / "cfg").string(),
                                       "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                                       "VELMORA_SIM=" + sim.socket().string(),
                                       "VELMORA_LOG=warn",
                                       "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(agent.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, agent.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            state.SkipWithError("cannot start velmora-agent");
            return;
        }
        // Up once its socket answers; then the first scans settle before the span starts.
        const auto socket = home.path() / "run/velmora/agent.sock";
        for (int i = 0; i < 2000 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long agent_start = cpu_ticks(pid);
        const long sim_start = cpu_ticks(sim_pid);
        const long wakes_start = wake_count(pid);
        std::this_thread::sleep_for(std::chrono::seconds(span_s));
        const long agent_used = cpu_ticks(pid) - agent_start;
        const long sim_used = cpu_ticks(sim_pid) - sim_start;
        const double wakes_per_s = static_cast<double>(wake_count(pid) - wakes_start) / span_s;
        state.counters["agent_cpu_pct"] = 100.0 * agent_used / ticks_per_s / span_s;
        state.counters["agent_wakes_per_s"] = wakes_per_s;
        // The part of the agent's CPU that the wake-ups cost on their own on this machine.
        state.counters["wake_cost_us"] = wake_cost;
        state.counters["wake_floor_pct"] = wakes_per_s * wake_cost / 1e4;
        state.counters["agent_peak_rss_kb"] = static_cast<double>(peak_rss_kb(pid));
        state.counters["sim_cpu_pct"] = 100.0 * sim_used / ticks_per_s / span_s;
        state.counters["sim_peak_rss_kb"] = static_cast<double>(peak_rss_kb(sim_pid));
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_AgentIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
