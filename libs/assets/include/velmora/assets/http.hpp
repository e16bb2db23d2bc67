#pragma once
// HTTP fetches of the asset sync: the per-source client, URL forming and the one GET routine
// with bounded retries, back-off and a body limit.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmora/assets/catalogue.hpp"
#include "velmora/assets/error.hpp"

namespace velmora::assets {

inline constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;
inline constexpr std::string_view kUserAgent = "velmora-assets/0.6.22 (+https://velmora.org)";

struct HttpOptions {
    // A peer that never completes the connection, a request that takes longer than
    // `total_timeout` from start to end, or a transfer slower than `low_speed_limit` bytes per
    // second over any `low_speed_time` fails as a (transient) time-out.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds total_timeout{std::chrono::minutes(5)};
    long low_speed_limit = 1024;
    std::chrono::seconds low_speed_time{30};
    // Trust anchors in place of the system's (PEM file). Peers are always verified.
    std::optional<std::string> ca_file;
    std::size_t body_limit = kBodyLimit;
};

struct RetryPolicy {
    int attempts = 3;
    std::chrono::duration<double> first_backoff{0.2};
    std::chrono::duration<double> backoff_cap{60.0};
    // Blocks the calling thread; empty: sleep for real.
    std::function<void(std::chrono::duration<double>)> sleep;
};

struct ClientConfig {
    HttpOptions http;
    RetryPolicy retry;
};

// The configuration of the released program.
std::shared_ptr<const ClientConfig> default_client_config();

// Process-wide initialisation of the HTTP and TLS layers; call before starting any thread
// that fetches. Idempotent. TLS state is left in place at exit, so a fetch still running on
// a detached thread cannot touch freed globals while the process ends.
void init_http();

// One source's HTTP client. Used by one thread at a time; keeps connections for reuse.
class AssetClient {
  public:
    enum class Kind { Origin, Npm };

    AssetClient(AssetClient&&) noexcept;
    AssetClient& operator=(AssetClient&&) noexcept;
    ~AssetClient();

    Kind kind() const;
    const std::string& base() const;          // Origin: the origin without trailing '/'
    const std::string& package_root() const;  // Npm
    const std::string& npm_base() const;      // Npm
    const std::string& version() const;       // Npm
    const std::unordered_map<std::string, std::string>& routes() const;  // Npm
    const ClientConfig& config() const;

    struct Impl;

  private:
    explicit AssetClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;

    friend AssetClient new_origin_client(std::string_view, std::shared_ptr<const ClientConfig>);
    friend AssetClient new_npm_client(std::string, std::string, std::string,
                                      std::unordered_map<std::string, std::string>,
                                      std::shared_ptr<const ClientConfig>);
    friend std::expected<std::string, AssetError> get_with_retry(AssetClient&, std::string_view);
};

AssetClient new_origin_client(std::string_view origin,
                              std::shared_ptr<const ClientConfig> config = nullptr);
AssetClient new_npm_client(std::string package_root, std::string npm_base, std::string version,
                           std::unordered_map<std::string, std::string> routes,
                           std::shared_ptr<const ClientConfig> config = nullptr);

struct FetchedIndex {
    std::string bytes;  // the body as received
    Index index;
};
std::expected<FetchedIndex, AssetError> fetch_index(AssetClient& client);

// Every piece taken from the catalogue or the routes is percent-encoded (all but RFC 3986's
// unreserved characters), so that a name reaches the server whole, as one path segment.
std::expected<std::string, AssetError> file_url(const AssetClient& client,
                                                std::string_view asset_path, std::string_view name);

std::expected<std::string, AssetError> get_with_retry(AssetClient& client, std::string_view url);

}  // namespace velmora::assets
