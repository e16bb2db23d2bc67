/*
 * Runs the HTTP client of the assets library against servers on the loopback interface and checks
 * results, request counts and retries. A typical test registers handlers on a LocalServer, starts
 * it, builds a client from its origin and calls get_with_retry, then compares three records: the
 * hits the server counted, the retry events in the captured log and the sleeps noted by
 * FastConfig. With the default config a transient failure is tried three times, which leaves two
 * events and two sleeps. The HTTPS tests reuse the same fixture and add a temporary directory with
 * certificates. URL building is checked on its own and once more by a round trip through a server.
 */
#include "velmora/assets/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support.hpp"
#include "velmora/base/error.hpp"

namespace velmora::assets {
namespace {

using testing::FastConfig;
using testing::LocalServer;
using testing::TempDir;

// googletest builds a new fixture for each test, so captured events and recorded sleeps start
// empty; only a test that loops over cases has to clear them itself.
class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Proxy variables inherited from the environment could send the loopback requests to a
        // proxy, so they are removed before the HTTP layer is initialised.
        testing::clear_proxy_env();
        init_http();
    }
    // Configs made by this object note their back-off waits in the one vector behind sleeps, so
    // the waits of several clients in a test add up there.
    FastConfig fast;
    log::CaptureSink capture{"trace"};

    // One event stands for one repeat, not for one failure: a request tried three times and then
    // given up yields two.
    std::vector<log::Event> retries() const {
        return capture.find("transient fetch error — retrying", "velmora_assets::http");
    }
};

// Answers path "/f" with the given statuses in turn (the last one repeats).
void serve_sequence(LocalServer& server, std::vector<int> statuses,
                    std::shared_ptr<std::atomic<int>> hits) {
    // The handler runs after this function has returned, so it holds its own copy of the list and
    // a share in the counter.
    server.http().Get("/f", [statuses, hits](const httplib::Request&, httplib::Response& res) {
        // fetch_add returns the value before the increment, so the first request gets n = 0 and
        // the text "body 0". The counter is atomic because the server's thread writes it while the
        // test reads it.
        const int n = hits->fetch_add(1);
        // With {429, 200} request 0 gets 429, request 1 gets 200 and later ones get 200 again. The
        // list must not be empty: size() - 1 would wrap to a huge value and the index would run
        // past the end.
        res.status = statuses[std::min<std::size_t>(n, statuses.size() - 1)];
        res.set_content("body " + std::to_string(n), "text/plain");
    });
}

// The result refers into e, so the error has to outlive it. An error of another kind throws with
// its debug text, which fails the test with a readable reason instead of a null dereference.
const HttpError& http_cause(const AssetError& e) {
    const auto* h = e.get_if<asset_error::Http>();
    if (h == nullptr) throw std::runtime_error("not an Http error: " + e.debug());
    return h->source;
}

// The table separates statuses worth a repeat (408, 429, 500, 502, 503, 504) from those that end
// the call at once (400, 403, 404). Three transient answers in a row use up the attempts, and the
// last status is the one reported.
TEST_F(HttpTest, RetriesTransientStatusesAndGivesUpOnOthers) {
    struct Case {
        std::vector<int> statuses;
        // Requests the server should see in total; one less is the expected number of retry events
        // and of sleeps.
        int requests;
        std::optional<long> final_status;  // none: success with the last body
    };
    const std::vector<Case> cases = {
        {{503, 503, 200}, 3, std::nullopt},
        {{500, 500, 500}, 3, 500},
        {{429, 200}, 2, std::nullopt},
        {{408, 502, 504}, 3, 504},
        {{404}, 1, 404},
        {{403}, 1, 403},
        {{400}, 1, 400},
        {{200}, 1, std::nullopt},
        {{600}, 1, std::nullopt},  // beyond the error range: an answer like any other
    };
    for (const auto& c : cases) {
        // Each case gets a new server, so "/f" has a single handler with this case's statuses and
        // a counter at zero.
        LocalServer server;
        auto hits = std::make_shared<std::atomic<int>>(0);
        serve_sequence(server, c.statuses, hits);
        server.start();
        // The fixture lives through all the cases. Without these two resets the second case would
        // find its own two retries on top of the two from the first.
        capture.clear();
        fast.sleeps->clear();
        AssetClient client = new_origin_client(server.origin(), fast.make());
        const std::string url = server.origin() + "/f";
        const auto body = get_with_retry(client, url);
        // For {503, 503, 200} this means three hits, two retry events, two sleeps and, as bodies
        // are numbered from zero, the final text "body 2".
        EXPECT_EQ(hits->load(), c.requests) << c.statuses.front();
        EXPECT_EQ(retries().size(), static_cast<std::size_t>(c.requests - 1));
        EXPECT_EQ(fast.sleeps->size(), static_cast<std::size_t>(c.requests - 1));
        if (c.final_status) {
            ASSERT_FALSE(body);
            // The top-level message names only the request; the status sits one level down in the
            // chain of causes.
            EXPECT_EQ(body.error().display(), "GET " + url);
            EXPECT_EQ(base::Error::from(body.error()).causes(),
                      std::vector<std::string>{"http status: " + std::to_string(*c.final_status)});
        } else {
            ASSERT_TRUE(body) << body.error().debug();
            EXPECT_EQ(*body, "body " + std::to_string(c.requests - 1));
        }
    }
}

