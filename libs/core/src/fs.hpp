#pragma once
// Small POSIX file helpers shared by the lock and the loader.

#include <expected>
#include <string>
#include <string_view>

#include "velmora/core/io_error.hpp"

namespace velmora::core::detail {

// The InvalidInput error for a path that holds a NUL byte.
IoError nul_in_path_error();
bool has_nul(std::string_view path);

// Creates `path` and every missing folder above it (mode 0777 less the umask); folders that
// exist already are fine.
std::expected<void, IoError> create_dir_all(const std::string& path);

// The parent folder of `path` by its last "/" (none for a bare name).
std::string parent_path(std::string_view path);

}  // namespace velmora::core::detail
