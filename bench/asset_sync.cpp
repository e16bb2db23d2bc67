// A sync of 200 files from a local server beside curl fetching the same files one by one
// (one curl process, sequential transfers over one connection). Both write below
// $VELMORA_BENCH_DIR, else the temporary folder: point it at a disk-backed folder, since on a
// RAM-backed one the sync's flushes to the drive cost nothing.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora/assets/digest.hpp"
#include "velmora/assets/sync.hpp"

// Serves generated files and their index over loopback HTTP and times two clients that download
// them into folders under one temporary root. Fixture makes the bodies, the index with their
// digests and the server thread once; both benchmarks reach it through fixture() and take the
// origin, the root and, for curl, the list of paths from it. Each pass deletes its output folder
// with the clock stopped, so both clients start from nothing every time.
extern char** environ;

namespace {

// Has to stay a multiple of 10, since the fixture makes kFiles / 10 depots of ten files each: 200
// gives 20 depots. A remainder would be counted as processed items but not served.
constexpr int kFiles = 200;
constexpr std::size_t kFileSize = 32 * 1024;

struct Fixture {
    httplib::Server server;
    std::thread thread;
    std::string origin;
    std::vector<std::string> paths;  // "/dev<i>/front_ext<j>.png"
    std::string root;

    Fixture() {
        nlohmann::json index = {{"schema_version", 1}, {"devices", nlohmann::json::object()}};
        for (int d = 0; d < kFiles / 10; ++d) {
            nlohmann::json files = nlohmann::json::array();
            const std::string depot = "dev" + std::to_string(d);
            for (int f = 0; f < 10; ++f) {
                // The fill letter depends on depot and file: d = 3, f = 4 gives 'h', and d = 19, f
                // = 9 wraps round to 'c' (28 % 26 = 2).
                std::string body(kFileSize, static_cast<char>('a' + (d + f) % 26));
                const std::string name = "front_ext" + std::to_string(f) + ".png";
                files.push_back({{"name", name},
                                 {"sha256", velmora::assets::sha256_hex(body)},
                                 {"bytes", body.size()}});
                const std::string path = "/" + depot + "/" + name;
                paths.push_back(path);
                // Captures body by value because the handler answers requests long after this
                // iteration's string is gone.
                server.Get(path, [body](const httplib::Request&, httplib::Response& res) {
                    res.set_content(body, "image/png");
                });
            }
            index["devices"][depot] = {{"modelId", depot},
                                       {"displayName", depot},
                                       {"type", "mouse"},
                                       {"asset_path", depot + "/"},
                                       {"files", files}};
        }
        const std::string index_body = index.dump();
        server.Get("/index.json", [index_body](const httplib::Request&, httplib::Response& res) {
            res.set_content(index_body, "application/json");
        });
        server.set_tcp_nodelay(true);
        // Binding before the thread starts yields the port the system picked, which origin needs;
        // listen_after_bind then serves on that same socket.
        const int port = server.bind_to_any_port("127.0.0.1");
        origin = "http://127.0.0.1:" + std::to_string(port);
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const char* parent = std::getenv("VELMORA_BENCH_DIR");
        const std::filesystem::path base = (parent != nullptr && *parent != '\0')
                                               ? std::filesystem::path(parent)
                                               : std::filesystem::temp_directory_path();
        root = (base / "velmora-bench-sync-XXXXXX").string();
        if (::mkdtemp(root.data()) == nullptr) std::abort();
    }
    ~Fixture() {
        // stop() has to come first: it makes listen_after_bind return, and without that join()
        // would wait forever.
        server.stop();
        thread.join();
        std::filesystem::remove_all(root);
    }
};

Fixture& fixture() {
    // Built on the first call and shared by later ones, since the library may call a benchmark
    // function several times to settle its iteration count; destroyed at program exit.
    static Fixture f;
    return f;
}

void BM_AssetSync(benchmark::State& state) {
    Fixture& f = fixture();
    velmora::assets::init_http();
    const std::string out = f.root + "/sync";
    for (auto _ : state) {
        state.PauseTiming();
        // Files left from the previous pass could satisfy the sync's cache check and spare it the
        // downloads.
        std::filesystem::remove_all(out);
        std::ostringstream o, e;
        velmora::assets::SyncOptions options;
        options.out = &o;
        options.err = &e;
        state.ResumeTiming();
        auto result = velmora::assets::sync_assets({out, f.origin}, options);
        if (!result) state.SkipWithError(result.error().chained().c_str());
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
// Real time, because the work done on the server's threads, and for curl in a child process, is
// missing from the calling thread's CPU time.
BENCHMARK(BM_AssetSync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlOneByOne(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string out = f.root + "/curl";
    // Kept beside the output folder, not in it, so that deleting the output between passes leaves
    // the list in place.
    const std::string config = f.root + "/curl.conf";
    {
        // The enclosing block closes the stream, which flushes the list to the file before curl
        // reads it.
        std::ofstream c(config);
        c << "url = \"" << f.origin << "/index.json\"\noutput = \"" << out << "/index.json\"\n";
        for (const auto& p : f.paths)
            c << "url = \"" << f.origin << p << "\"\noutput = \"" << out << p << "\"\n";
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(out);
        state.ResumeTiming();
        std::string k = config;
        char name[] = "curl";
        char silent[] = "-sS";
        // Makes an HTTP error status a failed transfer instead of saving the error page as the
        // file.
        char fail[] = "--fail";
        char dirs[] = "--create-dirs";
        char k_flag[] = "-K";
        char* argv[] = {name, silent, fail, dirs, k_flag, k.data(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("curl not found");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CurlOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
