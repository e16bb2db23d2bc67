/*
 * Pins the texts that asset errors produce: display() for the error itself, causes() for what lies
 * beneath it, chained() for both together, and debug() for a dump of the fields. A second table
 * does the same for HttpError and also checks which failures count as transient. The http() helper
 * builds the shared error objects that SourcesUnavailable holds for its three sources. The
 * expected strings are compared whole, so a change of wording or punctuation in the library has to
 * be made here too.
 */
#include "velmora/assets/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "velmora/base/error.hpp"

namespace velmora::assets {
namespace {

using namespace asset_error;

std::shared_ptr<const AssetError> http(std::string url, long status) {
    // The error is held through a shared pointer to const because SourcesUnavailable takes its
    // inner errors in that form. The third HttpError field, the detail text, stays empty for a
    // status.
    return std::make_shared<const AssetError>(
        Http{std::move(url), HttpError{HttpError::Kind::Status, status, {}}});
}

TEST(AssetErrorTest, DisplayTextsAndCauses) {
    struct Case {
        AssetError error;
        std::string display;
        std::vector<std::string> causes;
    };
    const std::vector<Case> cases = {
        {Http{"https://a/index.json", {HttpError::Kind::Status, 404, {}}},
         "GET https://a/index.json",
         {"http status: 404"}},
        {ParseJson{"fetched index.json", {"missing field `files`", 1, 42}},
         "parse fetched index.json",
         {"missing field `files` at line 1 column 42"}},
        {WriteFile{"/out/index.json", OsError(ENOENT)},
         "write /out/index.json",
         {"No such file or directory (os error 2)"}},
        {ReadFile{"/out/x", OsError(EACCES)}, "read /out/x", {"Permission denied (os error 13)"}},
        {ChecksumMismatch{"front.png", "AB", "cd"},
         "downloaded asset checksum mismatch for front.png: expected AB, got cd",
         {}},
        {UnsafeComponent{"asset depot", "a/b"},
         "asset depot must be a single safe path component, got \"a/b\"",
         {}},
        {UnsafeComponent{"asset file name", "x\ny\"\\\t\r"},
         "asset file name must be a single safe path component, got \"x\\ny\\\"\\\\\\t\\r\"",
         {}},
        {UnsafeComponent{"asset file name", std::string("a\0b\x1b", 4)},
         "asset file name must be a single safe path component, got \"a\\0b\\u{1b}\"",
         {}},
        {SourceProbeInterrupted{},
         "asset source probe workers stopped before reporting all results",
         {}},
        {UnsupportedNpmRoutesSchema{2, 1}, "unsupported npm route schema 2; expected 1", {}},
        {NpmRoutesVersionMismatch{"0.2.0", "0.1.0"},
         "npm route version 0.2.0 does not match pinned asset version 0.1.0",
         {}},
        {MissingNpmRoute{"mx-master"},
         "npm routes contain no package for asset depot mx-master",
         {}},
        {MissingNpmAssetPath{"devices/mx/"},
         "npm routes contain no package for asset path devices/mx/",
         {}},
        // Catalogue text with control characters never reaches the terminal raw.
        {ChecksumMismatch{"a\x1b[2Jb", "x", "y"},
         "downloaded asset checksum mismatch for a\\u{1b}[2Jb: expected x, got y",
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        // The display text labels the failure, since the loop alone would not tell which case it
        // came from.
        EXPECT_EQ(c.error.causes(), c.causes) << c.display;
    }
}

TEST(AssetErrorTest, SourcesUnavailableListsOnlyTheInnerTexts) {
    // The first argument is the name printed for the first source; the other two are labelled
    // Pages and jsDelivr. The three statuses differ from one another but none of them shows up in
    // the display text.
    const AssetError e =
        SourcesUnavailable{"assets.velmora.org", http("https://p/index.json", 503),
                           http("https://m/index.json", 404), http("https://j/index.json", 500)};
    EXPECT_EQ(e.display(),
              "all asset sources are unavailable (assets.velmora.org: GET https://p/index.json; "
              "Pages: GET https://m/index.json; jsDelivr: GET https://j/index.json)");
    // The inner errors are already part of the display text. Listing them as causes as well would
    // print them twice, so the chained text equals the display text.
    EXPECT_TRUE(e.causes().empty());
    const base::Error chained = base::Error::from(e);
    EXPECT_EQ(chained.chained(), e.display());
}

TEST(AssetErrorTest, ChainOfAnHttpErrorAsTheCommandPrintsIt) {
    const base::Error chained = base::Error::from(*http("https://a/x.png", 404));
    // The cause follows a blank line and a "Caused by:" heading, indented by four spaces.
    EXPECT_EQ(chained.chained(), "GET https://a/x.png\n\nCaused by:\n    http status: 404");
}

TEST(AssetErrorTest, DebugForms) {
    // A variant without fields prints as its bare name, with no braces.
    EXPECT_EQ(AssetError(SourceProbeInterrupted{}).debug(), "SourceProbeInterrupted");
    EXPECT_EQ(AssetError(MissingNpmRoute{"a\"b"}).debug(), "MissingNpmRoute { depot: \"a\\\"b\" }");
    EXPECT_EQ(AssetError(UnsupportedNpmRoutesSchema{2, 1}).debug(),
              "UnsupportedNpmRoutesSchema { found: 2, expected: 1 }");
    // The HTTP error prints as its kind with the number in brackets, not as the "http status: 404"
    // of display().
    EXPECT_EQ(http("u", 404)->debug(), "Http { url: \"u\", source: Status(404) }");
    EXPECT_EQ(AssetError(ParseJson{"fetched index.json", {"trailing characters", 2, 3}}).debug(),
              "ParseJson { what: \"fetched index.json\", source: Error(\"trailing characters\", "
              "line: 2, column: 3) }");
    // The system error is split into code, kind and message here, and the message lacks the "(os
    // error 2)" suffix that causes() shows.
    EXPECT_EQ(AssetError(WriteFile{"/x", OsError(ENOENT)}).debug(),
              "WriteFile { path: \"/x\", source: Os { code: 2, kind: NotFound, message: \"No such "
              "file or directory\" } }");
    const AssetError all = SourcesUnavailable{"h", http("a", 500), http("b", 500), http("c", 500)};
    // The inner errors are dumped in full with their statuses, which display() leaves out. The
    // source name "h" does not appear.
    EXPECT_EQ(all.debug(),
              "SourcesUnavailable { production: Http { url: \"a\", source: Status(500) }, pages: "
              "Http { url: \"b\", source: Status(500) }, jsdelivr: Http { url: \"c\", source: "
              "Status(500) } }");
}

TEST(HttpErrorTest, TextsAndWhichAreTransient) {
    using K = HttpError::Kind;
    struct Case {
        HttpError error;
        std::string display;
        bool transient;
    };
    // The second field depends on the kind: a status code for Status, a byte limit for BodyLimit
    // (10485760 is 10 MiB), and 0 elsewhere. Transient are the statuses 408, 429 and the 5xx
    // samples up to 599, along with protocol, I/O, timeout, host lookup and connection failures.
    // The other 4xx samples, redirect, proxy and address errors, an oversized body and TLS
    // failures are not. The TLS text is printed without a prefix.
    const std::vector<Case> cases = {
        {{K::Status, 408, {}}, "http status: 408", true},
        {{K::Status, 429, {}}, "http status: 429", true},
        {{K::Status, 500, {}}, "http status: 500", true},
        {{K::Status, 503, {}}, "http status: 503", true},
        {{K::Status, 599, {}}, "http status: 599", true},
        {{K::Status, 400, {}}, "http status: 400", false},
        {{K::Status, 403, {}}, "http status: 403", false},
        {{K::Status, 404, {}}, "http status: 404", false},
        {{K::Protocol, 0, "bad reply"}, "protocol: bad reply", true},
        {{K::Io, 0, "reset"}, "io: reset", true},
        {{K::Timeout, 0, "too slow"}, "timeout: too slow", true},
        {{K::HostNotFound, 0, {}}, "host not found", true},
        {{K::ConnectionFailed, 0, {}}, "connection failed", true},
        {{K::RedirectFailed, 0, {}}, "redirect failed", false},
        {{K::TooManyRedirects, 0, {}}, "too many redirects", false},
        {{K::InvalidProxy, 0, {}}, "invalid proxy url", false},
        {{K::BadUri, 0, "ftp"}, "bad uri: ftp", false},
        {{K::BodyLimit, 10485760, {}},
         "the response body is larger than request limit: 10485760",
         false},
        {{K::Tls, 0, "certificate verify failed"}, "certificate verify failed", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.is_transient(), c.transient) << c.display;
    }
}

}  // namespace
}  // namespace velmora::assets
