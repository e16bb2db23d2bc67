#pragma once
// Reading a config.toml document into a Config; the TOML library stays behind this header.

#include <expected>
#include <string_view>

#include "velmora/core/config.hpp"

namespace velmora::core::detail {

// Parses `text` (valid UTF-8, without a byte-order mark) and reads the root record. The
// schema version is returned as written; the caller checks it.
std::expected<Config, ReaderError> read_config_document(std::string_view text);

}  // namespace velmora::core::detail
