#pragma once
// The `sync` command of `assets`: chooses a source, saves its catalogue, prunes device
// folders the catalogue no longer lists and brings every device's bundle files up to date.

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "velmora/assets/http.hpp"
#include "velmora/assets/source.hpp"
#include "velmora/base/error.hpp"

namespace velmora::assets {

struct SyncArgs {
    std::filesystem::path out;        // destination folder
    std::optional<std::string> base;  // one origin instead of the race
};

struct SyncOptions {
    std::ostream* out = nullptr;                 // report lines; null: standard output
    std::ostream* err = nullptr;                 // warnings; null: standard error
    Origins origins;                             // raced when `base` is absent
    std::shared_ptr<const ClientConfig> config;  // null: the program's
};

// Blocks until the run has finished. The error carries its chain of causes.
base::Result<void> sync_assets(SyncArgs args, SyncOptions options = {});

}  // namespace velmora::assets