// The wait is random, so the test can't expect exact values. It checks the upper bound, which
// doubles from 200 ms to 400 ms, and that the first wait isn't negative.
TEST_F(HttpTest, BackOffIsJitteredBelowTheDoublingBound) {
    LocalServer server;
    auto hits = std::make_shared<std::atomic<int>>(0);
    serve_sequence(server, {503, 503, 200}, hits);
    server.start();
    AssetClient client = new_origin_client(server.origin(), fast.make());
    ASSERT_TRUE(get_with_retry(client, server.origin() + "/f"));
    const auto events = retries();
    ASSERT_EQ(events.size(), 2u);
    // The bound itself is excluded: 199 passes and 200 fails. stoul throws on text that is no
    // number, so a malformed field fails the test as well.
    EXPECT_LT(std::stoul(*events[0].get("backoff_ms")), 200u);
    EXPECT_LT(std::stoul(*events[1].get("backoff_ms")), 400u);
    EXPECT_EQ(*events[0].get("url"), server.origin() + "/f");
    EXPECT_EQ(*events[0].get("error"), "Status(503)");
    ASSERT_EQ(fast.sleeps->size(), 2u);
    // Sleeps are recorded in seconds while the log gives milliseconds, hence 0.2 here for the 200
    // above.
    EXPECT_LT((*fast.sleeps)[0], 0.2);
    EXPECT_LT((*fast.sleeps)[1], 0.4);
    EXPECT_GE((*fast.sleeps)[0], 0.0);
}

// Finds a port on which nothing listens: it binds to port 0, lets the kernel pick a free one,
// reads the choice back with getsockname and closes the socket again.
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves sin_port at 0, which is what asks the kernel to choose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is stored in network byte order; the bytes 1F 90 become 8080 whatever the byte
    // order of the host.
    return ntohs(addr.sin_port);
}

// A refusal comes from the kernel before any HTTP is spoken, so this covers retries that no status
// code has triggered.
TEST_F(HttpTest, ARefusedConnectionIsRetriedThreeTimes) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(unused_port());
    AssetClient client = new_origin_client(origin, fast.make());
    const auto body = get_with_retry(client, origin + "/f");
    ASSERT_FALSE(body);
    EXPECT_EQ(http_cause(body.error()).kind, HttpError::Kind::ConnectionFailed);
    EXPECT_EQ(http_cause(body.error()).display(), "connection failed");
    // Three attempts have two gaps between them; no wait follows the last failure.
    EXPECT_EQ(retries().size(), 2u);
    EXPECT_EQ(fast.sleeps->size(), 2u);
}

