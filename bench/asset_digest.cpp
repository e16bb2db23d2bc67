// SHA-256 of a 100 MB file: the sync's cache check beside coreutils' sha256sum and OpenSSL.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velmora/assets/digest.hpp"

extern char** environ;

namespace {

constexpr std::size_t kSize = 100 * 1000 * 1000;

// One file for the whole run, removed at exit.
const std::string& big_file() {
    static const std::string path = [] {
        std::string p =
            (std::filesystem::temp_directory_path() / "velmora-bench-digest-XXXXXX").string();
        const int fd = ::mkstemp(p.data());
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (std::size_t done = 0; done < kSize; done += block.size()) {
            const std::size_t n = std::min(block.size(), kSize - done);
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
        }
        ::close(fd);
        std::atexit([] { std::filesystem::remove(big_file()); });
        return p;
    }();
    return path;
}

void BM_AssetDigest(benchmark::State& state) {
    const std::string& path = big_file();
    for (auto _ : state) {
        auto digest = velmora::assets::sha256_file_hex(path);
        if (!digest) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AssetDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

// One run of a digest tool over the file per iteration, its output discarded.
void run_tool(benchmark::State& state, std::vector<std::string> args) {
    const std::string& path = big_file();
    args.push_back(path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError((args[0] + " not found").c_str());
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError((args[0] + " failed").c_str());
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// coreutils' sha256sum: built without the CPU's SHA instructions here.
void BM_Sha256sum(benchmark::State& state) {
    run_tool(state, {"sha256sum"});
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

// OpenSSL picks the CPU's SHA extensions when there are any: the fastest tool at hand.
void BM_OpensslDgst(benchmark::State& state) {
    run_tool(state, {"openssl", "dgst", "-sha256"});
}
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
