// SHA-256 of a 100 MB file: the sync's cache check beside coreutils' sha256sum.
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

void BM_Sha256sum(benchmark::State& state) {
    const std::string& path = big_file();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        std::string arg = path;
        char name[] = "sha256sum";
        char* argv[] = {name, arg.data(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("sha256sum not found");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha256sum failed");
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
