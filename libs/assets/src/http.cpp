/*
 * Fetches asset indexes and files over HTTP with libcurl and builds the URLs for them. A client is
 * either an origin client with a base address or an npm client with a route table, and both are
 * set up through new_impl, which initialises the libraries and reads the proxy variables. A fetch
 * goes from get_with_retry to Impl::get, where on_body collects the body and classify maps libcurl
 * codes to HttpError kinds. The kind then decides whether get_with_retry waits and tries again.
 * The easy handle belongs to the client and is reused, so one client must not run two fetches at
 * once.
 */
#include "velmora/assets/http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "velmora/base/log.hpp"

namespace velmora::assets {
namespace {

constexpr std::string_view kTarget = "velmora_assets::http";

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// The proxy from the environment: the first of these that is set to a usable URL.
std::string proxy_from_env() {
    static constexpr const char* kNames[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                             "https_proxy", "HTTP_PROXY", "http_proxy"};
    for (const char* name : kNames) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        CURLU* url = curl_url();
        if (url == nullptr) continue;
        // The flags accept a value without a scheme, such as "host:8080", and schemes this libcurl
        // does not support. A value that still does not parse is passed over in favour of the next
        // variable. The text is returned as written, not in parsed form.
        const bool usable =
            curl_url_set(url, CURLUPART_URL, value,
                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
        curl_url_cleanup(url);
        if (usable) return value;
    }
    return {};
}

std::optional<std::string> no_proxy_from_env() {
    const char* value = std::getenv("NO_PROXY");
    // The lowercase name is consulted only when the uppercase one is unset. A variable set to the
    // empty string still counts as set and gives an empty string, not nullopt.
    if (value == nullptr) value = std::getenv("no_proxy");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool starts_with_https(std::string_view url) {
    // The prefix has 8 characters, so shorter input must leave before the loop indexes it.
    if (url.size() < 8) return false;
    static constexpr std::string_view kPrefix = "https://";
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        const char c = url[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        if (lower != kPrefix[i]) return false;
    }
    return true;
}

// State of a single request. It lives on the stack of Impl::get and reaches on_body through
// CURLOPT_WRITEDATA. The two error flags record why on_body stopped a transfer, which libcurl's
// result code alone would not tell.
struct Transfer {
    CURL* handle = nullptr;
    std::size_t limit = 0;
    std::string body;
    bool over_limit = false;
    bool status_checked = false;
    bool status_error = false;
};

// Returning fewer bytes than offered makes libcurl abort with CURLE_WRITE_ERROR. classify would
// call that Io, which is transient, so get must look at the status and over_limit first; otherwise
// an oversized body would be downloaded again on each retry.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The status is known once body data arrives, so one lookup on the first chunk serves the
    // whole transfer.
    if (!t->status_checked) {
        t->status_checked = true;
        long code = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
        t->status_error = code >= 400 && code <= 599;
    }
    if (t->status_error) return 0;  // the body of an error answer is not wanted
    // The body never grows past the limit, so the subtraction cannot wrap, and comparing this way
    // avoids overflow in a sum. With a limit of 100 and 90 bytes held, a chunk of 10 fits and one
    // of 11 stops the transfer.
    if (n > t->limit - t->body.size()) {
        t->over_limit = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

HttpError classify(CURLcode rc, const char* message, long redirects) {
    using K = HttpError::Kind;
    // The error buffer usually holds more detail than the generic text, but it can be empty.
    const std::string text = (message && *message) ? message : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The same code has two meanings: after a redirect, the target used a scheme not
            // allowed there, such as https leading to http; without one, the caller's own URL was
            // at fault.
            if (redirects > 0) return {K::RedirectFailed, 0, text};
            return {K::BadUri, 0, text};
        case CURLE_URL_MALFORMAT:
            return {K::BadUri, 0, text};
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {K::InvalidProxy, 0, text};
        case CURLE_COULDNT_RESOLVE_HOST:
            return {K::HostNotFound, 0, text};
        case CURLE_COULDNT_CONNECT:
            return {K::ConnectionFailed, 0, text};
        case CURLE_OPERATION_TIMEDOUT:
            return {K::Timeout, 0, text};
        case CURLE_TOO_MANY_REDIRECTS:
            return {K::TooManyRedirects, 0, text};
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_BAD_CONTENT_ENCODING:
            return {K::Protocol, 0, text};
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_READ_ERROR:
        case CURLE_WRITE_ERROR:
            return {K::Io, 0, text};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return {K::Tls, 0, text};
        default:
            return {K::Other, 0, text};
    }
}

}  // namespace

// Which fields are filled depends on kind: an origin client sets base, an npm client sets
// package_root, npm_base, version and routes. The config is shared and read-only, while the
// libcurl handle is the client's own.
struct AssetClient::Impl {
    Kind kind = Kind::Origin;
    std::string base;
    std::string package_root;
    std::string npm_base;
    std::string version;
    std::unordered_map<std::string, std::string> routes;
    std::shared_ptr<const ClientConfig> config;
    std::unique_ptr<CURL, CurlDeleter> curl;
    std::string proxy;
    std::optional<std::string> no_proxy;

