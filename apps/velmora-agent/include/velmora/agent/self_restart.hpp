#pragma once
// Self-relaunch after an update: the thread velmora-binary-watch compares the executable's
// size and modification time with those at start every period; the same changed fingerprint
// on two polls in a row starts the new image through /bin/sh (after half a second, in a
// session of its own so that launchd's end of our process group spares it) and exits 0.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::agent {

struct ExecutableFingerprint {
    std::uint64_t size = 0;
    std::int64_t mtime_secs = 0;
    std::uint32_t mtime_nanos = 0;
    bool operator==(const ExecutableFingerprint&) const = default;
};

// One stat of `path`, links followed; none when it fails or the time is invalid.
std::optional<ExecutableFingerprint> read_fingerprint(const std::string& path);

// The bundle an executable runs from: its third ancestor, when that one's name has the
// extension "app" exactly.
std::optional<std::string> bundle_of(std::string_view executable);

// The relaunch command: /bin/sh with a fixed script and the paths as positional parameters.
std::vector<std::string> relaunch_argv(const std::string& executable,
                                       const std::vector<std::string>& args);

// What a poll decided.
enum class WatchStep { Wait, Relaunch };

struct WatchState {
    ExecutableFingerprint baseline;
    std::optional<ExecutableFingerprint> pending;

    // Feeds one poll's reading (none: the read failed).
    WatchStep observe(const std::optional<ExecutableFingerprint>& current);
};

struct BinaryWatchOptions {
    std::chrono::nanoseconds period = std::chrono::seconds(10);
    std::vector<std::string> args;  // the agent's own, after its program name
    // Empty members: the running executable, posix_spawn, exit_process(0).
    std::function<std::expected<std::string, std::string>()> executable;
    std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)> spawn;
    std::function<void()> exit;
};

// Starts the detached watch thread; its failures only log a WARN.
void start_binary_watch(BinaryWatchOptions options);

// The watch loop; returns only when `options.exit` does (after a relaunch was started).
void watch_binary_updates(std::string path, ExecutableFingerprint baseline,
                          const BinaryWatchOptions& options);

}  // namespace velmora::agent
