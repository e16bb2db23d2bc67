/*
 * Polls the running executable on disk and, once it has been replaced, starts the new one and ends
 * this process. start_binary_watch takes a baseline fingerprint and hands the loop to a detached
 * thread, which feeds a reading per period to WatchState. A change must be read twice alike before
 * it counts, so a file still being copied does not set off a relaunch. The successor starts
 * through a shell script that sleeps first, which gives this process time to exit.
 */
#include "velmora/agent/self_restart.hpp"

#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "velmora/agent/executable.hpp"
#include "velmora/agent/process_exit.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/thread.hpp"
#include "velmora/platform/processes.hpp"

namespace velmora::agent {

namespace {

constexpr std::string_view kLog = "velmora_agent::self_restart";

// The path arrives as a positional parameter, not as script text, so spaces and quotes in it need
// no escaping. With -n, open starts a new instance even if the old one is still running.
constexpr std::string_view kBundleScript = "sleep 0.5; exec /usr/bin/open -g -n \"$1\"";
// shift drops the path, leaving just the agent's own arguments in "$@", and exec replaces the
// shell.
constexpr std::string_view kDirectScript = "path=$1; shift; sleep 0.5; exec \"$path\" \"$@\"";
// sh takes the first word after the script as $0, so this must stand before the path for the path
// to become $1.
constexpr std::string_view kShellName = "velmora-relaunch";

// The path's components without empty ones; `absolute` tells whether it began with '/'.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        // Drops "." as well but keeps "..": "/a//./b/.." gives a, b and "..".
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

bool has_app_extension(std::string_view name) {
    if (name == "..") return false;
    const auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension: "Velmora.app" passes and ".app" does
    // not.
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "app";
}

std::expected<void, std::string> spawn_relaunch(const std::vector<std::string>& argv) {
    platform::SpawnOptions options;
    // A session of its own keeps the shell clear of signals sent to this process's group.
    options.new_session = true;
    auto child = platform::spawn_child(argv, options);
    if (!child) return std::unexpected(std::string(std::strerror(child.error())));
    return {};  // never waited for: this process ends at once
}

}  // namespace

std::optional<ExecutableFingerprint> read_fingerprint(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999) return std::nullopt;
    return ExecutableFingerprint{static_cast<std::uint64_t>(st.st_size),
                                 static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                 static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::optional<std::string> bundle_of(std::string_view executable) {
    auto parts = components(executable);
    // The executable, its folder, that folder's parent, then the bundle.
    if (parts.size() < 4) return std::nullopt;
    // Counted from the end: "/Applications/Velmora.app/Contents/MacOS/agent" has 5 parts, so index
    // 1 is the bundle, and the loop below joins parts 0 and 1 to "/Applications/Velmora.app".
    const auto name = parts[parts.size() - 4];
    if (!has_app_extension(name)) return std::nullopt;
    std::string bundle = executable.starts_with('/') ? "/" : "";
    for (std::size_t i = 0; i + 3 < parts.size(); ++i) {
        if (i > 0) bundle += '/';
        bundle += parts[i];
    }
    return bundle;
}

std::vector<std::string> relaunch_argv(const std::string& executable,
                                       const std::vector<std::string>& args) {
    // A bundle is reopened by its path alone; the direct form passes `args` on.
    if (auto bundle = bundle_of(executable))
        return {"/bin/sh", "-c", std::string(kBundleScript), std::string(kShellName), *bundle};
    std::vector<std::string> argv{"/bin/sh", "-c", std::string(kDirectScript),
                                  std::string(kShellName), executable};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

WatchStep WatchState::observe(const std::optional<ExecutableFingerprint>& current) {
    // A missing file counts as unchanged, so a gap while the file is being replaced starts the
    // count afresh.
    if (!current || *current == baseline) {
        pending.reset();
        return WatchStep::Wait;
    }
    // With baseline A and the readings B, C, C, B and the first C wait and the second C
    // relaunches.
    if (pending != current) {
        pending = current;
        return WatchStep::Wait;
    }
    return WatchStep::Relaunch;
}

void watch_binary_updates(std::string path, ExecutableFingerprint baseline,
                          const BinaryWatchOptions& options) {
    WatchState state{baseline, std::nullopt};
    for (;;) {
        std::this_thread::sleep_for(options.period);  // resumes after an interruption
        if (state.observe(read_fingerprint(path)) != WatchStep::Relaunch) continue;
        VLOG_INFO(kLog, "executable changed on disk — relaunching as the new macOS agent",
                  log::field("path", path));
        const auto argv = relaunch_argv(path, options.args);
        auto started = options.spawn ? options.spawn(argv) : spawn_relaunch(argv);
        if (started) {
            if (!options.exit) exit_process(0);
            // A supplied exit may return, and the loop must then end, or it would go on to start
            // another successor.
            options.exit();
            return;
        }
        VLOG_WARN(kLog,
                  "could not schedule updated agent relaunch — keeping the current image and "
                  "retrying",
                  log::field("error", started.error()));
        // The changed file must be read twice again before the next try, which spaces failed
        // attempts two periods apart.
        state.pending.reset();
    }
}

void start_binary_watch(BinaryWatchOptions options) {
    auto path = options.executable ? options.executable() : current_executable();
    if (!path) {
        VLOG_WARN(kLog, "could not resolve own executable — binary-update watch disabled");
        return;
    }
    // Taken before the thread starts, so a replacement ahead of the first poll already counts as a
    // change.
    auto baseline = read_fingerprint(*path);
    if (!baseline) {
        VLOG_WARN(kLog, "could not stat own executable — binary-update watch disabled",
                  log::field("path", *path));
        return;
    }
    // Captured by value, because the detached thread outlives this call.
    auto body = [path = *path, baseline = *baseline, options = std::move(options)] {
        watch_binary_updates(path, baseline, options);
    };
    auto thread = base::spawn_thread("velmora-binary-watch", std::move(body));
    if (!thread) {
        VLOG_WARN(kLog, "could not spawn the binary-update watch thread",
                  log::field("error", thread.error()));
        return;
    }
    thread->detach();
}

}  // namespace velmora::agent
