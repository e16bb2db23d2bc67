// The process table from /proc, signals, and children started with posix_spawn.

#include "velmora/platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <string_view>

extern char** environ;

namespace velmora::platform {

namespace {

// Accepts only text that is a number from end to end: "42" gives 42, while "42x", an empty string
// and a value too large for long give nothing. A leading minus is accepted, so callers check the
// sign themselves.
std::optional<long> parse_number(std::string_view text) {
    long value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// The Uid line lists the real, effective, saved and filesystem ids in that order, and only the
// first is taken. "Uid:\t1000\t0\t0\t0" therefore gives 1000.
std::optional<uid_t> real_uid(const std::string& status_path) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::string_view rest(line);
        rest.remove_prefix(4);
        while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' '))
            rest.remove_prefix(1);
        const auto end = rest.find_first_of("\t ");
        auto uid = parse_number(rest.substr(0, end));
        if (!uid || *uid < 0) return std::nullopt;
        return static_cast<uid_t>(*uid);
    }
    return std::nullopt;
}

// ready is set only after the init call succeeds, so an early return never destroys an
// uninitialised value. FileActions follows the same rule.
struct Attributes {
    posix_spawnattr_t value;
    bool ready = false;
    ~Attributes() {
        if (ready) posix_spawnattr_destroy(&value);
    }
};

struct FileActions {
    posix_spawn_file_actions_t value;
    bool ready = false;
    ~FileActions() {
        if (ready) posix_spawn_file_actions_destroy(&value);
    }
};

// Resets the caller's variable to -1, so a second call does nothing and cannot close a descriptor
// number that has been reused since.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Processes can exit while the directory is being read, so one whose name or uid can no longer be
// read is left out instead of failing the whole list. A root that cannot be opened gives an empty
// list.
std::vector<ProcessEntry> list_processes(const std::string& proc_root) {
    std::vector<ProcessEntry> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root.c_str()), &::closedir);
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Drops entries that are not processes, such as "self" or "meminfo".
        const auto pid = parse_number(entry->d_name);
        if (!pid || *pid <= 0) continue;
        const std::string base = proc_root + "/" + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        if (!comm || !std::getline(comm, name)) continue;
        auto uid = real_uid(base + "/status");
        if (!uid) continue;
        out.push_back({static_cast<pid_t>(*pid), *uid, std::move(name)});
    }
    return out;
}

// Signal 0 delivers nothing and only checks that the process exists and may be signalled. The
// error is the errno of kill.
std::expected<void, int> send_signal(pid_t pid, int signal) {
    if (pid <= 0) return std::unexpected(EINVAL);  // never a process group
    if (::kill(pid, signal) != 0) return std::unexpected(errno);
    return {};
}

std::expected<Child, int> spawn_child(const std::vector<std::string>& argv,
                                      const SpawnOptions& options) {
    if (argv.empty()) return std::unexpected(EINVAL);
    // The child receives C strings, so an embedded NUL would silently cut the argument short.
    for (const auto& arg : argv)
        if (arg.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // These pointers borrow from argv, which must stay unchanged until the spawn call returns.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    Attributes attributes;
    if (int rc = posix_spawnattr_init(&attributes.value); rc != 0) return std::unexpected(rc);
    attributes.ready = true;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask survive exec, so without these two settings the child
    // would inherit whatever this process ignores or blocks.
    posix_spawnattr_setsigdefault(&attributes.value, &all);
    posix_spawnattr_setsigmask(&attributes.value, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    if (int rc = posix_spawnattr_setflags(&attributes.value, flags); rc != 0)
        return std::unexpected(rc);

    FileActions actions;
    if (int rc = posix_spawn_file_actions_init(&actions.value); rc != 0) return std::unexpected(rc);
    actions.ready = true;
    if (options.null_stdin)
        posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    if (options.null_stdout)
        posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (options.stderr_mode == SpawnOptions::Stderr::Null) {
        posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
    } else if (options.stderr_mode == SpawnOptions::Stderr::Capture) {
        // Close-on-exec keeps other children from inheriting the write end, which would hold back
        // end of file on the read end. The copy made by dup2 lacks the flag and stays open in the
        // child as its stderr.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
        posix_spawn_file_actions_adddup2(&actions.value, pipe_fds[1], 2);
    }
    // Descriptors are close-on-exec already; this also covers any opened without the flag.
    posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

    pid_t pid = -1;
    // Both calls return the error number directly instead of setting errno. The child gets this
    // process's environment.
    const int rc =
        options.search_path
            ? posix_spawnp(&pid, args[0], &actions.value, &attributes.value, args.data(), environ)
            : posix_spawn(&pid, args[0], &actions.value, &attributes.value, args.data(), environ);
    // The parent must give up its write end, or the read loop in wait_child() would never see end
    // of file.
    close_fd(pipe_fds[1]);
    if (rc != 0) {
        close_fd(pipe_fds[0]);
        return std::unexpected(rc);
    }
    // The descriptor is -1 unless stderr is captured. Otherwise the caller holds it until
    // wait_child() closes it.
    return Child{pid, pipe_fds[0]};
}

// Drains stderr before reaping, because a child blocked on a full pipe would never exit.
std::expected<ChildExit, int> wait_child(Child child) {
    ChildExit result;
    if (child.stderr_fd >= 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(child.stderr_fd, buffer, sizeof buffer);
            if (n > 0) {
                // A chatty child cannot make us hold without bound.
                if (result.stderr_text.size() < 64 * 1024) result.stderr_text.append(buffer, n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        close_fd(child.stderr_fd);
    }
    for (;;) {
        int status = 0;
        if (::waitpid(child.pid, &status, 0) == child.pid) {
            result.wait_status = status;
            return result;
        }
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// On Linux a status of 256 gives "exit status: 1", 9 gives "signal: 9", and 139 (11 plus the core
// flag 128) gives "signal: 11 (core dumped)".
std::string describe_wait_status(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        std::string text = "signal: " + std::to_string(WTERMSIG(wait_status));
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    if (WIFSTOPPED(wait_status))
        return "stopped (not terminated) by signal: " + std::to_string(WSTOPSIG(wait_status));
    return "unknown wait status: " + std::to_string(wait_status);
}

}  // namespace velmora::platform
