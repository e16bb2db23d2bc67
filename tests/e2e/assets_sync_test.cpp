// `velmora assets sync` as a user runs it: against local HTTP servers on 127.0.0.1, in a
// temporary HOME, checking what it prints, how it ends and what it leaves on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.hpp"

namespace {

namespace fs = std::filesystem;

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velmora-e2e-assets-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// An HTTP server on 127.0.0.1 and an ephemeral port, serving from its own thread, counting
// requests per path.
class Server {
  public:
    Server() = default;
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    httplib::Server& http() { return server_; }
    void start() {
        auto requests = requests_;
        server_.set_logger(
            [requests](const httplib::Request&, const httplib::Response&) { ++*requests; });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("bind failed");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Connections queue on the bound socket, so this only keeps stop() from racing listen.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Answers `path` with the statuses in turn (the last one repeats) and `body` with a 200.
    // Handlers are registered before start().
    void serve(const std::string& path, std::string body, std::vector<int> statuses = {200}) {
        auto counts = counts_;
        (*counts)[path];  // the server thread only reads the map
        server_.Get(path, [counts, path, body, statuses](const httplib::Request&,
                                                         httplib::Response& res) {
            const int n = counts->at(path)++;
            res.status = statuses[std::min<std::size_t>(n, statuses.size() - 1)];
            res.set_content(res.status == 200 ? body : "unavailable", "application/octet-stream");
        });
    }
    int count(const std::string& path) const {
        auto it = counts_->find(path);
        return it == counts_->end() ? 0 : it->second.load();
    }
    // Every request, whether a handler answered it or not.
    int requests() const { return requests_->load(); }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::shared_ptr<std::map<std::string, std::atomic<int>>> counts_ =
        std::make_shared<std::map<std::string, std::atomic<int>>>();
    std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
};

struct File {
    std::string name;
    std::string content;
};

struct Device {
    std::string depot;
    std::string asset_path;  // "devices/mx/"
    std::vector<File> files;
};

std::string make_index(const std::vector<Device>& devices) {
    nlohmann::json j;
    j["schema_version"] = 1;
    j["devices"] = nlohmann::json::object();
    for (const auto& d : devices) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& f : d.files)
            files.push_back(
                {{"name", f.name}, {"sha256", sha256_hex(f.content)}, {"bytes", f.content.size()}});
        j["devices"][d.depot] = {{"modelId", "m-" + d.depot},
                                 {"displayName", "Device " + d.depot},
                                 {"type", "mouse"},
                                 {"asset_path", d.asset_path},
                                 {"files", files}};
    }
    return j.dump();
}

std::string file_path(const Device& d, const File& f) {
    return "/" + d.asset_path + f.name;
}

// Serves the index and every file of `devices` with its true content. Must precede start().
void serve_catalogue(Server& server, const std::vector<Device>& devices) {
    server.serve("/index.json", make_index(devices));
    for (const auto& d : devices)
        for (const auto& f : d.files) server.serve(file_path(d, f), f.content);
}

const std::vector<Device> kCatalogue = {
    {"mx-master",
     "devices/mx/",
     {{"core_metadata.json", R"({"hotspots":[]})"},
      {"front_core.png", std::string(300000, 'F')},
      {"notes.txt", "not a bundle file"},
      {"side.png", "SIDE"}}},
    {"k380", "devices/k380/", {{"metadata.json", "{}"}, {"front.png", "PNG"}}},
    {"bare", "devices/bare/", {}},
};

constexpr std::string_view kBareWarnings =
    "  WARN bare: no hotspot metadata (core_metadata.json / metadata.json)\n"
    "  WARN bare: no hero render (front_core.png / front.png)\n";

class AssetsSync : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(home()); }

    fs::path home() const { return dir.path() / "home"; }
    // Not yet there: the run creates it with its parents.
    fs::path out() const { return dir.path() / "work" / "assets"; }

    // Logging off unless asked for, so that standard error holds only the command's lines.
    e2e::Environment env(const e2e::Environment& extra = {}) const {
        e2e::Environment e{{"HOME", home().string()}, {"VELMORA_LOG", ""}};
        for (const auto& [k, v] : extra) e[k] = v;
        return e2e::base_environment(e);
    }

    e2e::Exited sync(const std::string& origin, const e2e::Environment& extra = {}) const {
        return e2e::run(VELMORA_BIN, {"assets", "sync", "--base", origin, "--out", out().string()},
                        env(extra));
    }

    std::string skip_note() const {
        return "  skipping pruning: " + out().string() + " held no index.json before this run\n";
    }

    // Names in the tree below `root` that look like uncommitted temporary files.
    static std::vector<std::string> leftovers(const fs::path& root) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(".")) out.push_back(e.path().string());
        }
        return out;
    }

    TempDir dir;
};

