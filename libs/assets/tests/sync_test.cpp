/*
 * Runs sync_assets against local servers and checks its result, the exact text on both output
 * streams, the files left on disk and the requests the servers counted. Most tests go through
 * SyncTest, whose sync() builds new options and streams for each run while the temporary folder
 * stays, so a second call meets what the first one left. Two tests need a separate process, one to
 * kill it in mid-download and one to watch it exit. For them spawn_child starts this same binary,
 * filtered to SyncChild.RunsOneSync, and passes the inputs in environment variables.
 */
#include "velmora/assets/sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "support.hpp"

// POSIX leaves this declaration to the program; spawn_child copies the list to build the child's
// environment.
extern char** environ;

namespace velmora::assets {
namespace {

using testing::FastConfig;
using testing::LocalServer;
using testing::read_file;
using testing::TempDir;
using testing::TestDevice;

// Holds the streams as well as the result, so a failed run can still be checked for what it
// printed before stopping.
struct SyncRun {
    base::Result<void> result;
    std::string out;
    std::string err;
};

class SyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::clear_proxy_env();
        init_http();
    }

    // An empty `base` leaves the choice of source to sync_assets. A test doing that should pass
    // `origins` too, so that its requests stay on local servers.
    SyncRun sync(std::optional<std::string> base, const std::string& dest,
                 std::optional<Origins> origins = std::nullopt) {
        std::ostringstream out;
        std::ostringstream err;
        SyncOptions options;
        options.out = &out;
        options.err = &err;
        options.config = fast.make();
        if (origins) options.origins = *origins;
        auto result = sync_assets(SyncArgs{dest, std::move(base)}, options);
        return SyncRun{std::move(result), out.str(), err.str()};
    }
    SyncRun sync(const LocalServer& server) { return sync(server.origin(), dest()); }
    // The fixture does not create this folder, so a test that writes nothing there starts with a
    // missing destination.
    std::string dest() const { return dir.file("assets"); }
    // The line expected on the error stream when the destination had no index.json at the start of
    // the run.
    std::string skip_note() const {
        return "  skipping pruning: " + dest() + " held no index.json before this run\n";
    }

    log::CaptureSink capture{"trace"};
    FastConfig fast;
    TempDir dir;
};

// Covers several cases at once: an asset path with and without a leading slash, both pairs of
// metadata and render names, a listed file that is not fetched (notes.txt), and a device with no
// files, which draws both warnings.
const std::vector<TestDevice> kCatalogue = {
    {"mx-master",
     "/devices/mx/",
     {{"core_metadata.json", R"({"hotspots":[]})"},
      {"front_core.png", std::string(1500000, 'F')},
      {"notes.txt", "not a bundle file"},
      {"side.png", "SIDE"}}},
    {"k380", "devices/k380/", {{"metadata.json", "{}"}, {"front.png", "PNG"}}},
    {"bare", "devices/bare/", {}},
};