// The kernel completes the TCP handshake for a listening socket even if nobody calls accept, so
// connecting succeeds and the failure has to come from waiting for the answer.
TEST_F(HttpTest, AStalledAnswerTimesOutAsATransientError) {
    // A listening socket that never accepts: the request is sent and nothing comes back.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // The config is copied into an object the test can alter, and altered before the client is
    // built. The second argument of make is the number of attempts; one is enough here and keeps
    // the test to a single timeout.
    auto config = std::make_shared<ClientConfig>(*fast.make(std::nullopt, 1));
    config->http.low_speed_time = std::chrono::seconds(1);
    AssetClient client = new_origin_client(origin, config);
    // The listener stays open until this call returns. Closing it earlier would break the
    // connection and produce a different error from the timeout under test.
    const auto body = get_with_retry(client, origin + "/f");
    ::close(fd);
    ASSERT_FALSE(body);
    EXPECT_EQ(http_cause(body.error()).kind, HttpError::Kind::Timeout);
    // With one attempt there is no retry event to look for, so the property that decides about a
    // repeat is asked directly.
    EXPECT_TRUE(http_cause(body.error()).is_transient());
}

// The limit is 10 MiB, 10 * 1024 * 1024 = 10485760 bytes. One body announces its 20 MiB up front,
// the other arrives in chunks with no length given, so the client can only notice the excess while
// reading.
TEST_F(HttpTest, BodiesOverTheLimitFailAtOnce) {
    LocalServer server;
    const std::string big(20 * 1024 * 1024, 'x');
    server.serve("/sized", big);
    auto chunked_hits = std::make_shared<std::atomic<int>>(0);
    server.http().Get("/chunked", [chunked_hits](const httplib::Request&, httplib::Response& res) {
        ++*chunked_hits;
        res.set_chunked_content_provider("application/octet-stream",
                                         [](std::size_t offset, httplib::DataSink& sink) {
                                             // offset counts the bytes already sent. Pieces of 64
                                             // KiB reach 12 MiB after 192 calls, and the 161st
                                             // piece is the first to pass the limit.
                                             if (offset >= 12 * 1024 * 1024) {
                                                 sink.done();
                                                 return true;
                                             }
                                             const std::string piece(64 * 1024, 'y');
                                             sink.write(piece.data(), piece.size());
                                             return true;
                                         });
    });
    // A body of exactly the limit must still be accepted, which pins the comparison to "larger
    // than".
    server.serve("/exact", std::string(kBodyLimit, 'z'));
    server.serve("/busy", big, 503);
    server.start();
    AssetClient client = new_origin_client(server.origin(), fast.make());
    for (const std::string path : {"/sized", "/chunked"}) {
        const auto body = get_with_retry(client, server.origin() + path);
        ASSERT_FALSE(body) << path;
        EXPECT_EQ(http_cause(body.error()).display(),
                  "the response body is larger than request limit: 10485760");
    }
    EXPECT_EQ(server.count("/sized"), 1);
    EXPECT_EQ(chunked_hits->load(), 1);
    // This check has to stand before the "/busy" request, whose 503 answers add retry events of
    // their own.
    EXPECT_TRUE(retries().empty());
    const auto exact = get_with_retry(client, server.origin() + "/exact");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), kBodyLimit);

    // An error answer is judged by its status, whatever size of body it announces.
    const auto busy = get_with_retry(client, server.origin() + "/busy");
    ASSERT_FALSE(busy);
    EXPECT_EQ(http_cause(busy.error()).display(), "http status: 503");
    EXPECT_EQ(server.count("/busy"), 3);
}

// Covers how the base is normalised and how an index that can't be parsed is reported.
TEST_F(HttpTest, IndexUrlAndParseErrors) {
    LocalServer server;
    server.serve("/index.json", R"({"schema_version":1,"devices":{}})");
    server.serve("/bad/index.json", R"({"schema_version":1})");
    server.start();

    // Trailing slashes are dropped from the origin, however many there are; otherwise the request
    // would go to "///index.json" and miss the handler.
    AssetClient client = new_origin_client(server.origin() + "//", fast.make());
    EXPECT_EQ(client.base(), server.origin());
    const auto fetched = fetch_index(client);
    ASSERT_TRUE(fetched) << fetched.error().debug();
    // The fetched text is kept byte for byte next to the parsed index.
    EXPECT_EQ(fetched->bytes, R"({"schema_version":1,"devices":{}})");
    EXPECT_TRUE(fetched->index.devices.empty());
    const auto logged = capture.find("fetching index.json", "velmora_assets::http");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].get("url"), server.origin() + "/index.json");

    AssetClient bad = new_origin_client(server.origin() + "/bad/", fast.make());
    const auto parsed = fetch_index(bad);
    ASSERT_FALSE(parsed);
    // The missing field is noticed only at the closing brace, which is the 20th character of the
    // served text.
    EXPECT_EQ(base::Error::from(parsed.error()).chained(),
              "parse fetched index.json\n\nCaused by:\n    missing field `devices` at line 1 "
              "column 20");
    // An origin made of nothing but slashes, or of nothing at all, ends as an empty base.
    EXPECT_EQ(new_origin_client("/", fast.make()).base(), "");
    EXPECT_EQ(new_origin_client("", fast.make()).base(), "");
}

