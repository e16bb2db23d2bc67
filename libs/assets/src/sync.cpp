/*
 * Brings an output folder in line with the catalogue of the chosen source. It selects the source,
 * prunes folders the catalogue no longer names, then walks the depots in name order, skipping
 * files whose digest already matches and downloading the rest. Each download is checked against
 * its digest and then staged in a batch, which is renamed into place as a group; progress lines
 * are held back until their batch is committed. The order of the early steps matters, since
 * selecting a source writes the same index.json whose earlier presence permits pruning.
 */
#include "velmora/assets/sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <unordered_set>
#include <vector>

#include "velmora/assets/bundle.hpp"
#include "velmora/assets/digest.hpp"
#include "velmora/assets/fs.hpp"
#include "velmora/assets/staged_writes.hpp"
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
std::expected<void, OsError> prune(const UniqueFd& out,
                                   const std::unordered_set<std::string>& depots,
                                   std::ostream& report) {
    // The walk and the removals both work through this duplicate; `out` itself is left open for
    // the caller.
    const int fd = ::dup(out.get());
    if (fd < 0) return std::unexpected(OsError::from_errno());
    return for_each_entry(fd, [&](std::string_view name, bool is_folder) {
        if (!is_folder) return std::expected<void, OsError>();
        // Names are compared and printed as UTF-8 text, but the removal below uses the raw bytes,
        // so it hits the entry that was actually read.
        const std::string text = base::utf8_lossy(name);
        if (depots.contains(text)) return std::expected<void, OsError>();
        report << "  pruning " << base::escape_control(text) << "\n";
        return remove_tree_at(fd, name);
    });
}

// Fetched files are put in place in batches, one flush round each. A batch is committed once
// it is this large, and before the next download once it is this old, so that finished work
// and its progress lines wait for at most one more download.
constexpr auto kBatchAge = std::chrono::seconds(1);
constexpr std::size_t kBatchFiles = 256;  // each holds a descriptor open
// 67,108,864 bytes. The limit is tested after a file is staged, so a batch can exceed it by nearly
// one file: 60 MiB staged plus a 10 MiB file commits 70 MiB.
constexpr std::size_t kBatchBytes = 64 * 1024 * 1024;

// Fetched files waiting to be committed, with the line each prints once it is in place.
class FetchedFiles {
  public:
    explicit FetchedFiles(std::ostream& report) : report_(report) {}

    // May commit the whole batch, so an error from here can concern a file added earlier.
    std::expected<void, AssetError> add(std::shared_ptr<const UniqueFd> folder,
                                        std::string_view name, std::string shown,
                                        std::string_view bytes, std::string line) {
        if (auto staged = staged_.stage(std::move(folder), name, std::move(shown), bytes); !staged)
            return staged;
        // Added only after staging worked, which keeps one line for each staged file.
        lines_.push_back(std::move(line));
        if (staged_.size() >= kBatchFiles || staged_.bytes() >= kBatchBytes) return commit();
        return {};
    }

    // Called before a download.
    std::expected<void, AssetError> commit_if_old() {
        // The size test comes first because first_staged has a meaning only while something is
        // staged.
        if (staged_.size() == 0 ||
            std::chrono::steady_clock::now() - staged_.first_staged() < kBatchAge)
            return {};
        return commit();
    }

    // StagedWrites::commit leaves nothing pending, whether it succeeds or fails, so the lines are
    // cleared in both cases. After a failure none of the batch is printed or counted, even if some
    // of its renames went through.
    std::expected<void, AssetError> commit() {
        auto committed = staged_.commit();
        if (committed) {
            for (const std::string& line : lines_) report_ << line;
            count_ += static_cast<std::uint32_t>(lines_.size());
        }
        lines_.clear();
        return committed;
    }

    // Folders are matched by the address of their UniqueFd, not by path. Staged entries share
    // ownership of it, so that address cannot be reused while they wait.
    bool holds(const UniqueFd* folder, std::string_view name) const {
        return staged_.holds(folder, name);
    }
    std::uint32_t count() const { return count_; }

  private:
    std::ostream& report_;
    StagedWrites staged_;
    std::vector<std::string> lines_;
    std::uint32_t count_ = 0;
};

}  // namespace

