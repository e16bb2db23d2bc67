#pragma once
// Where the catalogue comes from: the fixed origins, the probe of each, the race among them
// and the saving of the chosen source's `index.json`.

#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "velmora/assets/catalogue.hpp"
#include "velmora/assets/error.hpp"
#include "velmora/assets/http.hpp"

namespace velmora::assets {

inline constexpr std::string_view kCatalogueVersion = "0.1.0";
inline constexpr std::string_view kCataloguePackage = "@tamvex-assets/catalog";

// The three origins raced when the user names none. The program uses the defaults; tests
// point them at local servers.
struct Origins {
    std::string production = "https://assets.velmora.org";
    std::string pages = "https://catalog-0-1-0.mirror.velmora.org";
    std::string jsdelivr = "https://cdn.jsdelivr.net";

    std::string npm_base() const { return jsdelivr + "/npm"; }
    std::string package_root() const {
        return npm_base() + "/" + std::string(kCataloguePackage) + "@" +
               std::string(kCatalogueVersion);
    }
    // The production origin's host: no scheme, port or path.
    std::string production_host() const;
};

struct AssetSource {
    enum class Kind { Production, Pages, JsDelivr, Override };
    Kind kind = Kind::Override;
    std::string base;  // the display text

    const std::string& display() const { return base; }
};

struct SourceCatalogue {
    AssetClient client;
    std::string index_bytes;
    Index index;
};

struct ProbeOutcome {
    AssetSource source;
    std::expected<SourceCatalogue, AssetError> result;
};

// What the sync goes on with; the raw catalogue has been saved and released.
struct ChosenSource {
    AssetSource source;
    AssetClient client;
    Index index;
};

std::expected<SourceCatalogue, AssetError> probe_origin(std::string_view origin,
                                                        std::shared_ptr<const ClientConfig> config);
// The jsDelivr probe: the package's index.json, then npm-routes.json and its checks.
std::expected<SourceCatalogue, AssetError> fetch_npm_routes(
    const Origins& origins, std::shared_ptr<const ClientConfig> config);
// Checks a routes file against the index fetched from the same package.
std::expected<void, AssetError> check_npm_routes(const NpmRoutes& routes, const Index& index);

std::expected<ChosenSource, AssetError> save_index(std::string_view out_dir, AssetSource source,
                                                   SourceCatalogue catalogue);

struct SelectOptions {
    Origins origins;
    std::shared_ptr<const ClientConfig> config;  // null: the program's
    std::ostream* out = nullptr;                 // the two lines; null: standard output
};

// With `user_origin` probes that origin alone; otherwise races the three origins on detached
// threads of their own and takes the first usable catalogue. Saves the winner's index.json in
// `out_dir` and prints "asset source: ..." and "index.json: N devices".
std::expected<ChosenSource, AssetError> select_asset_source(
    const std::optional<std::string>& user_origin, std::string_view out_dir,
    const SelectOptions& options);

}  // namespace velmora::assets
