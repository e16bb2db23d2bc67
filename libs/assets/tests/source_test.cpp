/*
 * Checks how an asset source is selected. Three loopback servers take the places of production,
 * the Pages mirror and jsDelivr, and select_asset_source either races them or probes a single
 * override. Handlers fix the order of the race by waiting for events in the captured log or for a
 * Gate. The tests then compare the winner, the printed lines, the saved index.json and the logged
 * failures. Handlers must be registered before race_options(), which starts the servers and
 * collects their origins. The remaining tests check npm routes and the parts of an origin
 * directly.
 */
#include "velmora/assets/source.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "support.hpp"

namespace velmora::assets {
namespace {

using testing::FastConfig;
using testing::LocalServer;
using testing::TempDir;
using testing::TestDevice;

// Path of the catalogue package below the jsDelivr origin. It has to agree with
// Origins::package_root(), pinned version included, or the probes would miss the handlers
// registered under it.
const std::string kPackagePath = "/npm/@tamvex-assets/catalog@0.1.0";

// Holds handlers until opened; opening is idempotent.
class Gate {
  public:
    void open() {
        // The flag changes under the mutex, so a waiter can't miss the notification between
        // testing the flag and going to sleep.
        std::lock_guard lock(mutex_);
        open_ = true;
        // More than one handler may be held at the same time, so all of them are woken.
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a gate opened before the wait began. The
        // limit of 20 seconds keeps a server thread from hanging forever if a test fails before it
        // opens the gate.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// One asset path starts with a slash and the other doesn't, so tests using this list cover both
// spellings.
const std::vector<TestDevice> kDevices = {
    {"mx", "/devices/mx/", {{"front.png", "F"}}},
    {"kb", "devices/kb/", {{"metadata.json", "{}"}}},
};

// Routes are keyed by depot name, not by asset path. Schema and version are parameters so that
// tests can produce mismatching files.
std::string routes_json(std::uint32_t schema, const std::string& version,
                        const std::map<std::string, std::string>& devices) {
    nlohmann::json j;
    j["schema_version"] = schema;
    j["package_version"] = version;
    j["devices"] = devices;
    return j.dump();
}

class SourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::clear_proxy_env();
        init_http();
    }

    // Starts the three servers (handlers registered by the caller) and names them as the
    // race's origins.
    SelectOptions race_options() {
        // The origins are read only after all three servers have started, as each contains the
        // port its server listens on.
        production.start();
        pages.start();
        jsdelivr.start();
        SelectOptions o;
        o.origins.production = production.origin();
        o.origins.pages = pages.origin();
        o.origins.jsdelivr = jsdelivr.origin();
        o.config = fast.make();
        o.out = &printed;
        return o;
    }
    // Failures of one source, in the order they were captured. An event without a source field
    // compares unequal and is left out.
    std::vector<log::Event> failures_of(const std::string& source) const {
        std::vector<log::Event> out;
        for (auto& e : capture.find("asset source probe failed", "velmora_assets::source"))
            if (e.get("source") == source) out.push_back(e);
        return out;
    }