TEST_F(AssetsSync, FirstRunFetchesEveryBundleFileAndTheSecondOnlyHitsTheCache) {
    Server server;
    serve_catalogue(server, kCatalogue);
    server.start();

    const auto first = sync(server.origin());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "asset source: " + server.origin() +
                             "\n"
                             "index.json: 3 devices\n"
                             "  k380/metadata.json (2 B)\n"
                             "  k380/front.png (3 B)\n"
                             "  mx-master/core_metadata.json (15 B)\n"
                             "  mx-master/front_core.png (300000 B)\n"
                             "  mx-master/side.png (4 B)\n"
                             "done: 5 fetched, 0 cache-hit, 0.3 MB total under " +
                             out().string() + "\n");
    EXPECT_EQ(first.err, skip_note() + std::string(kBareWarnings));

    EXPECT_EQ(read_file(out() / "index.json"), make_index(kCatalogue));
    EXPECT_EQ(entries(out()),
              (std::vector<std::string>{"bare", "index.json", "k380", "mx-master"}));
    EXPECT_EQ(entries(out() / "mx-master"),
              (std::vector<std::string>{"core_metadata.json", "front_core.png", "side.png"}));
    EXPECT_TRUE(entries(out() / "bare").empty());
    for (const auto& d : kCatalogue)
        for (const auto& f : d.files)
            if (f.name != "notes.txt") {
                EXPECT_EQ(read_file(out() / d.depot / f.name), f.content);
            }
    EXPECT_EQ(server.count("/devices/mx/notes.txt"), 0);
    EXPECT_TRUE(leftovers(out()).empty());

    const auto second = sync(server.origin());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "asset source: " + server.origin() +
                              "\n"
                              "index.json: 3 devices\n"
                              "done: 0 fetched, 5 cache-hit, 0.3 MB total under " +
                              out().string() + "\n");
    EXPECT_EQ(second.err, kBareWarnings);
    EXPECT_EQ(server.count("/index.json"), 2);
    EXPECT_EQ(server.count("/devices/mx/front_core.png"), 1);
    EXPECT_EQ(server.count("/devices/k380/metadata.json"), 1);
}

