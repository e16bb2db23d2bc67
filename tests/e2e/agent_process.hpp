#pragma once
// velmora-agent running in the background: its standard error is collected by a thread, and
// tests wait for a line to appear (an event, never a sleep) or for the process to end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "subprocess.hpp"

namespace e2e {

class Background {
  public:
    Background(const std::string& program, const std::vector<std::string>& args,
               const Environment& env) {
        int err_pipe[2];
        if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int spawned = spawn_program(pid_, program, args, env, actions);
        posix_spawn_file_actions_destroy(&actions);
        close(err_pipe[1]);
        if (spawned != 0) {
            close(err_pipe[0]);
            throw std::runtime_error("cannot start " + program);
        }
        reader_ = std::thread([this, fd = err_pipe[0]] {
            char chunk[4096];
            for (;;) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard lock(mutex_);
                if (n <= 0) {
                    closed_ = true;
                    changed_.notify_all();
                    break;
                }
                err_.append(chunk, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            close(fd);
        });
    }
    ~Background() {
        if (!status_) kill(SIGKILL);
        if (reader_.joinable()) reader_.join();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until standard error holds a line containing `text` (the line), or the stream
    // closed (none). `after` skips that many earlier matches.
    std::optional<std::string> wait_for(const std::string& text, std::size_t after = 0) {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::size_t seen = 0;
            for (std::size_t pos = 0; (pos = err_.find(text, pos)) != std::string::npos; ++pos) {
                const auto start = err_.rfind('\n', pos);
                const auto end = err_.find('\n', pos);
                if (end == std::string::npos) break;  // the line is not complete yet
                if (seen++ == after)
                    return err_.substr(start == std::string::npos ? 0 : start + 1,
                                       end - (start == std::string::npos ? 0 : start + 1));
            }
            if (closed_) return std::nullopt;
            if (changed_.wait_for(lock, std::chrono::milliseconds(kHangLimitMs)) ==
                std::cv_status::timeout)
                return std::nullopt;
        }
    }

    std::string err() {
        std::lock_guard lock(mutex_);
        return err_;
    }

    void kill(int signal = SIGTERM) {
        if (!status_) ::kill(pid_, signal);
    }

    // The exit status (-1 when a signal ended it), once it has ended.
    int wait() {
        if (!status_) {
            int wstatus = 0;
            while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
            }
            status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        }
        if (reader_.joinable()) reader_.join();
        return *status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string err_;
    bool closed_ = false;
};

// An agent's own home folder: config.toml under cfg/velmora, its socket under run.
inline void write_agent_config(const std::filesystem::path& home, std::string_view text) {
    std::filesystem::create_directories(home / "cfg/velmora");
    std::ofstream(home / "cfg/velmora/config.toml") << text;
}

// base_environment for an agent living in `home`, plus `extra`.
inline Environment agent_environment(const std::filesystem::path& home,
                                     const Environment& extra = {}) {
    Environment env{{"HOME", home.string()},
                    {"XDG_CONFIG_HOME", (home / "cfg").string()},
                    {"XDG_RUNTIME_DIR", (home / "run").string()}};
    for (const auto& [k, v] : extra) env[k] = v;
    return base_environment(env);
}

}  // namespace e2e