TEST_F(SyncTest, FirstRunFetchesEverythingAndTheSecondHitsTheCache) {
    LocalServer server;
    testing::serve_catalogue(server, kCatalogue);
    server.start();

    const SyncRun first = sync(server);
    ASSERT_TRUE(first.result) << first.result.error().chained();
    // k380 comes before mx-master because the index sorts its keys, while files keep their listed
    // order. The total is 15 + 1500000 + 4 + 2 + 3 = 1500024 bytes; divided by 1048576 that is
    // 1.43, printed as 1.4 MB.
    EXPECT_EQ(first.out, "asset source: " + server.origin() +
                             "\n"
                             "index.json: 3 devices\n"
                             "  k380/metadata.json (2 B)\n"
                             "  k380/front.png (3 B)\n"
                             "  mx-master/core_metadata.json (15 B)\n"
                             "  mx-master/front_core.png (1500000 B)\n"
                             "  mx-master/side.png (4 B)\n"
                             "done: 5 fetched, 0 cache-hit, 1.4 MB total under " +
                             dest() + "\n");
    EXPECT_EQ(first.err,
              skip_note() +
                  "  WARN bare: no hotspot metadata (core_metadata.json / metadata.json)\n"
                  "  WARN bare: no hero render (front_core.png / front.png)\n");
    // The index is saved byte for byte as it was served.
    EXPECT_EQ(read_file(dir.file("assets/index.json")), testing::make_index(kCatalogue));
    EXPECT_EQ(read_file(dir.file("assets/mx-master/side.png")), "SIDE");
    // bare gets a folder although it has no files to put in it.
    EXPECT_EQ(dir.list("assets"),
              (std::vector<std::string>{"bare", "index.json", "k380", "mx-master"}));
    EXPECT_EQ(dir.list("assets/mx-master"),
              (std::vector<std::string>{"core_metadata.json", "front_core.png", "side.png"}));
    const auto fetching = capture.find("fetching file", "velmora_assets::http");
    // Five records for five bundle files: the index is not among them, and neither is notes.txt.
    ASSERT_EQ(fetching.size(), 5u);
    EXPECT_EQ(*fetching[0].get("url"), server.origin() + "/devices/k380/metadata.json");

    const SyncRun second = sync(server);
    ASSERT_TRUE(second.result) << second.result.error().chained();
    // Cached files print no line of their own, yet their sizes still count towards the total.
    EXPECT_EQ(second.out, "asset source: " + server.origin() +
                              "\n"
                              "index.json: 3 devices\n"
                              "done: 0 fetched, 5 cache-hit, 1.4 MB total under " +
                              dest() + "\n");
    // The skip note is gone because the first run saved an index.json.
    EXPECT_EQ(second.err,
              "  WARN bare: no hotspot metadata (core_metadata.json / metadata.json)\n"
              "  WARN bare: no hero render (front_core.png / front.png)\n");
    // Still one request after two runs, so the second run did not download the file again.
    EXPECT_EQ(server.count("/devices/mx/front_core.png"), 1);
    EXPECT_EQ(server.count("/index.json"), 2);  // index.json is fetched and saved every run
}

TEST_F(SyncTest, PrunesOnlyUnlistedFoldersOfAnEarlierTarget) {
    LocalServer server;
    testing::serve_catalogue(server, kCatalogue);
    server.start();
    // This run leaves the index.json that lets the next one prune.
    ASSERT_TRUE(sync(server).result);

    TempDir outside;
    outside.write("keep/precious", "p");
    dir.write("assets/stale/deep/file", "x");
    dir.write("assets/.hidden/file", "x");
    dir.write("assets/notes.txt", "mine");
    dir.write("assets/mx-master/old-render.png", "kept");
    // Two links lead out of the destination: one stands at its top level, the other lies inside a
    // folder about to be pruned. Following either during removal would delete `precious`.
    ASSERT_EQ(::symlink(outside.file("keep").c_str(), dir.file("assets/linked").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("keep").c_str(), dir.file("assets/stale/link").c_str()), 0);

    const SyncRun run = sync(server);
    ASSERT_TRUE(run.result) << run.result.error().chained();
    // The lines are collected and sorted so that the test does not depend on the order in which
    // folders are visited.
    std::vector<std::string> pruned;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("  pruning ")) pruned.push_back(line);
    std::sort(pruned.begin(), pruned.end());
    EXPECT_EQ(pruned, (std::vector<std::string>{"  pruning .hidden", "  pruning stale"}));
    // The top-level link and the plain file stay, although the catalogue lists neither; only real
    // folders are pruned.
    EXPECT_EQ(dir.list("assets"), (std::vector<std::string>{"bare", "index.json", "k380", "linked",
                                                            "mx-master", "notes.txt"}));
    EXPECT_EQ(read_file(outside.file("keep/precious")), "p");
    // Pruning works on whole depot folders, so an unlisted file inside a listed depot stays.
    EXPECT_EQ(read_file(dir.file("assets/mx-master/old-render.png")), "kept");
}

