#pragma once
// The asset catalogue's records (`index.json`, `npm-routes.json`) and their reader. The
// reader is our own: its messages, with line and column, reach the user as the cause of a
// parse error.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmora/assets/error.hpp"

namespace velmora::assets {

struct FileEntry {
    std::string name;
    std::string sha256;
    std::uint64_t bytes = 0;
};

struct DeviceEntry {
    std::string model_id;
    std::vector<std::string> model_ids;  // absent: empty
    std::string display_name;
    std::string type;
    std::string asset_path;
    std::vector<FileEntry> files;
};

struct Index {
    std::uint32_t schema_version = 0;
    std::unordered_map<std::string, DeviceEntry> devices;  // by depot name
};

struct NpmRoutes {
    std::uint32_t schema_version = 0;
    std::string package_version;
    std::unordered_map<std::string, std::string> devices;  // depot name -> npm package
};

// The whole body in, the record or the reader's error out. A record may also be written as
// an array of its values in field order; unknown keys are skipped; repeated record keys fail,
// repeated depot names keep the later value.
std::expected<Index, JsonError> parse_index(std::string_view body);
std::expected<NpmRoutes, JsonError> parse_npm_routes(std::string_view body);

}  // namespace velmora::assets
