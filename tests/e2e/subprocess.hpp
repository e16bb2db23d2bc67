/*
 * run() gives the child the write ends of two pipes as standard output and error, with standard
 * input on /dev/null, and drains both read ends in one poll loop until each is closed. It then
 * reaps the child and returns text and status together as an Exited. spawn_program() turns the
 * strings into the null-terminated arrays posix_spawn takes, and base_environment() supplies the
 * variables tests usually start from. Failing to create the pipes or to spawn throws; a nonzero
 * exit status does not, so callers must check it.
 */
#pragma once
// Runs a program with exactly the given environment and collects what it printed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

struct Exited {
    int status = -1;  // exit status; -1 when killed by a signal
    std::string out;
    std::string err;
};

using Environment = std::map<std::string, std::string>;

// The variables a sanitised build needs to report its findings, plus `extra`.
inline Environment base_environment(const Environment& extra = {}) {
    Environment env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"LANG", "C.UTF-8"}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env[name] = value;
    // Copied last, so a caller's value replaces a default of the same name, as when a test points
    // HOME at its own folder.
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
}

// Safety net only: a hung child is killed so that the suite ends.
inline constexpr int kHangLimitMs = 120'000;

// posix_spawn of `program` with `args` after its name and exactly `env`; its result.
inline int spawn_program(pid_t& pid, const std::string& program,
                         const std::vector<std::string>& args, const Environment& env,
                         const posix_spawn_file_actions_t& actions) {
    // argv and envp hold bare pointers into these strings, so each vector must be complete before
    // a pointer is taken, and must live until posix_spawn returns.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    return posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
}

inline Exited run(const std::string& program, const std::vector<std::string>& args,
                  const Environment& env) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe descriptors themselves out of the child; the copies that dup2
    // puts on 1 and 2 do not carry the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    const int spawned = spawn_program(pid, program, args, env, actions);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, its own read loop would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("spawn failed: " + program);
    }

    Exited result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Both pipes are drained together: reading one to its end first could leave the child blocked
    // on the other once that was full. The limit applies to each wait, so it measures silence and
    // not total run time.
    while (open_count > 0) {
        const int ready = poll(fds, 2, kHangLimitMs);
        if (ready == 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents, and the read below then returns the 0 that
            // closes this pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe stays in the array without
                // waking the loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

}  // namespace e2e