TEST_F(SyncTest, WhatStandsAtADepotsPlaceIsReplacedNeverFollowed) {
    LocalServer server;
    testing::serve_catalogue(server, kCatalogue);
    server.start();
    // A sibling of the destination, reached through links planted where folders and files of
    // the bundle belong; and a plain file in a depot folder's place.
    dir.write("sibling/front.png", "PNG");  // even the right content is not taken from there
    // The content does not matter here: an index.json that exists is what marks the folder as an
    // earlier target.
    dir.write("assets/index.json", "{}");
    ASSERT_EQ(::mkdir(dir.file("assets/mx-master").c_str(), 0777), 0);
    ASSERT_EQ(::symlink(dir.file("sibling").c_str(), dir.file("assets/k380").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("sibling/front.png").c_str(),
                        dir.file("assets/mx-master/side.png").c_str()),
              0);
    dir.write("assets/bare", "a file");

    const SyncRun run = sync(server);
    ASSERT_TRUE(run.result) << run.result.error().chained();
    // Writing through the k380 link would have added metadata.json to this folder.
    EXPECT_EQ(dir.list("sibling"), std::vector<std::string>{"front.png"});
    EXPECT_EQ(read_file(dir.file("sibling/front.png")), "PNG");
    struct stat st {};
    for (const char* depot : {"assets/k380", "assets/bare", "assets/mx-master"}) {
        // lstat looks at the entry itself; stat would follow a link and accept a link to a folder
        // as a folder.
        ASSERT_EQ(::lstat(dir.file(depot).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << depot;
    }
    EXPECT_EQ(dir.list("assets/k380"), (std::vector<std::string>{"front.png", "metadata.json"}));
    ASSERT_EQ(::lstat(dir.file("assets/mx-master/side.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dir.file("assets/mx-master/side.png")), "SIDE");
    // All five are fetched, k380/front.png included, even though the linked folder held exactly
    // the listed bytes.
    EXPECT_NE(run.out.find("done: 5 fetched, 0 cache-hit"), std::string::npos) << run.out;
}

TEST_F(SyncTest, NamesTravelEncodedAndLandOnDiskAsListed) {
    // A space is not allowed in a URL, and a bare '#' would start the fragment, cutting the
    // request short at "front_ext". Both must be percent-encoded on the way out and appear
    // unchanged on disk.
    const std::vector<TestDevice> devices = {
        {"d",
         "my devices/d/",
         {{"front.png", "F"}, {"front_ext 2.png", "space"}, {"front_ext#2.png", "hash"}}}};
    LocalServer server;
    testing::serve_catalogue(server, devices);
    server.start();
    const SyncRun run = sync(server);
    ASSERT_TRUE(run.result) << run.result.error().chained();
    EXPECT_EQ(dir.list("assets/d"),
              (std::vector<std::string>{"front.png", "front_ext 2.png", "front_ext#2.png"}));
    EXPECT_EQ(read_file(dir.file("assets/d/front_ext 2.png")), "space");
    EXPECT_EQ(read_file(dir.file("assets/d/front_ext#2.png")), "hash");
    EXPECT_NE(run.out.find("  d/front_ext#2.png (4 B)\n"), std::string::npos) << run.out;
    // The server decodes the path before matching, so the count is kept under the plain name.
    EXPECT_EQ(server.count("/my devices/d/front_ext#2.png"), 1);
}

TEST_F(SyncTest, PruningNeedsAnEarlierIndex) {
    LocalServer server;
    // An empty catalogue lists no depot, so every folder in the destination would be due for
    // removal if pruning ran.
    server.serve("/index.json", R"({"schema_version":1,"devices":{}})");
    server.start();
    dir.write("assets/Documents/letter.txt", "dear");
    dir.write("assets/Photos/a.jpg", "jpg");

    // A folder that no sync filled keeps everything, even against an empty catalogue.
    const SyncRun first = sync(server);
    ASSERT_TRUE(first.result) << first.result.error().chained();
    EXPECT_EQ(first.out, "asset source: " + server.origin() +
                             "\nindex.json: 0 devices\ndone: 0 fetched, 0 cache-hit, 0.0 MB total "
                             "under " +
                             dest() + "\n");
    EXPECT_EQ(first.err, skip_note());
    // Both folders survive, but the run has now saved index.json, and that alone changes what the
    // next run does.
    EXPECT_EQ(dir.list("assets"), (std::vector<std::string>{"Documents", "Photos", "index.json"}));

    // Now it is an earlier target: the empty catalogue removes every folder.
    const SyncRun second = sync(server);
    ASSERT_TRUE(second.result);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(dir.list("assets"), std::vector<std::string>{"index.json"});
}

TEST_F(SyncTest, AChecksumMismatchLeavesNoFileAndKeepsEarlierWork) {
    LocalServer server;
    std::vector<TestDevice> devices = {
        {"a-first", "a/", {{"front.png", "good"}}},
        {"b-second", "b/", {{"front.png", "listed"}}},
    };
    // The routes are registered by hand, because serve_catalogue would serve the very bytes the
    // digests were made from. Here b-second is listed with the digest of "listed" but served as
    // "tampered".
    server.serve("/index.json", testing::make_index(devices));
    server.serve("/a/front.png", "good");
    server.serve("/b/front.png", "tampered");
    server.start();
    const SyncRun run = sync(server);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().chained(),
              "downloaded asset checksum mismatch for front.png: expected " + sha256_hex("listed") +
                  ", got " + sha256_hex("tampered"));
    // Listing would throw if the folder were missing, so it was created and then left without even
    // a partial file.
    EXPECT_TRUE(dir.list("assets/b-second").empty());
    EXPECT_EQ(read_file(dir.file("assets/a-first/front.png")), "good");
    // The index is saved although the run failed, so it is written before the files are complete.
    EXPECT_EQ(read_file(dir.file("assets/index.json")), testing::make_index(devices));
    // The output ends after the last good file; a failed run prints no "done" line.
    EXPECT_EQ(run.out, "asset source: " + server.origin() +
                           "\nindex.json: 2 devices\n  a-first/front.png (4 B)\n");
}

TEST_F(SyncTest, DigestComparisonIgnoresCaseButNotLength) {
    LocalServer server;
    nlohmann::json index = nlohmann::json::parse(
        testing::make_index({{"d", "d/", {{"front.png", "content"}, {"side.png", "side"}}}}));
    std::string upper = sha256_hex("content");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    index["devices"]["d"]["files"][0]["sha256"] = upper;
    // The first 63 of 64 characters: each one present matches, so a comparison that stopped at the
    // shorter string would accept it.
    index["devices"]["d"]["files"][1]["sha256"] = sha256_hex("side").substr(0, 63);
    server.serve("/index.json", index.dump());
    server.serve("/d/side.png", "side");
    server.start();
    // Both files already hold the right content, so only the digest comparison decides between a
    // cache hit and a download.
    dir.write("assets/d/front.png", "content");
    dir.write("assets/d/side.png", "side");
    const SyncRun run = sync(server);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(),
              "downloaded asset checksum mismatch for side.png: expected " +
                  sha256_hex("side").substr(0, 63) + ", got " + sha256_hex("side"));
    EXPECT_EQ(server.count("/d/front.png"), 0);  // the upper-case digest was a cache hit
    // The shortened digest missed the cache, so the file was downloaded once and then failed the
    // same comparison.
    EXPECT_EQ(server.count("/d/side.png"), 1);
}

TEST_F(SyncTest, UnsafeNamesEndTheRunAfterPruning) {
    struct Case {
        std::string depot;
        std::string file;
        std::string message;
    };
    // Each case breaks one name and leaves the other valid. The messages show names quoted and
    // escaped, so one backslash appears as two and a NUL as \0. The NUL case gives its length, 3,
    // because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"..", "front.png", "asset depot must be a single safe path component, got \"..\""},
        {".", "front.png", "asset depot must be a single safe path component, got \".\""},
        {"", "front.png", "asset depot must be a single safe path component, got \"\""},
        {"a/b", "front.png", "asset depot must be a single safe path component, got \"a/b\""},
        {"a\\b", "front.png", "asset depot must be a single safe path component, got \"a\\\\b\""},
        {std::string("a\0b", 3), "front.png",
         "asset depot must be a single safe path component, got \"a\\0b\""},
        {"ok", "front_ext/../../../x.png",
         "asset file name must be a single safe path component, got \"front_ext/../../../x.png\""},
        {"ok", "front_ext\\x.png",
         "asset file name must be a single safe path component, got \"front_ext\\\\x.png\""},
    };
    for (const auto& c : cases) {
        // A new folder and server for each case, so nothing pruned or saved by one case affects
        // the next.
        TempDir out;
        LocalServer server;
        nlohmann::json index = {{"schema_version", 1}, {"devices", nlohmann::json::object()}};
        // Names the JSON writer would refuse or mangle are spliced in as escaped text.
        index["devices"]["PLACEHOLDER"] = {
            {"modelId", "m"},
            {"displayName", "D"},
            {"type", "t"},
            {"asset_path", "p/"},
            {"files", {{{"name", c.file}, {"sha256", sha256_hex("x")}, {"bytes", 1}}}}};
        std::string body = index.dump();
        // Replaces the 11 characters of the placeholder with the depot as JSON text, minus its
        // outer quotes. An empty depot dumps as two quotes, size 2, so substr(1, 0) leaves an
        // empty key.
        body.replace(
            body.find("PLACEHOLDER"), 11,
            nlohmann::json(c.depot).dump().substr(1, nlohmann::json(c.depot).dump().size() - 2));
        server.serve("/index.json", body);
        server.start();
        // Marks the folder as an earlier target; without it `stale` would be kept and the check
        // below would fail.
        out.write("index.json", "{}");
        out.write("stale/f", "x");
        std::ostringstream o, e;
        SyncOptions options;
        options.out = &o;
        options.err = &e;
        options.config = fast.make();
        const auto result = sync_assets(SyncArgs{out.path(), server.origin()}, options);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().chained(), c.message);
        // The folder is gone although the run failed, which shows that pruning comes before the
        // name check.
        EXPECT_FALSE(std::filesystem::exists(out.file("stale")));
        // From out/ok, "front_ext/../../../x.png" climbs to the parent of `out`, which is where
        // this looks.
        EXPECT_FALSE(std::filesystem::exists(out.path() + "/../x.png"));
    }
}

TEST_F(SyncTest, RetriesAndFailuresOfFileDownloads) {
    LocalServer server;
    // The digest is that of "body 2", the answer to the third request, so accepting an earlier
    // body would fail the checksum.
    const std::vector<TestDevice> devices = {
        {"d", "d/", {{"front.png", "body 2"}, {"side.png", "s"}}}};
    server.serve("/index.json", testing::make_index(devices));
    auto hits = std::make_shared<std::atomic<int>>(0);
    server.http().Get("/d/front.png", [hits](const httplib::Request&, httplib::Response& res) {
        // fetch_add returns the value before the addition: requests one and two get 0 and 1 and a
        // 503, the third gets 2 and a 200. That just fits the default of three attempts in
        // FastConfig.
        const int n = hits->fetch_add(1);
        res.status = n < 2 ? 503 : 200;
        res.set_content("body " + std::to_string(n), "image/png");
    });
    server.serve("/d/side.png", "", 404);
    server.start();
    const SyncRun run = sync(server);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().chained(),
              "GET " + server.origin() + "/d/side.png\n\nCaused by:\n    http status: 404");
    EXPECT_EQ(read_file(dir.file("assets/d/front.png")), "body 2");
    EXPECT_EQ(hits->load(), 3);
    // A 404 is final: one request and no retry, unlike the 503 above.
    EXPECT_EQ(server.count("/d/side.png"), 1);
    // Three attempts have two retries between them, and side.png adds none.
    EXPECT_EQ(capture.find("transient fetch error — retrying").size(), 2u);
}