    std::expected<std::string, HttpError> get(const std::string& url);
};

std::expected<std::string, HttpError> AssetClient::Impl::get(const std::string& url) {
    // new_impl already tries to create the handle; this gives a failed attempt another chance at
    // the next request.
    if (!curl) curl.reset(curl_easy_init());
    CURL* h = curl.get();
    if (h == nullptr)
        return std::unexpected(HttpError{HttpError::Kind::Other, 0, "no HTTP handle"});
    const HttpOptions& o = config->http;
    char message[CURL_ERROR_SIZE] = {};
    // Fresh for each request, so a retry starts with an empty body and cleared flags.
    Transfer t;
    t.handle = h;
    t.limit = o.body_limit;

    // The reset also clears every option, so all of them have to be set again below for each
    // request.
    curl_easy_reset(h);  // keeps the connection cache
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for timeouts, which would not work well in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // libcurl copies string options, so the temporary may end with this statement. The error
    // buffer and the Transfer are not copied and must live through the whole transfer.
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A catalogue fetched over TLS is never continued in clear text.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     starts_with_https(url) ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (o.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_limit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
    // Refuses a body whose announced length is too large before it is read. on_body enforces the
    // same limit when no length is announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.body_limit));
    // Our own reading of the proxy variables; "" keeps libcurl from reading them again.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // When neither variable was set, the option stays unset.
    if (no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy->c_str());

    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    // The code stays 0 when no response arrived, so the status test below does not fire and the
    // libcurl result decides.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    // The handle outlives this call but the message array does not, so the pointer must be taken
    // back before returning.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    // The status decides before the body: an error answer announcing a large body is still
    // a status error (and may be retried).
    if (code >= 400 && code <= 599)
        return std::unexpected(HttpError{HttpError::Kind::Status, code, {}});
    // Both ways of hitting the limit give the same error: on_body stopping the transfer, or
    // libcurl refusing the announced size. The limit travels in the status field, where
    // HttpError::display reads it.
    if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(
            HttpError{HttpError::Kind::BodyLimit, static_cast<long>(o.body_limit), {}});
    if (rc != CURLE_OK) return std::unexpected(classify(rc, message, redirects));
    // The explicit move is needed because body is a member of a local; returning it plainly would
    // copy it.
    return std::move(t.body);
}

std::shared_ptr<const ClientConfig> default_client_config() {
    // Never destroyed: detached probe threads may still hold it while the process ends.
    static const auto* config =
        new std::shared_ptr<const ClientConfig>(std::make_shared<const ClientConfig>());
    return *config;
}

void init_http() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Runs before curl_global_init so that the first OpenSSL initialisation is the one with
        // NO_ATEXIT. Without that option OpenSSL frees its state at exit, while threads may still
        // be using it.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS |
                             OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

AssetClient::AssetClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the full definition of
// Impl to delete it. A client that has been moved from holds a null impl_, so its accessors must
// not be called.
AssetClient::AssetClient(AssetClient&&) noexcept = default;
AssetClient& AssetClient::operator=(AssetClient&&) noexcept = default;
AssetClient::~AssetClient() = default;

AssetClient::Kind AssetClient::kind() const {
    return impl_->kind;
}
const std::string& AssetClient::base() const {
    return impl_->base;
}
const std::string& AssetClient::package_root() const {
    return impl_->package_root;
}
const std::string& AssetClient::npm_base() const {
    return impl_->npm_base;
}
const std::string& AssetClient::version() const {
    return impl_->version;
}
const std::unordered_map<std::string, std::string>& AssetClient::routes() const {
    return impl_->routes;
}
const ClientConfig& AssetClient::config() const {
    return *impl_->config;
}

namespace {
// Common start for both client kinds. init_http has to come before the first easy handle, and a
// null config stands for the shared defaults. The proxy variables are read once here, so later
// changes to the environment do not reach an existing client.
std::unique_ptr<AssetClient::Impl> new_impl(std::shared_ptr<const ClientConfig> config) {
    init_http();
    auto impl = std::make_unique<AssetClient::Impl>();
    impl->config = config ? std::move(config) : default_client_config();
    impl->curl.reset(curl_easy_init());
    impl->proxy = proxy_from_env();
    impl->no_proxy = no_proxy_from_env();
    return impl;
}

std::string_view trim_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// `text` with every byte but the unreserved characters percent-encoded: one path segment
// whatever it holds.
std::string percent_encode_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (is_unreserved(c)) {
            out += c;
            continue;
        }
        // char may be signed, and a negative value would index outside kHex. The bytes C3 A9 of an
        // accented e become "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

// Appends `path` with each '/'-separated segment encoded and the separators kept.
void append_encoded_path(std::string& url, std::string_view path) {
    for (;;) {
        const std::size_t slash = path.find('/');
        // Without a further slash, the npos length takes the rest of the text. "a b/c" becomes
        // "a%20b/c", and a trailing slash survives because the empty segment after it adds
        // nothing.
        url += percent_encode_segment(path.substr(0, slash));
        if (slash == std::string_view::npos) return;
        url += '/';
        path.remove_prefix(slash + 1);
    }
}
}  // namespace

// Trailing slashes are cut because fetch_index and file_url put their own slash after the base:
// "host/assets//" is stored as "host/assets".
AssetClient new_origin_client(std::string_view origin, std::shared_ptr<const ClientConfig> config) {
    auto impl = new_impl(std::move(config));
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    impl->kind = AssetClient::Kind::Origin;
    impl->base = std::string(origin);
    return AssetClient(std::move(impl));
}

// base stays empty for this kind; file_url builds its addresses from npm_base, version and the
// route table instead.
AssetClient new_npm_client(std::string package_root, std::string npm_base, std::string version,
                           std::unordered_map<std::string, std::string> routes,
                           std::shared_ptr<const ClientConfig> config) {
    auto impl = new_impl(std::move(config));
    impl->kind = AssetClient::Kind::Npm;
    impl->package_root = std::move(package_root);
    impl->npm_base = std::move(npm_base);
    impl->version = std::move(version);
    impl->routes = std::move(routes);
    return AssetClient(std::move(impl));
}

std::expected<FetchedIndex, AssetError> fetch_index(AssetClient& client) {
    const std::string url = client.base() + "/index.json";
    VLOG_DEBUG(kTarget, "fetching index.json", log::field("url", url));
    auto body = get_with_retry(client, url);
    if (!body) return std::unexpected(std::move(body.error()));
    // A body that does not parse is reported at once; retries cover only the transfer. On success
    // the raw text is returned beside the parsed index.
    auto index = parse_index(*body);
    if (!index)
        return std::unexpected(
            AssetError(asset_error::ParseJson{"fetched index.json", std::move(index.error())}));
    return FetchedIndex{std::move(*body), std::move(*index)};
}

std::expected<std::string, AssetError> file_url(const AssetClient& client,
                                                std::string_view asset_path,
                                                std::string_view name) {
    const std::string_view trimmed = trim_leading_slashes(asset_path);
    if (client.kind() == AssetClient::Kind::Origin) {
        std::string url = client.base();
        url += '/';
        append_encoded_path(url, trimmed);
        url += percent_encode_segment(name);
        return url;
    }
    // The lookup is exact: leading slashes are gone, but a trailing one is part of the key.
    const auto it = client.routes().find(std::string(trimmed));
    if (it == client.routes().end())
        return std::unexpected(AssetError(asset_error::MissingNpmAssetPath{std::string(trimmed)}));
    std::string url = client.npm_base();
    url += '/';
    // A scoped package name keeps its '@' as the registry spells it.
    std::string_view package = it->second;
    // The encoder would turn this '@' into "%40", so it is written directly and removed from the
    // text to encode.
    if (package.starts_with('@')) {
        url += '@';
        package.remove_prefix(1);
    }
    append_encoded_path(url, package);
    url += '@';
    url += client.version();
    url += '/';
    append_encoded_path(url, trimmed);
    url += percent_encode_segment(name);
    return url;
}

// Returns the first successful body, or the error of the last attempt made. It sleeps on the
// calling thread between attempts, so the total time can be far longer than the timeout of a
// single request.
std::expected<std::string, AssetError> get_with_retry(AssetClient& client, std::string_view url) {
    // Each thread seeds its generator once from random_device and then draws one seed per call, so
    // parallel fetches do not wait in step.
    thread_local std::mt19937_64 seeds{std::random_device{}()};
    std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(seeds()));
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    const RetryPolicy& policy = client.impl_->config->retry;
    const std::string target(url);

    int attempt = 0;
    std::optional<float> backoff;  // seconds, before jitter
    for (;;) {
        auto body = client.impl_->get(target);
        if (body) return std::move(*body);
        HttpError error = std::move(body.error());
        // The limit includes the first try. With attempts set to 3, failures at attempt 0 and 1
        // are retried and the failure at attempt 2 is returned; with 1 there is no retry.
        if (!error.is_transient() || attempt + 1 >= policy.attempts)
            return std::unexpected(AssetError(asset_error::Http{target, std::move(error)}));

        // Doubling starts from the stored value before jitter, so a short random wait does not
        // slow the growth. A first backoff of 1 and a cap of 5 give 1, 2, 4, 5, 5.
        float next = backoff ? *backoff * 2.0F : static_cast<float>(policy.first_backoff.count());
        const auto cap = static_cast<float>(policy.backoff_cap.count());
        if (next > cap) next = cap;
        backoff = next;
        // Rounding in float can make the distribution return its upper bound, so such a draw is
        // repeated to keep the factor below 1.
        float x = unit(rng);
        while (x >= 1.0F) x = unit(rng);
        // The wait lies anywhere from zero up to the backoff: 4 seconds with a draw of 0.25 gives
        // 1 second.
        const std::chrono::duration<double> sleep(static_cast<double>(next) *
                                                  static_cast<double>(x));

        ++attempt;
        VLOG_WARN(kTarget, "transient fetch error — retrying", log::field("url", target),
                  log::field("backoff_ms", static_cast<std::uint64_t>(sleep.count() * 1000.0)),
                  log::field("error", error.debug()));
        // A sleep function in the policy replaces the real wait, and receives the duration after
        // jitter.
        if (policy.sleep)
            policy.sleep(sleep);
        else
            std::this_thread::sleep_for(sleep);
    }
}

}  // namespace velmora::assets
