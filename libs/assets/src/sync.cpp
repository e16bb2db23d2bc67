#include "velmora/assets/sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <unordered_set>
#include <vector>

#include "velmora/assets/bundle.hpp"
#include "velmora/assets/digest.hpp"
#include "velmora/assets/fs.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/text.hpp"

namespace velmora::assets {
namespace {

constexpr std::string_view kHttpTarget = "velmora_assets::http";

base::Error os_error(const OsError& e) {
    return base::Error(e.display());
}

base::Error create_error(std::string_view path, const OsError& e) {
    return base::Error(fmt::format("create {}", base::escape_control(path)), {e.display()});
}

// Removes every top-level folder of `out` that no depot names; files and links stay.
std::expected<void, OsError> prune(std::string_view out,
                                   const std::unordered_set<std::string>& depots,
                                   std::ostream& report) {
    auto path = OsPath::make(out);
    if (!path) return std::unexpected(path.error());
    const int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno());
    return for_each_entry(fd, [&](std::string_view name, bool is_folder) {
        if (!is_folder) return std::expected<void, OsError>();
        const std::string text = base::utf8_lossy(name);
        if (depots.contains(text)) return std::expected<void, OsError>();
        report << "  pruning " << base::escape_control(text) << "\n";
        return remove_tree_at(fd, name);
    });
}

}  // namespace

base::Result<void> sync_assets(SyncArgs args, SyncOptions options) {
    init_http();
    std::ostream& out = options.out ? *options.out : std::cout;
    std::ostream& err = options.err ? *options.err : std::cerr;
    const std::string out_dir = args.out.native();
    const std::string shown_out = base::escape_control(out_dir);

    if (auto created = create_dir_all(out_dir); !created)
        return std::unexpected(create_error(out_dir, created.error()));

    // Only a folder that an earlier run filled may lose folders on the catalogue's word: an
    // `--out` pointed at any other folder, or a catalogue that came back empty, must not
    // empty it.
    const bool earlier_target = is_regular_file_nofollow(out_dir + "/index.json");

    SelectOptions select;
    select.origins = options.origins;
    select.config = options.config;
    select.out = &out;
    auto chosen = select_asset_source(args.base, out_dir, select);
    if (!chosen) return std::unexpected(base::Error::from(chosen.error()));
    const Index& index = chosen->index;

    std::unordered_set<std::string> depots;
    depots.reserve(index.devices.size());
    for (const auto& [name, device] : index.devices) depots.insert(name);
    if (earlier_target) {
        if (auto pruned = prune(out_dir, depots, out); !pruned)
            return std::unexpected(os_error(pruned.error()));
    } else {
        err << "  skipping pruning: " << shown_out << " held no index.json before this run\n";
    }

    std::vector<const std::string*> order;
    order.reserve(index.devices.size());
    for (const auto& [name, device] : index.devices) order.push_back(&name);
    std::sort(order.begin(), order.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });

    std::uint32_t fetched = 0;
    std::uint32_t cache_hits = 0;
    for (const std::string* depot : order) {
        const DeviceEntry& device = index.devices.at(*depot);
        auto folder = join_safe_component(out_dir, *depot, "asset depot");
        if (!folder) return std::unexpected(base::Error::from(folder.error()));
        if (auto created = create_dir_all(*folder); !created)
            return std::unexpected(create_error(*folder, created.error()));

        const std::string shown_depot = base::escape_control(*depot);
        if (!find_file_entry(device.files, "core_metadata.json", "metadata.json"))
            err << "  WARN " << shown_depot
                << ": no hotspot metadata (core_metadata.json / metadata.json)\n";
        if (!find_file_entry(device.files, "front_core.png", "front.png"))
            err << "  WARN " << shown_depot << ": no hero render (front_core.png / front.png)\n";

        BundleFiles bundle(device.files);
        while (const FileEntry* entry = bundle.next_bundle_file()) {
            auto target = join_safe_component(*folder, entry->name, "asset file name");
            if (!target) return std::unexpected(base::Error::from(target.error()));

            if (auto present = sha256_file_hex(*target);
                present && digest_matches(*present, entry->sha256)) {
                ++cache_hits;
                continue;
            }

            auto url = file_url(chosen->client, device.asset_path, entry->name);
            if (!url) return std::unexpected(base::Error::from(url.error()));
            VLOG_DEBUG(kHttpTarget, "fetching file", log::field("url", *url));
            auto body = get_with_retry(chosen->client, *url);
            if (!body) return std::unexpected(base::Error::from(body.error()));

            std::string actual = sha256_hex(*body);
            if (!digest_matches(actual, entry->sha256))
                return std::unexpected(base::Error::from(AssetError(
                    asset_error::ChecksumMismatch{entry->name, entry->sha256, std::move(actual)})));
            if (auto written = write_atomic(*target, *body); !written)
                return std::unexpected(base::Error::from(written.error()));

            ++fetched;
            out << "  " << shown_depot << "/" << base::escape_control(entry->name) << " ("
                << entry->bytes << " B)\n";
        }
    }

    const double megabytes = static_cast<double>(sync_total_bytes(index)) / 1024.0 / 1024.0;
    out << fmt::format("done: {} fetched, {} cache-hit, {:.1f} MB total under {}\n", fetched,
                       cache_hits, megabytes, shown_out);
    out.flush();
    return {};
}

}  // namespace velmora::assets