TEST_F(SyncTest, FilesListedTwiceAreHandledTwice) {
    LocalServer server;
    testing::serve_catalogue(server, {{"d", "d/", {{"front.png", "f"}, {"front.png", "f"}}}});
    server.start();
    const SyncRun run = sync(server);
    ASSERT_TRUE(run.result);
    // The second entry finds the file the first has just written, so the same name counts once as
    // fetched and once as a cache hit.
    EXPECT_NE(run.out.find("  d/front.png (1 B)\ndone: 1 fetched, 1 cache-hit, 0.0 MB total"),
              std::string::npos)
        << run.out;
}

TEST_F(SyncTest, CatalogueNamesAreEscapedOnTheTerminal) {
    LocalServer server;
    // The depot holds a BEL and the escape sequence that clears a terminal. Printed raw, a name
    // from the catalogue could change what the user sees.
    testing::serve_catalogue(server, {{"e\x07vil\x1b[2J", "d/", {{"front.png", "f"}}}});
    server.start();
    const SyncRun run = sync(server);
    ASSERT_TRUE(run.result) << run.result.error().chained();
    EXPECT_NE(run.out.find("  e\\u{7}vil\\u{1b}[2J/front.png (1 B)\n"), std::string::npos);
    EXPECT_NE(run.err.find("  WARN e\\u{7}vil\\u{1b}[2J: no hotspot metadata"), std::string::npos);
    // Checks for the raw ESC byte anywhere in the output, not only in the line compared above.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST_F(SyncTest, TheRaceAndTheNpmSource) {
    // Two of the three origins answer with errors, which leaves the third as the only usable
    // source.
    LocalServer production, pages, jsdelivr;
    production.serve("/index.json", "", 500);
    pages.serve("/index.json", "", 404);
    const std::vector<TestDevice> devices = {{"mx", "/devices/mx/", {{"front.png", "npm body"}}}};
    const std::string root = "/npm/@tamvex-assets/catalog@0.1.0";
    jsdelivr.serve(root + "/index.json", testing::make_index(devices));
    // Maps the depot to a package. With the version and the asset path, the file URL becomes /npm/
    // + @c/mx + @0.1.0 + /devices/mx/front.png, the route registered next.
    jsdelivr.serve(root + "/npm-routes.json",
                   R"({"schema_version":1,"package_version":"0.1.0","devices":{"mx":"@c/mx"}})");
    jsdelivr.serve("/npm/@c/mx@0.1.0/devices/mx/front.png", "npm body");
    production.start();
    pages.start();
    jsdelivr.start();
    // All three origins are set, so no default one is contacted.
    Origins origins;
    origins.production = production.origin();
    origins.pages = pages.origin();
    origins.jsdelivr = jsdelivr.origin();
    const SyncRun run = sync(std::nullopt, dest(), origins);
    ASSERT_TRUE(run.result) << run.result.error().chained();
    EXPECT_EQ(run.out, "asset source: " + jsdelivr.origin() + root +
                           "\nindex.json: 1 devices\n  mx/front.png (8 B)\ndone: 1 fetched, 0 "
                           "cache-hit, 0.0 MB total under " +
                           dest() + "\n");
    EXPECT_EQ(read_file(dir.file("assets/mx/front.png")), "npm body");
}

