#pragma once
// Loading config.toml: the root record, the loader and its errors. A load gives a complete
// Config or fails as a whole.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/io_error.hpp"
#include "velmora/core/paths.hpp"
#include "velmora/core/settings.hpp"

namespace velmora::core {

inline constexpr std::uint32_t kSchemaVersion = 3;

struct Config {
    std::uint32_t schema_version = kSchemaVersion;
    AppSettings app_settings;
    std::optional<std::string> selected_device;
    // Ordered by the bytes of the key.
    std::map<std::string, DeviceConfig> devices;

    bool operator==(const Config&) const = default;
};

// 1-based line and column of a place in the document.
struct SourcePosition {
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    bool operator==(const SourcePosition&) const = default;
};

// What failed while reading the document, where, and the text to quote.
struct ReaderError {
    enum class Kind {
        Syntax,            // detail: the parser's description
        MissingField,      // detail: the key
        InvalidLength,     // number: elements found; expected
        InvalidType,       // found; expected
        InvalidValue,      // number: the integer; expected: its type
        UnknownVariant,    // detail: the text; accepted: the names in declared order
        WrongEntryCount,   // number: entries found
        NonEmptyPayload,   // detail: the variant
        NotStringOrTable,  // found
        MissingPayload,    // detail: the variant that needs one
        NoMatchingBinding,
    };

    Kind kind = Kind::Syntax;
    std::string detail;
    std::string found;
    std::string expected;
    std::int64_t number = 0;
    std::vector<std::string> accepted;
    // From the root down.
    std::vector<std::string> key_path;
    std::optional<SourcePosition> position;
    std::string document;

    // The failure alone, without place.
    std::string message() const;
    // The key path joined with ".".
    std::string path_text() const;
    // Place, quoted line and message.
    std::string display() const;
};

class ConfigError {
  public:
    enum class Kind {
        ConfigPathUnresolved,
        Read,
        Parse,
        Write,
        Serialize,
        UnsupportedSchemaVersion
    };

    static ConfigError path_unresolved() { return ConfigError(Kind::ConfigPathUnresolved); }
    static ConfigError read(std::string path, IoError source);
    static ConfigError parse(std::string path, ReaderError source);
    static ConfigError unsupported_schema_version(std::string path, std::uint32_t version);

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    const std::optional<IoError>& io_error() const { return io_; }
    const std::optional<ReaderError>& reader_error() const { return reader_; }
    std::uint32_t version() const { return version_; }

    // The error's whole message; the source is not part of it.
    std::string display() const;
    std::string debug() const;
    // The source's text, when there is one.
    std::vector<std::string> causes() const;

  private:
    explicit ConfigError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string path_;
    std::optional<IoError> io_;
    std::optional<ReaderError> reader_;
    std::uint32_t version_ = 0;
};

// config.toml in the settings folder.
std::expected<Config, ConfigError> load_config(const Environment& env = process_environment());
// The file at `path`; a missing file gives the default configuration.
std::expected<Config, ConfigError> load_config_from(std::string_view path);
// The document `bytes`, as if read from `path` (which only names it in errors).
std::expected<Config, ConfigError> load_config_text(std::string_view bytes, std::string_view path);

}  // namespace velmora::core
