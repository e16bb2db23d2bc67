#pragma once
// An I/O failure: a kind callers can branch on, the OS error number when there is one, and
// its text.

#include <string>
#include <string_view>

namespace velmora::core {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    NotADirectory,
    IsADirectory,
    Interrupted,
    Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

class IoError {
  public:
    // An error with a fixed message and no OS error number.
    IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // From an errno value: its kind and "<strerror text> (os error N)".
    static IoError from_errno(int error_number);

    IoErrorKind kind() const { return kind_; }
    // 0 when the error did not come from the OS.
    int os_error() const { return os_error_; }
    std::string display() const;
    std::string debug() const;

  private:
    IoErrorKind kind_;
    int os_error_ = 0;
    std::string message_;
};

}  // namespace velmora::core
