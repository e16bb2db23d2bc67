#include "velmora/assets/staged_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <random>
#include <utility>

namespace velmora::assets {
namespace {

constexpr std::string_view kSuffixAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Exclusive creation only clashes with leftovers of earlier failed writes; a folder where
// this many random names are all taken is not one we should keep trying in.
constexpr int kTempNameAttempts = 64;
constexpr std::size_t kMaxWrite = 0x7FFFFFFF;

std::string temp_name(std::string_view name) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kSuffixAlphabet.size() - 1);
    std::string out;
    out.reserve(name.size() + 8);
    out += '.';
    out += name;
    out += '.';
    for (int i = 0; i < 6; ++i) out += kSuffixAlphabet[pick(rng)];
    return out;
}

// Flushes one file's data and metadata to the drive itself, not just to its cache.
int flush_file(int fd) {
    for (;;) {
#ifdef F_FULLFSYNC
        const int r = ::fcntl(fd, F_FULLFSYNC);
#else
        const int r = ::fsync(fd);
#endif
        if (r == 0 || errno != EINTR) return r;
    }
}

int flush_folder(int fd) {
    for (;;) {
        const int r = ::fsync(fd);
        if (r == 0 || errno != EINTR) return r;
    }
}

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::min(left, kMaxWrite));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::from_errno());
        }
        if (n == 0) return std::unexpected(OsError::write_zero());
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// Keep the mode and owner of a regular file we replace; a link's own 0777 or another kind of
// entry says nothing about how the new file should be protected.
std::expected<void, OsError> copy_mode_and_owner(int dir_fd, const char* name, int fd) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(OsError::from_errno());
    }
    if (!S_ISREG(st.st_mode)) return {};
    if (::fchmod(fd, st.st_mode & 07777) != 0) return std::unexpected(OsError::from_errno());
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && !(errno == EPERM && ::geteuid() != 0))
        return std::unexpected(OsError::from_errno());
    return {};
}

// Each distinct folder of `entries` once, in first-seen order.
template <typename Entries>
std::vector<const UniqueFd*> folders_of(const Entries& entries) {
    std::vector<const UniqueFd*> out;
    for (const auto& e : entries)
        if (std::find(out.begin(), out.end(), e.folder.get()) == out.end())
            out.push_back(e.folder.get());
    return out;
}

#if defined(__linux__) && !defined(F_FULLFSYNC)
// Many files and folders are flushed with one `syncfs` per file system: one journal commit
// and one drive-cache flush for all of them, where `fsync` pays both per file and per folder.
// A single file is flushed by itself, which does not wait for what other programs wrote.
constexpr bool kSyncFileSystems = true;

int sync_file_systems(const std::vector<const UniqueFd*>& folders) {
    std::vector<dev_t> done;
    for (const UniqueFd* folder : folders) {
        struct stat st {};
        if (::fstat(folder->get(), &st) != 0) return -1;
        if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
        done.push_back(st.st_dev);
        if (::syncfs(folder->get()) != 0) return -1;
    }
    return 0;
}
#else
constexpr bool kSyncFileSystems = false;

int sync_file_systems(const std::vector<const UniqueFd*>&) {
    errno = ENOSYS;
    return -1;
}
#endif

}  // namespace

StagedWrites::~StagedWrites() {
    discard_all();
}

void StagedWrites::discard_all() {
    bool removed = false;
    for (const Pending& p : pending_)
        removed = ::unlinkat(p.folder->get(), p.temp_name.c_str(), 0) == 0 || removed;
    if (removed)
        for (const UniqueFd* folder : folders_of(pending_)) flush_folder(folder->get());
    pending_.clear();
    bytes_ = 0;
}

std::expected<void, AssetError> StagedWrites::stage(std::shared_ptr<const UniqueFd> folder,
                                                    std::string_view name, std::string shown,
                                                    std::string_view bytes) {
    auto fail = [&](OsError e) {
        return std::unexpected(AssetError(asset_error::WriteFile{std::move(shown), std::move(e)}));
    };
    auto target = OsPath::make(name);
    if (!target) return fail(target.error());

    Pending entry{std::move(folder), UniqueFd(), {}, std::string(name), {}};
    for (int attempt = 0; attempt < kTempNameAttempts && entry.file.get() < 0; ++attempt) {
        entry.temp_name = temp_name(name);
        auto temp = OsPath::make(entry.temp_name);
        if (!temp) return fail(temp.error());
        entry.file = UniqueFd(::openat(entry.folder->get(), temp->c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (entry.file.get() < 0 && errno != EEXIST) return fail(OsError::from_errno());
    }
    if (entry.file.get() < 0) return fail(OsError{EEXIST});

    auto written = copy_mode_and_owner(entry.folder->get(), target->c_str(), entry.file.get());
    if (written) written = write_all(entry.file.get(), bytes);
    if (!written) {
        if (::unlinkat(entry.folder->get(), entry.temp_name.c_str(), 0) == 0)
            flush_folder(entry.folder->get());
        return fail(written.error());
    }
    if (pending_.empty()) first_staged_ = std::chrono::steady_clock::now();
    entry.shown = std::move(shown);
    pending_.push_back(std::move(entry));
    bytes_ += bytes.size();
    return {};
}

bool StagedWrites::holds(const UniqueFd* folder, std::string_view name) const {
    return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return p.folder.get() == folder && p.name == name;
    });
}

std::expected<void, AssetError> StagedWrites::commit() {
    auto fail = [](const Pending& p, OsError e) {
        return std::unexpected(AssetError(asset_error::WriteFile{p.shown, std::move(e)}));
    };
    if (pending_.empty()) return {};
    const bool whole_file_systems = kSyncFileSystems && pending_.size() > 1;

    // The content first: a rename that reaches the drive before it would leave a target
    // naming a file that is not there yet.
    const Pending* unflushed = nullptr;
    if (whole_file_systems) {
        if (sync_file_systems(folders_of(pending_)) != 0) unflushed = &pending_.front();
    } else {
        for (const Pending& p : pending_)
            if (flush_file(p.file.get()) != 0) {
                unflushed = &p;
                break;
            }
    }
    if (unflushed != nullptr) {
        auto result = fail(*unflushed, OsError::from_errno());
        discard_all();
        return result;
    }

    std::expected<void, AssetError> result;
    std::size_t renamed = 0;
    for (; renamed < pending_.size(); ++renamed) {
        const Pending& p = pending_[renamed];
        if (::renameat(p.folder->get(), p.temp_name.c_str(), p.folder->get(), p.name.c_str()) !=
            0) {
            result = fail(p, OsError::from_errno());
            break;
        }
    }
    std::vector<Pending> done(std::make_move_iterator(pending_.begin()),
                              std::make_move_iterator(pending_.begin() + renamed));
    pending_.erase(pending_.begin(), pending_.begin() + renamed);
    discard_all();  // what a failed rename left behind
    if (done.empty()) return result;

    // Then the renames, each folder once.
    const auto folders = folders_of(done);
    const UniqueFd* failed = nullptr;
    if (whole_file_systems) {
        if (sync_file_systems(folders) != 0) failed = folders.front();
    } else {
        for (const UniqueFd* folder : folders)
            if (flush_folder(folder->get()) != 0) {
                failed = folder;
                break;
            }
    }
    if (failed != nullptr && result) {
        const OsError error = OsError::from_errno();
        const auto in_folder = std::find_if(
            done.begin(), done.end(), [&](const Pending& p) { return p.folder.get() == failed; });
        result = fail(*in_folder, error);
    }
    return result;
}

}  // namespace velmora::assets
