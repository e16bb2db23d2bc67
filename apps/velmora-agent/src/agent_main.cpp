/*
 * Starts the agent process: it takes the single-instance lock, starts the executable watch, loads
 * the configuration, and then splits the work between threads. The core runs on a detached thread,
 * which also starts and joins the workers of the async runtime, while the calling thread goes on
 * to the menu bar. The lock comes before the rest so that a second agent leaves without touching
 * anything further.
 */
#include "velmora/agent/agent_main.hpp"

#include <signal.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <thread>

#include "velmora/agent/core_loop.hpp"
#include "velmora/agent/self_restart.hpp"
#include "velmora/agent/takeover.hpp"
#include "velmora/agent/tray.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/thread.hpp"
#include "velmora/core/config.hpp"
#include "velmora/core/single_instance.hpp"

namespace velmora::agent {

namespace {

constexpr std::string_view kLog = "velmora_agent";
constexpr unsigned kWorkerThreads = 2;

// The multi-threaded runtime: an io_context run by worker threads that the core thread
// starts and, once the core has ended, stops and joins.
struct Runtime {
    asio::io_context io{static_cast<int>(kWorkerThreads)};
    // Keeps run() from returning while no task is queued. It is declared after io because it is
    // built from io's executor.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
};

void run_core_thread(const std::shared_ptr<Runtime>& runtime, core::Config config) {
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < kWorkerThreads; ++i) {
        // Workers hold a plain pointer to io. It stays valid because they are joined below, before
        // the caller's shared pointer can go.
        auto worker = base::spawn_thread("velmora-agent-rt", [io = &runtime->io] { io->run(); });
        if (worker) workers.push_back(std::move(*worker));
    }
    if (workers.empty()) {
        // Nothing would run the service's tasks; the core still runs on its own thread.
        auto worker = std::thread([io = &runtime->io] { io->run(); });
        workers.push_back(std::move(worker));
    }
    run_core(runtime->io, std::move(config));
    // Dropping the runtime ends the RPC service, the pairing bridge and the ticker.
    runtime->work.reset();
    // Resetting the guard alone would let run() go on until pending work drained; stop makes the
    // workers return without waiting for it, so the joins can finish.
    runtime->io.stop();
    for (auto& w : workers) w.join();
}

// Under the simulator, tests may shorten the executable watch's period.
std::chrono::nanoseconds binary_watch_period() {
    const char* sim = std::getenv("VELMORA_SIM");
    const char* ms = std::getenv("VELMORA_SIM_BINARY_WATCH_MS");
    if (sim != nullptr && *sim != '\0' && ms != nullptr) {
        char* end = nullptr;
        const long value = std::strtol(ms, &end, 10);
        // The whole string must be a positive number: "250" gives 250 ms, while "250ms", "0" and
        // an empty value fall through to ten seconds.
        if (end != ms && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
    }
    return std::chrono::seconds(10);
}

}  // namespace

int agent_main(int argc, char** argv) {
    // A client that goes away must not end the agent.
    ::signal(SIGPIPE, SIG_IGN);
    log::try_install_global(log::Filter::from_env(), log::make_stderr_sink());

    // A local of this frame, so the lock stays held while the menu bar runs.
    std::optional<core::SingleInstanceLock> lock;
    if (auto acquired = core::acquire_single_instance_lock()) {
        lock = std::move(*acquired);
    } else if (acquired.error().kind() == core::SingleInstanceError::Kind::AlreadyHeld) {
        // An empty result means the running agent was not replaced, so this process gives way.
        lock = take_over_stale_agent();
        if (!lock) {
            VLOG_INFO(kLog, "another velmora-agent is already running — exiting",
                      log::field("path", acquired.error().path()));
            return 0;
        }
        VLOG_INFO(kLog, "replaced a stale agent — continuing as the new one");
    } else {
        VLOG_WARN(kLog, "single-instance check failed — exiting",
                  log::field("error", acquired.error().display()));
        return 0;
    }

    BinaryWatchOptions watch;
    watch.period = binary_watch_period();
    // Starts at 1 to leave out the program name.
    for (int i = 1; i < argc; ++i) watch.args.emplace_back(argv[i]);
    start_binary_watch(std::move(watch));

    core::Config config;
    if (auto loaded = core::load_config()) {
        config = std::move(*loaded);
    } else {
        VLOG_WARN(kLog, "could not load config.toml; using defaults",
                  log::field("error", loaded.error().display()));
    }

    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::exception& e) {
        VLOG_WARN(kLog, "could not initialise the async runtime; exiting",
                  log::field("error", e.what()));
        return 0;  // the lock goes with the frame
    }

    // Read before config is moved into the core thread's closure below.
    const bool show_in_menu_bar = config.app_settings.show_in_menu_bar;
    auto core_thread = base::spawn_thread(
        "velmora-agent-core", [runtime = std::shared_ptr<Runtime>(std::move(runtime)),
                               config = std::make_shared<core::Config>(std::move(config))] {
            run_core_thread(runtime, std::move(*config));
        });
    if (!core_thread) {
        VLOG_WARN(kLog, "could not spawn the agent core thread; exiting",
                  log::field("error", core_thread.error()));
        return 0;
    }
    // Destroying a std::thread that is still joinable would terminate the process.
    core_thread->detach();
    run_menu_bar(show_in_menu_bar);
}

}  // namespace velmora::agent