TEST_F(HttpTest, FileUrls) {
    AssetClient origin = new_origin_client("https://a.example/", fast.make());
    // Leading slashes of the asset path are removed before joining, so two of them still give a
    // single separator after the host.
    EXPECT_EQ(*file_url(origin, "//devices/mx/", "front.png"),
              "https://a.example/devices/mx/front.png");
    // The name is appended straight to the asset path. No slash is added, so "flat" runs into the
    // name; a path meant as a directory has to bring its own trailing slash.
    EXPECT_EQ(*file_url(origin, "flat", "x y.png"), "https://a.example/flatx%20y.png");
    // Every piece stays one path segment; separators of the asset path stay separators.
    const struct {
        const char* asset_path;
        const char* name;
        const char* url;
    } encoded[] = {
        {"d/", "front#2.png", "https://a.example/d/front%232.png"},
        {"d/", "a?b&c=d+e%f.png", "https://a.example/d/a%3Fb%26c%3Dd%2Be%25f.png"},
        {"my devices/mx 3/", "Vorderseite \xC3\xA4.png",
         "https://a.example/my%20devices/mx%203/Vorderseite%20%C3%A4.png"},
        {"d/", "A-z_0.9~", "https://a.example/d/A-z_0.9~"},
        {"d/", "a\\b:c@d", "https://a.example/d/a%5Cb%3Ac%40d"},
    };
    // Encoding works on bytes: the letter stored as C3 A4 becomes %C3%A4, and a percent sign
    // becomes %25. Letters, digits and the characters - _ . ~ pass unchanged.
    for (const auto& c : encoded) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(*file_url(origin, c.asset_path, c.name), c.url);
    }

    // An npm client finds the package by asset path and builds the URL from the CDN root, package,
    // version and path. The route key has no leading slash, so "/devices/mx/" must lose its own
    // before the lookup.
    AssetClient npm =
        new_npm_client("https://cdn.example/npm/@c/cat@0.1.0", "https://cdn.example/npm", "0.1.0",
                       {{"devices/mx/", "@c/mx"}}, fast.make());
    EXPECT_EQ(*file_url(npm, "/devices/mx/", "front.png"),
              "https://cdn.example/npm/@c/mx@0.1.0/devices/mx/front.png");
    EXPECT_EQ(*file_url(npm, "/devices/mx/", "front #1.png"),
              "https://cdn.example/npm/@c/mx@0.1.0/devices/mx/front%20%231.png");
    // The path in the message is the normalised one, without the three leading slashes that were
    // passed in.
    const auto missing = file_url(npm, "///devices/other/", "front.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "npm routes contain no package for asset path devices/other/");
}

// Sends encoded names through a real request and back. Left unencoded, "front?2.png" would reach
// the server as "front" plus a query, and the part from # on would not be sent at all.
TEST_F(HttpTest, OddNamesReachTheServerAsTheCatalogueNamesThem) {
    LocalServer server;
    // The pattern takes any path and echoes it after decoding, so a wrong encoding shows up as a
    // differing body instead of a bare 404.
    server.http().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("path " + req.path, "text/plain");
    });
    server.start();
    AssetClient client = new_origin_client(server.origin(), fast.make());
    for (const std::string name : {"front 2.png", "front#2.png", "front?2.png", "50%.png"}) {
        SCOPED_TRACE(name);
        const auto url = file_url(client, "/my devices/", name);
        ASSERT_TRUE(url);
        const auto body = get_with_retry(client, *url);
        ASSERT_TRUE(body) << body.error().debug();
        EXPECT_EQ(*body, "path /my devices/" + name);
    }
}

