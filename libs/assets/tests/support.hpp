/*
 * Feeds one list of TestDevice values both into make_index, which works out digests and sizes from
 * the contents, and into LocalServer routes, so the index and the served bytes agree unless a test
 * registers them apart. Routes go in before start(), which returns once the server is running, and
 * origin() has a usable port only from then on. TempDir and LocalServer clean up in their
 * destructors, so a test that leaves early through an ASSERT still removes its folder and joins
 * its thread.
 */
#pragma once
// Helpers for the asset-sync tests: temporary folders, local HTTP(S) servers on 127.0.0.1,
// a certificate authority made at test time, and catalogues built as JSON.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmora/assets/digest.hpp"
#include "velmora/assets/http.hpp"
#include "velmora/base/log.hpp"

namespace velmora::assets::testing {

// Owns one folder for its lifetime. Copying is deleted because two owners would each remove the
// same tree.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer; `pattern`
        // holds the real name only after the call.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmora-assets-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload taking an error_code reports a failed removal there instead of throwing,
        // since an exception leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Only joins text: nothing is created or checked, and `name` may hold slashes, as in
    // "assets/d/front.png".
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Creates missing parent folders and replaces an existing file. The unnamed stream closes at
    // the end of its statement, so the bytes are written out before the path is returned.
    std::string write(std::string_view name, std::string_view bytes) const {
        const std::string target = file(name);
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::ofstream(target, std::ios::binary) << bytes;
        return target;
    }
    // Entry names of a folder, sorted.
    std::vector<std::string> list(std::string_view sub = {}) const {
        std::vector<std::string> out;
        // An empty `sub` lists the root. A folder that does not exist throws, so a check for an
        // empty list also shows that the folder is there.
        for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? path_ : file(sub)))
            out.push_back(e.path().filename().string());
        // Directory iteration has no defined order; sorting lets tests compare against exact
        // vectors.
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Proxies from the environment would send test requests elsewhere.
inline void clear_proxy_env() {
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                             "http_proxy", "NO_PROXY", "no_proxy"})
        ::unsetenv(name);
}

// A client configuration that never sleeps and records the sleeps it was asked for.
struct FastConfig {
    // Shared with the callback made in make(), so the record stays alive while either this object
    // or a configuration needs it.
    std::shared_ptr<std::vector<double>> sleeps = std::make_shared<std::vector<double>>();
    std::shared_ptr<const ClientConfig> make(std::optional<std::string> ca_file = std::nullopt,
                                             int attempts = 3) const {
        auto config = std::make_shared<ClientConfig>();
        config->http.ca_file = std::move(ca_file);
        config->http.connect_timeout = std::chrono::seconds(5);
        config->retry.attempts = attempts;
        // The callback captures this copy rather than `this`, so a configuration may outlive the
        // FastConfig that made it.
        auto record = sleeps;
        config->retry.sleep = [record](std::chrono::duration<double> d) {
            record->push_back(d.count());
        };
        return config;
    }
};

// --- a certificate authority made for one test run ---

struct TestPki {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};

namespace detail {
inline EVP_PKEY* new_key() {
    return EVP_EC_gen("P-256");
}

// For a self-signed certificate `issuer` and `cert` are the same object. The key must already be
// set on `cert`, because the "hash" value is computed from it.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad extension");
    // X509_add_ext stores a copy, with -1 meaning at the end, so `ext` is still owned here and has
    // to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

inline X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Validity starts an hour in the past, which absorbs small clock differences, and ends 24
    // hours ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    return cert;
}

inline void write_pem_cert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
}
}  // namespace detail

