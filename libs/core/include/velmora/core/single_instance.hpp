#pragma once
// At most one agent per user: an exclusive, non-blocking advisory lock on agent.lock in the
// settings folder, held for the life of the process. The lock belongs to the open file, so
// a second acquisition fails even within the same process, and the OS drops it when the
// process ends in any way.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/io_error.hpp"
#include "velmora/core/paths.hpp"

namespace velmora::core {

class SingleInstanceLock;
class SingleInstanceError;

// Creates the settings folder and agent.lock when missing and takes the lock. A symbolic link
// at agent.lock is never followed: it fails as Open.
std::expected<SingleInstanceLock, SingleInstanceError> acquire_single_instance_lock(
    const Environment& env = process_environment());

class SingleInstanceLock {
  public:
    SingleInstanceLock(SingleInstanceLock&& other) noexcept;
    SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    // Closing the descriptor releases the lock.
    ~SingleInstanceLock();

    int native_handle() const { return fd_; }

  private:
    friend std::expected<SingleInstanceLock, SingleInstanceError> acquire_single_instance_lock(
        const Environment& env);
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

class SingleInstanceError {
  public:
    enum class Kind { LockPathUnresolved, Open, AlreadyHeld, Lock };

    static SingleInstanceError lock_path_unresolved() { return {Kind::LockPathUnresolved, {}, {}}; }
    static SingleInstanceError open(std::string path, IoError source) {
        return {Kind::Open, std::move(path), std::move(source)};
    }
    static SingleInstanceError already_held(std::string path) {
        return {Kind::AlreadyHeld, std::move(path), {}};
    }
    static SingleInstanceError lock(std::string path, IoError source) {
        return {Kind::Lock, std::move(path), std::move(source)};
    }

    Kind kind() const { return kind_; }
    // The lock file's path as bytes (empty for LockPathUnresolved).
    const std::string& path() const { return path_; }
    // The I/O error behind Open and Lock.
    const std::optional<IoError>& source() const { return source_; }

    std::string display() const;
    std::string debug() const;
    // The source's text, when there is one.
    std::vector<std::string> causes() const;

  private:
    SingleInstanceError(Kind kind, std::string path, std::optional<IoError> source)
        : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}
    Kind kind_;
    std::string path_;
    std::optional<IoError> source_;
};

}  // namespace velmora::core