// Answers with `chunks` pieces of `piece` bytes, `gap` apart, and stops early once the client
// has gone.
void serve_trickle(LocalServer& server, std::size_t piece, std::chrono::milliseconds gap,
                   int chunks, std::shared_ptr<std::atomic<int>> hits) {
    // Both lambdas copy what they use: the handler runs after this function has returned, and the
    // inner provider runs after the handler has.
    server.http().Get("/slow", [=](const httplib::Request&, httplib::Response& res) {
        ++*hits;
        res.set_chunked_content_provider("application/octet-stream",
                                         [=](std::size_t, httplib::DataSink& sink) {
                                             const std::string bytes(piece, 'x');
                                             // One call of the provider sends the whole answer. A
                                             // failed write means the client has hung up, and
                                             // returning false ends the answer without sleeping
                                             // through the remaining gaps.
                                             for (int i = 0; i < chunks; ++i) {
                                                 if (!sink.write(bytes.data(), bytes.size()))
                                                     return false;
                                                 std::this_thread::sleep_for(gap);
                                             }
                                             sink.done();
                                             return true;
                                         });
    });
}

TEST_F(HttpTest, ATrickleBelowTheLowSpeedRuleTimesOutAndIsRetried) {
    LocalServer server;
    auto hits = std::make_shared<std::atomic<int>>(0);
    // 20 B/s: far below the default rule of 1 KiB/s, though never silent for long.
    serve_trickle(server, 1, std::chrono::milliseconds(50), 200, hits);
    server.start();
    auto config = std::make_shared<ClientConfig>(*fast.make());
    // 200 bytes at 50 ms each take ten seconds. A one-second window makes each attempt fail long
    // before the answer could complete.
    config->http.low_speed_time = std::chrono::seconds(1);
    AssetClient client = new_origin_client(server.origin(), config);
    const auto body = get_with_retry(client, server.origin() + "/slow");
    ASSERT_FALSE(body);
    EXPECT_EQ(http_cause(body.error()).kind, HttpError::Kind::Timeout);
    EXPECT_EQ(retries().size(), 2u);
    EXPECT_EQ(hits->load(), 3);
}

TEST_F(HttpTest, EveryRequestEndsWithinItsTotalTime) {
    LocalServer server;
    auto hits = std::make_shared<std::atomic<int>>(0);
    // 40 KiB/s for 20 s: fast enough for any low-speed rule, too long for the limit.
    serve_trickle(server, 4096, std::chrono::milliseconds(100), 200, hits);
    server.start();
    // Two attempts suffice to show that the time limit is applied to each request anew: the second
    // one still reaches the server after the first has used its 700 ms.
    auto config = std::make_shared<ClientConfig>(*fast.make(std::nullopt, 2));
    config->http.total_timeout = std::chrono::milliseconds(700);
    AssetClient client = new_origin_client(server.origin(), config);
    const auto body = get_with_retry(client, server.origin() + "/slow");
    ASSERT_FALSE(body);
    EXPECT_EQ(http_cause(body.error()).kind, HttpError::Kind::Timeout);
    EXPECT_TRUE(http_cause(body.error()).is_transient());
    EXPECT_EQ(hits->load(), 2);
}