    // Members are destroyed in reverse order. The servers are declared last so that they go first,
    // while the log that their handlers point to still exists.
    log::CaptureSink capture{"trace"};
    FastConfig fast;
    TempDir out;
    std::ostringstream printed;
    LocalServer production;
    LocalServer pages;
    LocalServer jsdelivr;
};

TEST_F(SourceTest, TheMirrorWinsWhenProductionFails) {
    production.serve("/index.json", "gone", 404);
    jsdelivr.serve(kPackagePath + "/index.json", "gone", 404);
    // The mirror answers once production's failure has been reported, so the order is fixed.
    auto production_origin = std::make_shared<std::string>();
    auto* cap = &capture;
    const std::string body = testing::make_index(kDevices);
    pages.http().Get("/index.json", [=](const httplib::Request&, httplib::Response& res) {
        // The result of the wait is ignored: if it runs out, the mirror answers anyway and the
        // checks below decide.
        testing::eventually([&] {
            for (auto& e : cap->find("asset source probe failed"))
                if (e.get("source") == *production_origin) return true;
            return false;
        });
        res.set_content(body, "application/json");
    });
    SelectOptions options = race_options();
    *production_origin = production.origin();

    const auto chosen = select_asset_source(std::nullopt, out.path(), options);
    ASSERT_TRUE(chosen) << chosen.error().debug();
    EXPECT_EQ(chosen->source.kind, AssetSource::Kind::Pages);
    EXPECT_EQ(printed.str(), "asset source: " + pages.origin() + "\nindex.json: 2 devices\n");
    EXPECT_EQ(failures_of(production.origin()).size(), 1u);
    EXPECT_EQ(*failures_of(production.origin())[0].get("error"),
              "Http { url: \"" + production.origin() + "/index.json\", source: Status(404) }");
    // The file holds exactly the bytes the winner served, not a re-serialised index.
    EXPECT_EQ(testing::read_file(out.file("index.json")), body);
    const auto selected = capture.find("asset source selected", "velmora_assets::source");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(*selected[0].get("source"), pages.origin());
    // The returned client is bound to the winner, so file URLs point to the mirror and not to
    // production.
    EXPECT_EQ(*file_url(chosen->client, "/devices/mx/", "front.png"),
              pages.origin() + "/devices/mx/front.png");
}

// The failures arrive in the reverse of the order expected in the message, so a list built by
// arrival would fail the test.
TEST_F(SourceTest, AllFailuresAreListedInFixedOrder) {
    // Arrival order is jsDelivr, then the mirror, then production.
    auto* cap = &capture;
    jsdelivr.serve(kPackagePath + "/index.json", "x", 403);
    pages.http().Get("/index.json", [cap](const httplib::Request&, httplib::Response& res) {
        // One logged failure means that jsDelivr is done; production below waits for two, which
        // adds the mirror.
        testing::eventually([&] { return cap->find("asset source probe failed").size() >= 1; });
        res.status = 404;
    });
    production.http().Get("/index.json", [cap](const httplib::Request&, httplib::Response& res) {
        testing::eventually([&] { return cap->find("asset source probe failed").size() >= 2; });
        // A truncated document with status 200 makes production fail in parsing, while the other
        // two fail by status. The message has to show both kinds.
        res.set_content("{", "application/json");
    });
    SelectOptions options = race_options();
    const auto chosen = select_asset_source(std::nullopt, out.path(), options);
    ASSERT_FALSE(chosen);
    // Production is labelled by its host, here without the port, and the other two by fixed names.
    EXPECT_EQ(
        chosen.error().display(),
        "all asset sources are unavailable (127.0.0.1: parse fetched index.json; Pages: GET " +
            pages.origin() + "/index.json; jsDelivr: GET " + jsdelivr.origin() + kPackagePath +
            "/index.json)");
    // The single reasons are already part of the message, so none is repeated as a cause.
    EXPECT_TRUE(chosen.error().causes().empty());
    EXPECT_EQ(capture.find("asset source probe failed").size(), 3u);
    EXPECT_EQ(printed.str(), "");
    EXPECT_TRUE(out.list().empty());
}

// Pages answers at once while the gate holds the other two. Afterwards production finishes with a
// usable index and jsDelivr with a 500, so both a late success and a late failure are seen.
TEST_F(SourceTest, LateProbesAreDroppedAndLogged) {
    Gate gate;
    auto* g = &gate;
    const std::string body = testing::make_index(kDevices);
    production.http().Get("/index.json",
                          [g, body](const httplib::Request&, httplib::Response& res) {
                              g->wait();
                              res.set_content(body, "application/json");
                          });
    jsdelivr.http().Get(kPackagePath + "/index.json",
                        [g](const httplib::Request&, httplib::Response& res) {
                            g->wait();
                            res.status = 500;
                        });
    pages.serve("/index.json", body);
    SelectOptions options = race_options();
    // A single attempt lets the 500 end the jsDelivr probe directly, with no back-off or repeat.
    options.config = fast.make(std::nullopt, 1);
    {
        // The inner scope destroys the result before the gate opens, so the late probes finish
        // when the caller no longer holds it.
        const auto chosen = select_asset_source(std::nullopt, out.path(), options);
        ASSERT_TRUE(chosen) << chosen.error().debug();
        EXPECT_EQ(chosen->source.kind, AssetSource::Kind::Pages);
    }
    gate.open();
    // The late probes end on their own threads some time after the gate opens, so the log is
    // polled instead of read once.
    ASSERT_TRUE(testing::eventually([&] {
        return !capture.find("asset source probe finished after a winner was selected").empty() &&
               !capture.find("jsDelivr probe finished after a winner was selected").empty();
    }));
    const auto late = capture.find("asset source probe finished after a winner was selected",
                                   "velmora_assets::source");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(*late[0].get("source"), production.origin());
    EXPECT_EQ(late[0].level, log::Level::Debug);
    EXPECT_TRUE(failures_of(options.origins.package_root()).empty());  // dropped unlogged
}

TEST_F(SourceTest, AnOverrideIsProbedAloneAndPrintedAsGiven) {
    LocalServer server;
    server.serve("/index.json", R"({"schema_version":3,"devices":{}})");
    server.serve("/broken/index.json", "no", 404);
    server.start();
    SelectOptions options;
    options.origins.production = "http://127.0.0.1:1";  // never asked
    options.config = fast.make();
    options.out = &printed;

    // The trailing slash survives in the printed line, which repeats the override as given, but
    // not in the client's base.
    const auto chosen = select_asset_source(server.origin() + "/", out.path(), options);
    ASSERT_TRUE(chosen) << chosen.error().debug();
    EXPECT_EQ(chosen->source.kind, AssetSource::Kind::Override);
    EXPECT_EQ(chosen->client.base(), server.origin());
    EXPECT_EQ(printed.str(), "asset source: " + server.origin() + "/\nindex.json: 0 devices\n");

    // Empties the stream so that the last check sees only what the second selection prints.
    printed.str("");
    const auto failed = select_asset_source(server.origin() + "/broken", out.path(), options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "GET " + server.origin() + "/broken/index.json");
    // An override's failure is returned as the plain request error, without the race's log event
    // or its list of sources.
    EXPECT_TRUE(capture.find("asset source probe failed").empty());
    EXPECT_EQ(printed.str(), "");
}

// "missing" is a directory that doesn't exist, so saving index.json fails although the probe
// succeeded. The empty output shows that the file is written before anything is printed.
TEST_F(SourceTest, AnUnwritableDestinationFailsBeforeAnyLine) {
    LocalServer server;
    server.serve("/index.json", R"({"schema_version":3,"devices":{}})");
    server.start();
    SelectOptions options;
    options.config = fast.make();
    options.out = &printed;
    const auto chosen = select_asset_source(server.origin(), out.file("missing"), options);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().display(), "write " + out.file("missing") + "/index.json");
    EXPECT_EQ(printed.str(), "");
}

TEST_F(SourceTest, NpmRouteChecks) {
    Index index;
    index.devices["mx"].asset_path = "/devices/mx/";
    struct Case {
        std::string routes;
        std::string error;  // empty: accepted
    };
    // Extra routes are fine, but each device of the index needs one. Versions are compared as
    // exact text, so "0.1.0 " with a trailing space is rejected. The second case is wrong in both
    // schema and version and must report the schema, which fixes the order of the checks.
    const std::vector<Case> cases = {
        {routes_json(1, "0.1.0", {{"mx", "@c/mx"}, {"extra", "@c/x"}}), ""},
        {routes_json(2, "0.2.0", {{"mx", "@c/mx"}}), "unsupported npm route schema 2; expected 1"},
        {routes_json(1, "0.2.0", {{"mx", "@c/mx"}}),
         "npm route version 0.2.0 does not match pinned asset version 0.1.0"},
        {routes_json(1, "0.1.0 ", {{"mx", "@c/mx"}}),
         "npm route version 0.1.0  does not match pinned asset version 0.1.0"},
        {routes_json(1, "0.1.0", {{"other", "@c/o"}}),
         "npm routes contain no package for asset depot mx"},
    };
    for (const auto& c : cases) {
        const auto routes = parse_npm_routes(c.routes);
        ASSERT_TRUE(routes);
        const auto checked = check_npm_routes(*routes, index);
        EXPECT_EQ(checked ? std::string() : checked.error().display(), c.error) << c.routes;
    }
}

// The file maps depots to packages, while the client needs them by asset path. The index joins the
// two: mx has "/devices/mx/", which becomes the key "devices/mx/" for "@c/mx".
TEST_F(SourceTest, TheJsDelivrProbeBuildsRoutesByAssetPath) {
    jsdelivr.serve(kPackagePath + "/index.json", testing::make_index(kDevices));
    jsdelivr.serve(kPackagePath + "/npm-routes.json",
                   routes_json(1, "0.1.0", {{"mx", "@c/mx"}, {"kb", "@c/kb"}}));
    jsdelivr.start();
    Origins origins;
    origins.jsdelivr = jsdelivr.origin();
    const auto catalogue = fetch_npm_routes(origins, fast.make());
    ASSERT_TRUE(catalogue) << catalogue.error().debug();
    EXPECT_EQ(catalogue->client.kind(), AssetClient::Kind::Npm);
    EXPECT_EQ(catalogue->client.package_root(), jsdelivr.origin() + kPackagePath);
    EXPECT_EQ(catalogue->client.routes(), (std::unordered_map<std::string, std::string>{
                                              {"devices/mx/", "@c/mx"}, {"devices/kb/", "@c/kb"}}));
    // The file comes from the device's own package at the catalogue's version, not from below the
    // catalogue package.
    EXPECT_EQ(*file_url(catalogue->client, "/devices/mx/", "front.png"),
              jsdelivr.origin() + "/npm/@c/mx@0.1.0/devices/mx/front.png");
    EXPECT_EQ(catalogue->index.devices.size(), 2u);
}

TEST_F(SourceTest, ABadRoutesFileFailsOnlyTheJsDelivrProbe) {
    jsdelivr.serve(kPackagePath + "/index.json", testing::make_index(kDevices));
    jsdelivr.serve(kPackagePath + "/npm-routes.json",
                   routes_json(1, "0.2.0", {{"mx", "@c/mx"}, {"kb", "@c/kb"}}));
    auto* cap = &capture;
    const std::string body = testing::make_index(kDevices);
    pages.http().Get("/index.json", [cap, body](const httplib::Request&, httplib::Response& res) {
        // Waits for production and jsDelivr to fail, so both failures are logged before the mirror
        // can win.
        testing::eventually([&] { return cap->find("asset source probe failed").size() >= 2; });
        res.set_content(body, "application/json");
    });
    // Valid JSON, but an array has no devices field, so production fails too in spite of its
    // status 200.
    production.serve("/index.json", "[]");
    SelectOptions options = race_options();
    const auto chosen = select_asset_source(std::nullopt, out.path(), options);
    ASSERT_TRUE(chosen) << chosen.error().debug();
    EXPECT_EQ(chosen->source.kind, AssetSource::Kind::Pages);
    // Failures of this probe are logged under the package root, not under the bare jsDelivr
    // origin.
    const auto npm = failures_of(options.origins.package_root());
    ASSERT_EQ(npm.size(), 1u);
    EXPECT_EQ(*npm[0].get("error"),
              "NpmRoutesVersionMismatch { found: \"0.2.0\", expected: \"0.1.0\" }");
}

TEST(OriginsTest, ProductionHostAndPackageRoot) {
    Origins o;
    EXPECT_EQ(o.production_host(), "assets.velmora.org");
    EXPECT_EQ(o.package_root(), "https://cdn.jsdelivr.net/npm/@tamvex-assets/catalog@0.1.0");
    // Scheme, port and path all have to go, leaving the bare host.
    o.production = "http://127.0.0.1:8080/path";
    EXPECT_EQ(o.production_host(), "127.0.0.1");
    // An IPv6 host keeps its brackets, and the colons inside them must not be taken for the start
    // of the port.
    o.production = "https://[::1]:443";
    EXPECT_EQ(o.production_host(), "[::1]");
}

}  // namespace
}  // namespace velmora::assets