TEST_F(AssetsSync, LogLinesGoToStandardErrorOnly) {
    Server server;
    serve_catalogue(server, kCatalogue);
    server.start();
    const auto r = e2e::run(VELMORA_BIN,
                            {"assets", "sync", "--base", server.origin(), "--out", out().string()},
                            env({{"VELMORA_LOG", "debug"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("asset source selected"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fetching file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(server.origin() + "/devices/k380/front.png"), std::string::npos);
    EXPECT_EQ(r.out.find("fetching"), std::string::npos) << r.out;
    EXPECT_EQ(lines(r.out).size(), 8u) << r.out;
}

// A body that does not match the catalogue never reaches the target's name, and an older
// copy there stays as it was.
TEST_F(AssetsSync, ChecksumMismatchFailsAndLeavesNoFileBehind) {
    for (const bool earlier_copy : {false, true}) {
        SCOPED_TRACE(earlier_copy ? "with an earlier copy" : "without a copy");
        const fs::path target = out() / "k380" / "front.png";
        fs::remove_all(out());
        if (earlier_copy) write_file(target, "old front");

        const Device listed{"k380", "devices/k380/", {{"front.png", "GOOD PNG"}}};
        Server server;
        server.serve("/index.json", make_index({listed}));
        server.serve("/devices/k380/front.png", "EVIL PNG");
        server.start();

        const auto r = sync(server.origin());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "asset source: " + server.origin() + "\nindex.json: 1 devices\n");
        const std::string expected_error =
            "Error: downloaded asset checksum mismatch for "
            "front.png: expected " +
            sha256_hex("GOOD PNG") + ", got " + sha256_hex("EVIL PNG") + "\n";
        EXPECT_TRUE(r.err.ends_with(expected_error)) << r.err;
        if (earlier_copy)
            EXPECT_EQ(read_file(target), "old front");
        else
            EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(entries(out() / "k380"), earlier_copy ? std::vector<std::string>{"front.png"}
                                                        : std::vector<std::string>{});
        EXPECT_TRUE(leftovers(out()).empty());
    }
}

// Catalogue names become single path components or the run stops; nothing is written or
// fetched outside the destination.
TEST_F(AssetsSync, UnsafeNamesStopTheRun) {
    struct Case {
        std::string depot;
        std::string file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"..", "front.png", R"(asset depot must be a single safe path component, got "..")"},
        {"a/b", "front.png", R"(asset depot must be a single safe path component, got "a/b")"},
        {"a\\b", "front.png", R"(asset depot must be a single safe path component, got "a\\b")"},
        {".", "front.png", R"(asset depot must be a single safe path component, got ".")"},
        {"k380", "front_ext/../../../escape.png",
         R"(asset file name must be a single safe path component, got "front_ext/../../../escape.png")"},
        {"k380", "side_ext\\..\\escape.png",
         R"(asset file name must be a single safe path component, got "side_ext\\..\\escape.png")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depot + " " + c.file);
        fs::remove_all(dir.path() / "work");
        const Device device{c.depot, "devices/x/", {{c.file, "ESCAPED"}}};
        Server server;
        server.serve("/index.json", make_index({device}));
        server.start();

        const auto r = sync(server.origin());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with("Error: " + c.error + "\n")) << r.err;
        EXPECT_EQ(r.out.find("done:"), std::string::npos);
        EXPECT_EQ(server.requests(), 1);  // the index alone
        EXPECT_FALSE(fs::exists(dir.path() / "work" / "escape.png"));
        EXPECT_FALSE(fs::exists(dir.path() / "escape.png"));
        EXPECT_FALSE(fs::exists(dir.path() / "front.png"));
        EXPECT_FALSE(fs::exists(dir.path() / "work" / "front.png"));
    }
}

// A link planted where a depot folder belongs is replaced by a folder: nothing reaches the
// folder it pointed to. Names with a space or a '#' reach the server whole and the disk as
// listed.
TEST_F(AssetsSync, PlantedLinksAndOddNamesStayInsideTheDestination) {
    const std::vector<Device> devices = {
        {"k380",
         "devices/k 380/",
         {{"front.png", "PNG"}, {"front_ext 2.png", "space"}, {"front_ext#2.png", "hash"}}}};
    Server server;
    serve_catalogue(server, devices);
    server.start();
    const fs::path sibling = dir.path() / "work" / "sibling";
    fs::create_directories(sibling);
    write_file(out() / "index.json", "{}");
    fs::create_directory_symlink(sibling, out() / "k380");

    const auto r = sync(server.origin());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "asset source: " + server.origin() +
                         "\n"
                         "index.json: 1 devices\n"
                         "  k380/front.png (3 B)\n"
                         "  k380/front_ext 2.png (5 B)\n"
                         "  k380/front_ext#2.png (4 B)\n"
                         "done: 3 fetched, 0 cache-hit, 0.0 MB total under " +
                         out().string() + "\n");
    EXPECT_TRUE(entries(sibling).empty());
    EXPECT_FALSE(fs::is_symlink(out() / "k380"));
    EXPECT_EQ(entries(out() / "k380"),
              (std::vector<std::string>{"front.png", "front_ext 2.png", "front_ext#2.png"}));
    EXPECT_EQ(read_file(out() / "k380" / "front_ext#2.png"), "hash");
    EXPECT_EQ(server.count("/devices/k 380/front_ext#2.png"), 1);
    EXPECT_TRUE(leftovers(out()).empty());
}

TEST_F(AssetsSync, TransientStatusesAreRetried) {
    const Device device{"k380", "devices/k380/", {{"front.png", "PNG"}}};
    Server server;
    server.serve("/index.json", make_index({device}));
    server.serve("/devices/k380/front.png", "PNG", {503, 503, 200});
    server.start();

    const auto r = e2e::run(VELMORA_BIN,
                            {"assets", "sync", "--base", server.origin(), "--out", out().string()},
                            e2e::base_environment({{"HOME", home().string()}}));  // default filter
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "asset source: " + server.origin() +
                         "\nindex.json: 1 devices\n  k380/front.png (3 B)\ndone: 1 fetched, 0 "
                         "cache-hit, 0.0 MB total under " +
                         out().string() + "\n");
    EXPECT_EQ(server.count("/devices/k380/front.png"), 3);
    EXPECT_EQ(read_file(out() / "k380" / "front.png"), "PNG");
    // Each retry is reported as a warning.
    const auto warned = lines(r.err);
    EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                            [](const std::string& l) {
                                return l.find("transient fetch error") != std::string::npos;
                            }),
              2)
        << r.err;
}