base::Result<void> sync_assets(SyncArgs args, SyncOptions options) {
    init_http();
    std::ostream& out = options.out ? *options.out : std::cout;
    std::ostream& err = options.err ? *options.err : std::cerr;
    const std::string out_dir = args.out.native();
    const std::string shown_out = base::escape_control(out_dir);

    if (auto created = create_dir_all(out_dir); !created)
        return std::unexpected(create_error(out_dir, created.error()));
    // Everything below `out` is reached from this descriptor, never by a path again.
    auto out_fd = open_folder(out_dir);
    if (!out_fd) return std::unexpected(create_error(out_dir, out_fd.error()));

    // Only a folder that an earlier run filled may lose folders on the catalogue's word: an
    // `--out` pointed at any other folder, or a catalogue that came back empty, must not
    // empty it.
    const bool earlier_target = is_regular_file_nofollow(out_dir + "/index.json");

    SelectOptions select;
    select.origins = options.origins;
    select.config = options.config;
    select.out = &out;
    // Writes index.json into the output folder on success, so `earlier_target` has to be read
    // before this call; afterwards the file would be there on a first run too.
    auto chosen = select_asset_source(args.base, out_dir, select);
    if (!chosen) return std::unexpected(base::Error::from(chosen.error()));
    const Index& index = chosen->index;

    std::unordered_set<std::string> depots;
    depots.reserve(index.devices.size());
    for (const auto& [name, device] : index.devices) depots.insert(name);
    if (earlier_target) {
        if (auto pruned = prune(*out_fd, depots, out); !pruned)
            return std::unexpected(os_error(pruned.error()));
    } else {
        err << "  skipping pruning: " << shown_out << " held no index.json before this run\n";
    }

    // Pointers into the keys of `index.devices`, which stays unchanged until the end. Sorting
    // makes the order of downloads and output the same from run to run.
    std::vector<const std::string*> order;
    order.reserve(index.devices.size());
    for (const auto& [name, device] : index.devices) order.push_back(&name);
    std::sort(order.begin(), order.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });

    FetchedFiles fetched(out);
    // A run that stops still puts in place what it fetched before.
    auto stop = [&fetched](base::Error error) -> base::Result<void> {
        (void)fetched.commit();
        // The result of that commit is dropped, so the caller sees the error that stopped the run.
        return std::unexpected(std::move(error));
    };
    std::uint32_t cache_hits = 0;
    for (const std::string* depot : order) {
        const DeviceEntry& device = index.devices.at(*depot);
        auto folder = join_safe_component(out_dir, *depot, "asset depot");
        if (!folder) return stop(base::Error::from(folder.error()));
        auto opened = open_or_make_folder_at(out_fd->get(), *depot);
        if (!opened) return stop(create_error(*folder, opened.error()));
        // Shared because a batch can span several depots: staged files still need their folder's
        // descriptor after the loop has moved on.
        const auto folder_fd = std::make_shared<const UniqueFd>(std::move(*opened));

        const std::string shown_depot = base::escape_control(*depot);
        // Missing metadata or a missing render only warns; the depot is still synced.
        if (!find_file_entry(device.files, "core_metadata.json", "metadata.json"))
            err << "  WARN " << shown_depot
                << ": no hotspot metadata (core_metadata.json / metadata.json)\n";
        if (!find_file_entry(device.files, "front_core.png", "front.png"))
            err << "  WARN " << shown_depot << ": no hero render (front_core.png / front.png)\n";

        BundleFiles bundle(device.files);
        while (const FileEntry* entry = bundle.next_bundle_file()) {
            auto target = join_safe_component(*folder, entry->name, "asset file name");
            if (!target) return stop(base::Error::from(target.error()));

            // A file listed twice is checked against what the first listing fetched.
            if (fetched.holds(folder_fd.get(), entry->name))
                if (auto written = fetched.commit(); !written)
                    return std::unexpected(base::Error::from(written.error()));
            // A file that is missing, unreadable or different falls through to the download, and
            // the commit then replaces it by rename.
            if (auto present = sha256_file_hex_at(folder_fd->get(), entry->name);
                present && digest_matches(*present, entry->sha256)) {
                ++cache_hits;
                continue;
            }

            auto url = file_url(chosen->client, device.asset_path, entry->name);
            if (!url) return stop(base::Error::from(url.error()));
            // Returns directly and not through `stop`: a failed commit has already emptied the
            // batch, so there is nothing left to put in place.
            if (auto written = fetched.commit_if_old(); !written)
                return std::unexpected(base::Error::from(written.error()));
            VLOG_DEBUG(kHttpTarget, "fetching file", log::field("url", *url));
            auto body = get_with_retry(chosen->client, *url);
            if (!body) return stop(base::Error::from(body.error()));

            // Checked before staging, so a body with the wrong digest never reaches the output
            // folder. Files staged earlier are still committed by `stop`.
            std::string actual = sha256_hex(*body);
            if (!digest_matches(actual, entry->sha256))
                return stop(base::Error::from(AssetError(
                    asset_error::ChecksumMismatch{entry->name, entry->sha256, std::move(actual)})));
            // The size shown is the one the index lists, not the length of the body.
            std::string line = fmt::format("  {}/{} ({} B)\n", shown_depot,
                                           base::escape_control(entry->name), entry->bytes);
            // If add failed while staging, `stop` commits the files before this one; if it failed
            // in its own commit, nothing is left and the commit in `stop` does nothing.
            if (auto written =
                    fetched.add(folder_fd, entry->name, std::move(*target), *body, std::move(line));
                !written)
                return stop(base::Error::from(written.error()));
        }
    }
    // Puts the last partial batch in place; without it those files would be discarded when
    // `fetched` is destroyed. It must also come before count() is read below.
    if (auto written = fetched.commit(); !written)
        return std::unexpected(base::Error::from(written.error()));

    // Derived from the index and not from what was downloaded, with 1024 * 1024 bytes to the MB:
    // 5,242,880 bytes print as 5.0.
    const double megabytes = static_cast<double>(sync_total_bytes(index)) / 1024.0 / 1024.0;
    out << fmt::format("done: {} fetched, {} cache-hit, {:.1f} MB total under {}\n",
                       fetched.count(), cache_hits, megabytes, shown_out);
    out.flush();
    return {};
}

}  // namespace velmora::assets
