/*
 * Takes the agent's lock with flock and turns each failure into an error carrying the lock file's
 * path, when one is known. Acquisition goes from the environment to a folder, a path, an open
 * descriptor and at last the lock, and the first step to fail ends it. On success the descriptor
 * passes into a SingleInstanceLock, which must be kept alive as long as the lock is wanted. A
 * value of -1 marks an object that owns nothing.
 */
#include "velmora/core/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/text.hpp"

namespace velmora::core {

namespace {
constexpr std::string_view kTarget = "velmora_core::single_instance";
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
    // Without this test, assigning an object to itself would close its descriptor and then keep
    // the dead number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string SingleInstanceError::display() const {
    const std::string shown = base::utf8_lossy(path_);
    switch (kind_) {
        case Kind::LockPathUnresolved:
            return "could not resolve lock path";
        case Kind::Open:
            return "could not open lock file at " + shown;
        case Kind::AlreadyHeld:
            return "another instance already holds the lock at " + shown;
        case Kind::Lock:
            return "lock attempt at " + shown + " failed";
    }
    return {};
}

std::string SingleInstanceError::debug() const {
    const std::string shown = base::debug_quoted(path_);
    switch (kind_) {
        case Kind::LockPathUnresolved:
            return "LockPathUnresolved";
        case Kind::Open:
            // Reads source_ unchecked: the constructor is private, and the factories for Open and
            // Lock both fill it.
            return "Open { path: " + shown + ", source: " + source_->debug() + " }";
        case Kind::AlreadyHeld:
            return "AlreadyHeld { path: " + shown + " }";
        case Kind::Lock:
            return "Lock { path: " + shown + ", source: " + source_->debug() + " }";
    }
    return {};
}

std::vector<std::string> SingleInstanceError::causes() const {
    if (source_) return {source_->display()};
    return {};
}

std::expected<SingleInstanceLock, SingleInstanceError> acquire_single_instance_lock(
    const Environment& env) {
    auto folder = config_dir(env);
    if (!folder) return std::unexpected(SingleInstanceError::lock_path_unresolved());
    std::string path = join_path(*folder, "agent.lock");

    // open() takes a C string and would stop at the NUL, so this must come before any folder or
    // file is made.
    if (detail::has_nul(path))
        return std::unexpected(SingleInstanceError::open(path, detail::nul_in_path_error()));
    // A folder that can't be made also counts as Open, and the error names the lock file, not the
    // folder.
    if (auto made = detail::create_dir_all(*folder); !made)
        return std::unexpected(SingleInstanceError::open(path, made.error()));

    // Close-on-exec: a child must never keep the lock alive after the agent ends. No-follow: a
    // link planted at the lock path would have us create or lock a file of someone's choosing.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(SingleInstanceError::open(path, IoError::from_errno(errno)));

    int rc;
    // LOCK_NB makes a held lock fail at once instead of waiting; a signal may interrupt the call,
    // which is then repeated.
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::unexpected(SingleInstanceError::already_held(path));
        return std::unexpected(SingleInstanceError::lock(path, IoError::from_errno(error)));
    }

    VLOG_DEBUG(kTarget, "single-instance lock acquired",
               log::field("path", base::utf8_lossy(path)));
    return SingleInstanceLock(fd);
}

}  // namespace velmora::core