TEST_F(AssetsSync, NotFoundIsNotRetried) {
    const Device device{"k380", "devices/k380/", {{"metadata.json", "{}"}, {"front.png", "PNG"}}};
    Server server;
    server.serve("/index.json", make_index({device}));
    server.serve("/devices/k380/metadata.json", "{}");
    server.serve("/devices/k380/front.png", "PNG", {404});
    server.start();

    const auto r = sync(server.origin());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "asset source: " + server.origin() +
                         "\nindex.json: 1 devices\n  k380/metadata.json (2 B)\n");
    EXPECT_EQ(r.err, skip_note() + "Error: GET " + server.origin() +
                         "/devices/k380/front.png\n\nCaused by:\n    http status: 404\n");
    EXPECT_EQ(server.count("/devices/k380/front.png"), 1);
    // What came before the failure stays.
    EXPECT_EQ(read_file(out() / "k380" / "metadata.json"), "{}");
    EXPECT_EQ(read_file(out() / "index.json"), make_index({device}));
}

// A folder that no earlier run filled keeps its folders, whatever the catalogue lists.
TEST_F(AssetsSync, PruningOnlyWhereAnEarlierRunLeftItsIndex) {
    Server server;
    serve_catalogue(server, kCatalogue);
    server.start();

    write_file(out() / "photos" / "2019.jpg", "holiday");
    const auto first = sync(server.origin());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.find("pruning"), std::string::npos) << first.out;
    EXPECT_TRUE(first.err.starts_with(skip_note())) << first.err;
    EXPECT_EQ(read_file(out() / "photos" / "2019.jpg"), "holiday");

    // Now the folder is a sync target: unlisted folders go, files and links stay.
    write_file(out() / "retired-mouse" / "front.png", "old");
    write_file(out() / ".cache" / "x", "x");
    write_file(out() / "README.txt", "mine");
    write_file(dir.path() / "elsewhere" / "keep.txt", "outside");
    fs::create_directory_symlink(dir.path() / "elsewhere", out() / "link-to-elsewhere");

    const auto second = sync(server.origin());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, kBareWarnings);
    auto printed = lines(second.out);
    ASSERT_EQ(printed.size(), 6u) << second.out;
    EXPECT_EQ(printed[0], "asset source: " + server.origin());
    EXPECT_EQ(printed[1], "index.json: 3 devices");
    // In the order the OS lists them.
    EXPECT_EQ(
        (std::set<std::string>{printed[2], printed[3], printed[4]}),
        (std::set<std::string>{"  pruning photos", "  pruning retired-mouse", "  pruning .cache"}));
    EXPECT_EQ(printed[5], "done: 0 fetched, 5 cache-hit, 0.3 MB total under " + out().string());
    EXPECT_EQ(entries(out()), (std::vector<std::string>{"README.txt", "bare", "index.json", "k380",
                                                        "link-to-elsewhere", "mx-master"}));
    EXPECT_EQ(read_file(dir.path() / "elsewhere" / "keep.txt"), "outside");
    EXPECT_TRUE(fs::is_symlink(out() / "link-to-elsewhere"));
}

