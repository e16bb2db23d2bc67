#pragma once
// SHA-256 digests of bodies and files, as lower-case hexadecimal text.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "velmora/assets/error.hpp"

namespace velmora::assets {

std::string sha256_hex(std::string_view bytes);

// The digest of a file's content, read in 8192-byte pieces (never held whole).
std::expected<std::string, OsError> sha256_file_hex(std::string_view path);
// The same for the entry `name` of the folder open as `dir_fd`; a link there is no file.
std::expected<std::string, OsError> sha256_file_hex_at(int dir_fd, std::string_view name);

// A listed digest matches when it has the same length and is equal ignoring ASCII case.
bool digest_matches(std::string_view actual, std::string_view listed);

}  // namespace velmora::assets