TEST_F(HttpTest, SendsTheUserAgentAndRefusesOtherSchemes) {
    LocalServer server;
    // The handler fills the string before its answer goes out, and the test reads it only after
    // that answer has arrived.
    auto agent = std::make_shared<std::string>();
    server.http().Get("/ua", [agent](const httplib::Request& req, httplib::Response& res) {
        *agent = req.get_header_value("User-Agent");
        res.set_content("ok", "text/plain");
    });
    server.start();
    AssetClient client = new_origin_client(server.origin(), fast.make());
    ASSERT_TRUE(get_with_retry(client, server.origin() + "/ua"));
    EXPECT_EQ(*agent, "velmora-assets/0.6.22 (+https://velmora.org)");

    // These fail on the URL itself, so they are reported as BadUri and never repeated.
    for (const std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
        const auto r = get_with_retry(client, url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(http_cause(r.error()).kind, HttpError::Kind::BadUri) << url;
    }
    EXPECT_TRUE(retries().empty());
}

// "/hop/n" redirects to "/hop/n-1" until 0, so n is exactly the number of redirects needed: 10
// arrives, 11 is one too many.
TEST_F(HttpTest, FollowsRedirectsUpToTen) {
    LocalServer server;
    server.http().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content("arrived", "text/plain");
        } else {
            res.set_redirect("/hop/" + std::to_string(n - 1));
        }
    });
    server.start();
    AssetClient client = new_origin_client(server.origin(), fast.make());
    const auto ten = get_with_retry(client, server.origin() + "/hop/10");
    ASSERT_TRUE(ten) << ten.error().debug();
    EXPECT_EQ(*ten, "arrived");
    const auto eleven = get_with_retry(client, server.origin() + "/hop/11");
    ASSERT_FALSE(eleven);
    EXPECT_EQ(http_cause(eleven.error()).kind, HttpError::Kind::TooManyRedirects);
}

class HttpsTest : public HttpTest {
  protected:
    // dir has to be declared before pki: members are initialised in this order, and the
    // certificates are made from its path.
    TempDir dir;
    testing::TestPki pki = testing::make_test_pki(dir.path());
};

TEST_F(HttpsTest, TrustsTheTestAuthorityAndVerifiesThePeer) {
    LocalServer server(pki);
    server.serve("/f", "secret");
    server.start();
    AssetClient trusted = new_origin_client(server.origin(), fast.make(pki.ca_file));
    const auto body = get_with_retry(trusted, server.origin() + "/f");
    ASSERT_TRUE(body) << body.error().debug();
    EXPECT_EQ(*body, "secret");

    // A certificate from an authority the client does not trust fails, without retries.
    const testing::TestPki stranger = testing::make_test_pki(dir.path(), "stranger");
    AssetClient untrusting = new_origin_client(server.origin(), fast.make(stranger.ca_file));
    const auto refused = get_with_retry(untrusting, server.origin() + "/f");
    ASSERT_FALSE(refused);
    EXPECT_EQ(http_cause(refused.error()).kind, HttpError::Kind::Tls) << refused.error().debug();
    // A failed verification would fail again on the next try, so it must not be treated as
    // transient.
    EXPECT_TRUE(retries().empty());
    // The one hit is from the trusting client above; the second client broke off in the handshake,
    // before any request was sent.
    EXPECT_EQ(server.count("/f"), 1);

    // The name must match as well: "localhost" is in the certificate, another name is not.
    AssetClient named = new_origin_client(server.origin(), fast.make(pki.ca_file));
    const auto wrong_name =
        get_with_retry(named, "https://127.0.0.2:" + std::to_string(server.port()) + "/f");
    ASSERT_FALSE(wrong_name);
}

TEST_F(HttpsTest, ARedirectFromHttpsNeverLeavesHttps) {
    LocalServer plain;
    plain.serve("/f", "clear text");
    plain.start();
    LocalServer server(pki);
    // The plain server is started first because its origin is copied into the handler here.
    const std::string target = plain.origin() + "/f";
    server.http().Get("/f", [target](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(target);
    });
    server.serve("/next", "still tls");
    server.http().Get("/tls-hop", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/next");
    });
    server.start();
    AssetClient client = new_origin_client(server.origin(), fast.make(pki.ca_file));
    const auto r = get_with_retry(client, server.origin() + "/f");
    ASSERT_FALSE(r);
    EXPECT_EQ(http_cause(r.error()).kind, HttpError::Kind::RedirectFailed) << r.error().debug();
    // The error alone could also come after the clear-text request was made; the zero count shows
    // that it was never sent.
    EXPECT_EQ(plain.count("/f"), 0);
    EXPECT_TRUE(retries().empty());
    // A redirect that stays on HTTPS is still followed, by the same client that has just refused
    // the other one.
    const auto ok = get_with_retry(client, server.origin() + "/tls-hop");
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(*ok, "still tls");
}

}  // namespace
}  // namespace velmora::assets