// The variable stands in for --base when the option is absent, and only then.
TEST_F(AssetsSync, OriginFromTheEnvironmentWhenNoBaseIsGiven) {
    const Device device{"k380", "devices/k380/", {{"front.png", "PNG"}}};
    Server from_env, from_option;
    for (Server* s : {&from_env, &from_option}) {
        s->serve("/index.json", make_index({device}));
        s->serve("/devices/k380/front.png", "PNG");
        s->start();
    }

    const auto r = e2e::run(VELMORA_BIN, {"assets", "sync", "--out", out().string()},
                            env({{"VELMORA_ASSETS", from_env.origin()}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("asset source: " + from_env.origin() + "\n")) << r.out;
    EXPECT_EQ(from_env.count("/index.json"), 1);

    const auto overridden = sync(from_option.origin(), {{"VELMORA_ASSETS", from_env.origin()}});
    EXPECT_EQ(overridden.status, 0) << overridden.err;
    EXPECT_TRUE(overridden.out.starts_with("asset source: " + from_option.origin() + "\n"));
    EXPECT_EQ(from_env.count("/index.json"), 1);
    EXPECT_EQ(from_option.count("/index.json"), 1);
}

// --- a run that is killed mid-download ---

// Spawns the program with its output going to files, without waiting for it.
pid_t spawn(const std::vector<std::string>& args, const e2e::Environment& env,
            const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv_s{VELMORA_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, VELMORA_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn failed");
    return pid;
}

// Holds a response open after its first bytes until released (or its destructor runs).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool released = false;

    void mark_started() {
        std::lock_guard lock(m);
        started = true;
        cv.notify_all();
    }
    bool wait_started() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return started; });
    }
    void hold() {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

TEST_F(AssetsSync, KilledDuringADownloadLeavesNoPartialTarget) {
    const std::string big(2 * 1024 * 1024, 'B');
    const Device device{"k380", "devices/k380/", {{"metadata.json", "{}"}, {"front.png", big}}};
    auto gate = std::make_shared<Gate>();
    struct Releaser {
        std::shared_ptr<Gate> gate;
        ~Releaser() { gate->release(); }
    };

    Server server;
    server.serve("/index.json", make_index({device}));
    server.serve("/devices/k380/metadata.json", "{}");
    server.http().Get(
        "/devices/k380/front.png", [gate, big](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                big.size(), "application/octet-stream",
                [gate, big](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset == 0) {
                        sink.write(big.data(), 64 * 1024);
                        gate->mark_started();
                        return true;
                    }
                    gate->hold();
                    return false;
                });
        });
    server.start();
    const Releaser releaser{gate};  // destroyed before the server stops

    // An earlier, outdated copy sits at the target's name.
    const fs::path target = out() / "k380" / "front.png";
    write_file(target, "outdated front");
    write_file(out() / "index.json", "{}");

    const pid_t pid = spawn({"assets", "sync", "--base", server.origin(), "--out", out().string()},
                            env(), dir.path() / "run.log");
    const bool started = gate->wait_started();
    ::kill(pid, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(started) << read_file(dir.path() / "run.log");
    ASSERT_TRUE(WIFSIGNALED(wstatus));
    EXPECT_EQ(WTERMSIG(wstatus), SIGKILL);

    EXPECT_EQ(read_file(target), "outdated front");
    // Fetched files are put in place in batches: one fetched before the kill is there whole,
    // or not yet there (its temporary file stays behind), never in part.
    std::vector<std::string> targets;
    for (const std::string& name : entries(out() / "k380")) {
        if (name.starts_with(".metadata.json.") && name.size() == 21) continue;
        targets.push_back(name);
    }
    if (fs::exists(out() / "k380" / "metadata.json")) {
        EXPECT_EQ(read_file(out() / "k380" / "metadata.json"), "{}");
        EXPECT_EQ(targets, (std::vector<std::string>{"front.png", "metadata.json"}));
    } else {
        EXPECT_EQ(targets, std::vector<std::string>{"front.png"});
    }
    EXPECT_EQ(read_file(out() / "index.json"), make_index({device}));
}

// --- the command surface, through the real program ---

TEST(AssetsCommand, AlonePrintsItsHelpOnStandardErrorWithStatus2) {
    const auto alone = e2e::run(VELMORA_BIN, {"assets"}, e2e::base_environment());
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_TRUE(
        alone.err.starts_with("Manage assets fetched from Velmora's asset mirrors\n\n"
                              "Usage: velmora assets <COMMAND>\n"))
        << alone.err;
    const auto asked = e2e::run(VELMORA_BIN, {"assets", "--help"}, e2e::base_environment());
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, alone.err);
}

TEST(AssetsCommand, SyncHelpShowsTheDefaultAndTheVariableButNotItsValue) {
    const auto env = e2e::base_environment({{"VELMORA_ASSETS", "https://me:s3cret@mirror.test"}});
    const auto flag = e2e::run(VELMORA_BIN, {"assets", "sync", "--help"}, env);
    EXPECT_EQ(flag.status, 0);
    EXPECT_EQ(flag.err, "");
    EXPECT_NE(flag.out.find("          [env: VELMORA_ASSETS]\n"), std::string::npos) << flag.out;
    EXPECT_NE(flag.out.find("          [default: crates/velmora-gui/assets]\n"), std::string::npos);
    EXPECT_EQ(flag.out.find("s3cret"), std::string::npos);
    for (const auto& args : std::vector<std::vector<std::string>>{{"assets", "help", "sync"},
                                                                  {"help", "assets", "sync"}}) {
        const auto r = e2e::run(VELMORA_BIN, args, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, flag.out);
    }
}

TEST(AssetsCommand, ADestinationThatCannotBeCreatedIsAnError) {
    TempDir dir;
    write_file(dir.path() / "file", "not a folder");
    // Nothing listens on a port we never bound: the run must fail before any fetch.
    const auto r = e2e::run(VELMORA_BIN,
                            {"assets", "sync", "--base", "http://127.0.0.1:9", "--out",
                             (dir.path() / "file" / "assets").string()},
                            e2e::base_environment({{"VELMORA_LOG", ""}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: create " + (dir.path() / "file" / "assets").string() +
                         "\n\nCaused by:\n    Not a directory (os error 20)\n");
}

}  // namespace
