#pragma once
// A velmora-sim process on a private temporary socket, with a small client of its control
// side (one JSON request per line), for tests that run `velmora` against simulated devices.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A private temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "velmora-e2e-XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

class Simulator {
  public:
    // Serves `fixture` (a file) on a socket in a fresh private folder; `extra` are further
    // options of the program.
    explicit Simulator(const std::filesystem::path& fixture, std::vector<std::string> extra = {})
        : socket_(dir_.path() / "sim.sock") {
        std::vector<std::string> args{VELMORA_SIM_BIN, "--socket", socket_.string(), "--fixture",
                                      fixture.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string quiet = "VELMORA_LOG=warn";
        std::vector<char*> envp{quiet.data()};
        std::vector<std::string> inherited;
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) inherited.push_back(std::string(name) + "=" + v);
        for (auto& e : inherited) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("cannot start velmora-sim");
        if (pid_ == 0) {
            // The simulator ends with the test process, even when a test aborts.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            execve(VELMORA_SIM_BIN, argv.data(), envp.data());
            _exit(127);
        }
        // Readiness, not timing: wait until the socket answers (or the program has ended).
        for (int i = 0; i < 2000 && fd_ < 0; ++i) {
            fd_ = try_connect();
            if (fd_ >= 0) break;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("velmora-sim ended at start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd_ < 0) throw std::runtime_error("velmora-sim did not come up");
    }
    // Serves a fixture given as JSON text.
    static std::filesystem::path write_fixture(const TempDir& dir, const std::string& name,
                                               const nlohmann::json& fixture) {
        const auto path = dir.path() / name;
        std::ofstream(path) << fixture.dump(2);
        return path;
    }

    ~Simulator() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    const std::filesystem::path& socket() const { return socket_; }

    // One control request; the "ok" object, or an exception with the error text.
    nlohmann::json call(const std::string& method,
                        nlohmann::json params = nlohmann::json::object()) {
        const nlohmann::json request{{"id", ++next_id_}, {"method", method}, {"params", params}};
        const std::string line = request.dump() + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write to velmora-sim failed");
        for (;;) {
            auto answer = nlohmann::json::parse(read_line());
            if (!answer.contains("id") || answer["id"] != next_id_) continue;  // an event
            if (answer.contains("error"))
                throw std::runtime_error(answer["error"].get<std::string>());
            return answer["ok"];
        }
    }

    // The fixture key's current interface id.
    std::uint64_t id_of(const std::string& key) {
        const auto listed = call("control.list");
        for (const auto& i : listed["interfaces"])
            if (i["key"] == key) return i["id"].get<std::uint64_t>();
        throw std::runtime_error("no interface " + key);
    }

    // Every output report written so far, as lower-case hex, with its interface id.
    std::vector<std::pair<std::uint64_t, std::string>> trace() {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        const auto traced = call("control.trace");
        for (const auto& w : traced["writes"])
            out.emplace_back(w["id"].get<std::uint64_t>(), w["data"].get<std::string>());
        return out;
    }

  private:
    int try_connect() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        close(fd);
        return -1;
    }
    std::string read_line() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("velmora-sim closed the connection");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    TempDir dir_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int next_id_ = 0;
    std::string buffer_;
};

}  // namespace e2e