TEST_F(SyncTest, DestinationThatCannotBeCreated) {
    // A plain file stands where a parent folder is needed, so creating the destination fails with
    // ENOTDIR, which is error 20 on Linux.
    dir.write("file", "x");
    const SyncRun run = sync("http://127.0.0.1:1", dir.file("file/assets"));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(
        run.result.error().chained(),
        "create " + dir.file("file/assets") + "\n\nCaused by:\n    Not a directory (os error 20)");
    // Not even the "asset source" line was printed, so the destination is created before a source
    // is reported.
    EXPECT_EQ(run.out, "");
}

// --- a download cut short by SIGKILL ---

constexpr const char* kChildBase = "VELMORA_ASSETS_TEST_CHILD_BASE";
// The child's destination folder. It is required, along with either a base or the race origins.
constexpr const char* kChildOut = "VELMORA_ASSETS_TEST_CHILD_OUT";
constexpr const char* kChildRace = "VELMORA_ASSETS_TEST_CHILD_RACE";  // three origins
// Optional; names the CA file the child needs to verify servers using a test certificate.
constexpr const char* kChildCa = "VELMORA_ASSETS_TEST_CHILD_CA";

// Starts this test binary as a child running SyncChild.RunsOneSync with `extra` in its
// environment; its standard output goes nowhere.
pid_t spawn_child(const std::vector<std::string>& extra) {
    char self[4096];
    // readlink does not terminate its result, so one byte is held back for the NUL added below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.insert(env_store.end(), extra.begin(), extra.end());
    // These pointers lead into env_store, so they are taken only once it is complete; a later
    // insertion could move the strings. The list must end in a null pointer.
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter_arg = "--gtest_filter=SyncChild.RunsOneSync";
    char* argv[] = {self, filter_arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Redirects descriptor 1 alone, so the child's error output still reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    // posix_spawn returns an error number instead of setting errno, so 0 is the only success.
    const int spawned = ::posix_spawn(&child, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

// Runs a sync in a child process started by the test below; skipped otherwise.
TEST(SyncChild, RunsOneSync) {
    const char* base = std::getenv(kChildBase);
    const char* race = std::getenv(kChildRace);
    const char* out = std::getenv(kChildOut);
    if ((base == nullptr && race == nullptr) || out == nullptr) GTEST_SKIP() << "only as a child";
    testing::clear_proxy_env();
    std::ostringstream o, e;
    SyncOptions options;
    options.out = &o;
    options.err = &e;
    // A plain configuration, not FastConfig: the child uses the default attempts and waits.
    auto config = std::make_shared<ClientConfig>();
    if (const char* ca = std::getenv(kChildCa)) config->http.ca_file = ca;
    options.config = config;
    std::optional<std::string> override_origin;
    if (base) override_origin = base;
    if (race) {
        // Splits on spaces in the order production, pages, jsDelivr, which the parent must follow
        // when it joins them.
        std::istringstream words(race);
        words >> options.origins.production >> options.origins.pages >> options.origins.jsdelivr;
    }
    const auto result = sync_assets(SyncArgs{out, override_origin}, options);
    // With a base the result is not judged, since that parent kills the child in mid-download. A
    // race must succeed, and its failure reaches the parent as the exit code.
    EXPECT_TRUE(result || base) << result.error().chained();
}

TEST_F(SyncTest, AKilledDownloadLeavesNoPartialTarget) {
    const std::string body(4 * 1024 * 1024, 'B');
    const std::vector<TestDevice> devices = {{"d", "d/", {{"front.png", body}}}};
    LocalServer server;
    server.serve("/index.json", testing::make_index(devices));
    // Shared by pointer between the test and the server's handler, which runs on another thread.
    // Both flags are read and written under `m`.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool half_sent = false;
        bool release = false;
    };
    auto shared = std::make_shared<Shared>();
    server.http().Get(
        "/d/front.png", [shared, body](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                body.size(), "image/png",
                [shared, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // Sends 2 of the 4 MiB, reports it, then holds the connection open so that the
                    // kill lands in mid-download. Returning false makes httplib abandon the
                    // response.
                    if (offset == 0) {
                        sink.write(body.data(), body.size() / 2);
                        std::unique_lock lock(shared->m);
                        shared->half_sent = true;
                        shared->cv.notify_all();
                        // Waiting gives up the lock, so the test thread can take it to set
                        // `release`; the 20 seconds keep a failed test from hanging.
                        shared->cv.wait_for(lock, std::chrono::seconds(20),
                                            [&] { return shared->release; });
                        return false;
                    }
                    return false;
                });
        });
    server.start();
    dir.write("assets/index.json", "{}");
    // Its digest differs from the listed one, so the child has to download, and any damage to the
    // old file would show.
    dir.write("assets/d/front.png", "old content");

    const pid_t child = spawn_child(
        {std::string(kChildBase) + "=" + server.origin(), std::string(kChildOut) + "=" + dest()});
    ASSERT_GT(child, 0);

    {
        // The predicate is checked before waiting, so a signal sent before this point is not lost.
        std::unique_lock lock(shared->m);
        ASSERT_TRUE(
            shared->cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared->half_sent; }));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Confirms that the child died from the signal; one that had already exited would prove
    // nothing.
    EXPECT_TRUE(WIFSIGNALED(status));
    {
        std::lock_guard lock(shared->m);
        // Lets the handler return now, so stopping the server does not have to sit out its
        // timeout.
        shared->release = true;
        shared->cv.notify_all();
    }
    EXPECT_EQ(read_file(dir.file("assets/d/front.png")), "old content");
    // No partial or temporary file lies beside the target either.
    EXPECT_EQ(dir.list("assets/d"), std::vector<std::string>{"front.png"});
}