// A CA and a server certificate it signed for 127.0.0.1 and localhost, as PEM files in `dir`.
inline TestPki make_test_pki(const std::string& dir, const std::string& tag = "test") {
    using namespace detail;
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_cert(ca_key, ("velmora " + tag + " CA").c_str(), 1);
    // Issuer equal to subject makes this a self-signed root.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca, ca, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names and extensions; a later change
    // would invalidate it.
    X509_sign(ca, ca_key, EVP_sha256());

    EVP_PKEY* key = new_key();
    X509* cert = new_cert(key, "127.0.0.1", 2);
    // Must equal the CA's subject, since verification finds the issuer by that name.
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    // A client connecting to an IP address matches it against an IP entry here, so the common name
    // alone would not do.
    add_ext(cert, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
    X509_sign(cert, ca_key, EVP_sha256());

    TestPki pki{dir + "/" + tag + "-ca.pem", dir + "/" + tag + "-cert.pem",
                dir + "/" + tag + "-key.pem"};
    write_pem_cert(pki.ca_file, ca);
    write_pem_cert(pki.cert_file, cert);
    FILE* f = std::fopen(pki.key_file.c_str(), "w");
    // No cipher and no passphrase: the key is written unencrypted, so the server can load it
    // without a prompt.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    // The certificates hold their own references to the public keys, so the order of these four
    // frees does not matter.
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    return pki;
}

// --- local servers ---

// An httplib server on 127.0.0.1 and an ephemeral port, served from its own thread.
class LocalServer {
  public:
    LocalServer() : server_(std::make_unique<httplib::Server>()) {}
    // The PEM files must exist by now, because SSLServer loads them in its constructor.
    explicit LocalServer(const TestPki& pki)
        : server_(
              std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str())),
          tls_(true) {}
    // Destroying a std::thread that is still joinable would terminate the process, so the
    // destructor stops the server first.
    ~LocalServer() { stop(); }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    httplib::Server& http() { return *server_; }

    // Starts serving; the handlers must be registered first.
    void start() {
        // Binding on the calling thread fixes the port before any request. Until then port_ is 0
        // and origin() ends in ":0".
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("bind failed");
        // The thread captures `this`, one more reason for the deleted copies. The loop after it
        // waits for the accept loop, so a later stop() meets a running server.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        // Makes stop() harmless when called twice or without start().
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    std::string origin() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }

    // Serves fixed bodies by path and counts requests per path.
    void serve(std::string path, std::string body, int status = 200) {
        auto counts = counts_;
        // httplib matches `path` as a regular expression against the decoded request path, so
        // routes are written with plain spaces and '#'.
        server_->Get(path,
                     [counts, path, body, status](const httplib::Request&, httplib::Response& res) {
                         ++(*counts)[path];
                         res.status = status;
                         res.set_content(body, "application/octet-stream");
                     });
    }
    // Keys are the strings given to serve(); handlers added through http() are not counted, and a
    // path nobody requested gives 0.
    int count(const std::string& path) const {
        auto it = counts_->find(path);
        return it == counts_->end() ? 0 : it->second.load();
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    std::shared_ptr<std::map<std::string, std::atomic<int>>> counts_ =
        std::make_shared<std::map<std::string, std::atomic<int>>>();
};

// --- catalogues ---

struct TestFile {
    std::string name;
    std::string content;
};

// `depot` becomes the key in the index, while `asset_path` is the URL folder. It needs a trailing
// slash, because file names are appended directly.
struct TestDevice {
    std::string depot;
    std::string asset_path;
    std::vector<TestFile> files;
};

// An index.json listing `devices` with the true digests and sizes of their files.
inline std::string make_index(const std::vector<TestDevice>& devices) {
    nlohmann::json j;
    j["schema_version"] = 1;
    // Set explicitly so that an empty list gives {} and not null.
    j["devices"] = nlohmann::json::object();
    for (const auto& d : devices) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& f : d.files)
            files.push_back(
                {{"name", f.name}, {"sha256", sha256_hex(f.content)}, {"bytes", f.content.size()}});
        // Object keys are kept sorted, so devices come out by depot name whatever their order in
        // the list, and a repeated depot replaces the earlier one.
        j["devices"][d.depot] = {{"modelId", "m-" + d.depot},
                                 {"displayName", "Device " + d.depot},
                                 {"type", "mouse"},
                                 {"asset_path", d.asset_path},
                                 {"files", files}};
    }
    return j.dump();
}

// Serves an index and every file of `devices` under `prefix`.
inline void serve_catalogue(LocalServer& server, const std::vector<TestDevice>& devices,
                            const std::string& prefix = "") {
    server.serve(prefix + "/index.json", make_index(devices));
    for (const auto& d : devices)
        for (const auto& f : d.files) {
            // Leading slashes go because one is added below: "/devices/mx/" and "devices/mx/" both
            // give "/devices/mx/front.png".
            std::string path = d.asset_path;
            while (!path.empty() && path.front() == '/') path.erase(0, 1);
            server.serve(prefix + "/" + path + f.name, f.content);
        }
}

// Waits (bounded) until `pred` holds; false when it never did.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The steady clock keeps the limit right even if the wall clock is changed.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check catches a condition met during the final sleep, and makes a zero limit still
    // test once.
    return pred();
}

}  // namespace velmora::assets::testing
