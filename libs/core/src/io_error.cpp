/*
 * Turns errno numbers into typed errors that can be shown as text. from_errno picks the kind,
 * builds the message and keeps the number; debug later takes a non-zero number as the sign to
 * print the Os form instead of the Custom one.
 */
#include "velmora/core/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace velmora::core {
namespace {

// EACCES and EPERM share one kind. Numbers not listed become Other and can still be told apart by
// the stored number.
IoErrorKind kind_of(int error_number) {
    switch (error_number) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case EEXIST:
            return IoErrorKind::AlreadyExists;
        case EWOULDBLOCK:
            return IoErrorKind::WouldBlock;
        case EINVAL:
            return IoErrorKind::InvalidInput;
        case ENOTDIR:
            return IoErrorKind::NotADirectory;
        case EISDIR:
            return IoErrorKind::IsADirectory;
        case EINTR:
            return IoErrorKind::Interrupted;
        default:
            return IoErrorKind::Other;
    }
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a name; the return after
// it covers values outside the enumerators.
std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound:
            return "NotFound";
        case IoErrorKind::PermissionDenied:
            return "PermissionDenied";
        case IoErrorKind::AlreadyExists:
            return "AlreadyExists";
        case IoErrorKind::WouldBlock:
            return "WouldBlock";
        case IoErrorKind::InvalidInput:
            return "InvalidInput";
        case IoErrorKind::InvalidData:
            return "InvalidData";
        case IoErrorKind::NotADirectory:
            return "NotADirectory";
        case IoErrorKind::IsADirectory:
            return "IsADirectory";
        case IoErrorKind::Interrupted:
            return "Interrupted";
        case IoErrorKind::Other:
            return "Other";
    }
    return "Other";
}

// ENOENT, which is 2 on Linux, gives NotFound and "No such file or directory (os error 2)".
// Callers must read errno before another call can change it.
IoError IoError::from_errno(int error_number) {
    char buffer[256];
    // The GNU variant returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    // Formats `text`, because `buffer` may never have been written.
    IoError error(kind_of(error_number), fmt::format("{} (os error {})", text, error_number));
    error.os_error_ = error_number;
    return error;
}

std::string IoError::display() const {
    return message_;
}

std::string IoError::debug() const {
    if (os_error_ != 0)
        return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", os_error_,
                           io_error_kind_name(kind_), message_);
    return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", io_error_kind_name(kind_), message_);
}

}  // namespace velmora::core