TEST_F(SyncTest, ProbesStillRunningAtExitDoNotCrashTheProcess) {
    // The production and jsDelivr probes are mid-request over TLS when the winner's sync
    // ends and the process exits.
    const testing::TestPki pki = testing::make_test_pki(dir.path());
    LocalServer production(pki), pages(pki), jsdelivr(pki);
    struct Hold {
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        std::atomic<int> waiting{0};
    };
    auto hold = std::make_shared<Hold>();
    // Reports that a probe has arrived, then holds it until the test releases it or 30 seconds
    // pass.
    auto stall = [hold](const httplib::Request&, httplib::Response& res) {
        // Atomic because the pages handler reads it without taking the lock.
        ++hold->waiting;
        std::unique_lock lock(hold->m);
        hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->release; });
        res.status = 500;
    };
    production.http().Get("/index.json", stall);
    jsdelivr.http().Get("/npm/@tamvex-assets/catalog@0.1.0/index.json", stall);
    auto ready = hold;
    const std::string body = testing::make_index({{"d", "d/", {{"front.png", "F"}}}});
    pages.http().Get("/index.json", [ready, body](const httplib::Request&, httplib::Response& res) {
        // Answer once both other probes are inside their requests.
        testing::eventually([&] { return ready->waiting.load() >= 2; });
        res.set_content(body, "application/json");
    });
    pages.serve("/d/front.png", "F");
    production.start();
    pages.start();
    jsdelivr.start();

    const pid_t child = spawn_child({std::string(kChildRace) + "=" + production.origin() + " " +
                                         pages.origin() + " " + jsdelivr.origin(),
                                     std::string(kChildOut) + "=" + dest(),
                                     std::string(kChildCa) + "=" + pki.ca_file});
    ASSERT_GT(child, 0);
    // The child is awaited while both stalled requests are still held; they are released only
    // after it has gone.
    int status = 0;
    ::waitpid(child, &status, 0);
    {
        std::lock_guard lock(hold->m);
        hold->release = true;
        hold->cv.notify_all();
    }
    // Separates a normal exit from death by a signal, which is how a crash during shutdown would
    // appear.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A skipped child would also exit with 0; the file shows that the sync really ran.
    EXPECT_EQ(read_file(dir.file("assets/d/front.png")), "F");
}

}  // namespace
}  // namespace velmora::assets
