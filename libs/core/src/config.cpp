/*
 * Loads the configuration in three stages: find the path, read the file's bytes, then check and
 * parse the text. Each stage hands over to the next, and the first failure becomes a ConfigError
 * that carries the path and the underlying I/O or reader error where there is one. The rest turns
 * those errors into text: a reader error quotes the offending line with a caret, while a
 * ConfigError keeps its own message apart from its cause.
 */
#include "velmora/core/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config_reader.hpp"
#include "fs.hpp"
#include "velmora/base/text.hpp"

namespace velmora::core {
namespace {

// Two names give "expected one of `a` or `b`", three give "expected one of `a`, `b`, or `c`".
std::string quoted_names(const std::vector<std::string>& names) {
    if (names.empty()) return "there are no variants";
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? (names.size() == 2 ? " or " : ", or ") : ", ";
        out += "`" + names[i] + "`";
    }
    return "expected one of " + out;
}

// The line of the document that holds `line` (1-based), without its line break.
std::string_view document_line(std::string_view document, std::uint32_t line) {
    std::size_t start = 0;
    for (std::uint32_t i = 1; i < line; ++i) {
        const auto next = document.find('\n', start);
        // A line number past the end of the document gives an empty text instead of an error.
        if (next == std::string_view::npos) return {};
        start = next + 1;
    }
    auto end = document.find('\n', start);
    // The last line may lack a line break and then runs to the end of the document.
    if (end == std::string_view::npos) end = document.size();
    std::string_view text = document.substr(start, end - start);
    // Lines are split at "\n" alone, so a CRLF file leaves a "\r" to drop here.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

// Closes the descriptor on every way out of the reading function. A copy would close the same
// number a second time, so keep it a single local.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the whole regular file; other kinds of file (a FIFO, a device, a folder) are
// refused rather than waited on.
std::expected<std::string, IoError> read_regular_file(const std::string& path) {
    // open() takes a C string and would stop at an embedded NUL, opening a different path from the
    // one named.
    if (detail::has_nul(path)) return std::unexpected(detail::nul_in_path_error());
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type test
    // below can refuse it; O_NOCTTY keeps a terminal from becoming the controlling one.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) return std::unexpected(IoError::from_errno(errno));
    struct stat st {};
    // Asking the open descriptor rather than the path means the type tested belongs to the very
    // file that is read.
    if (::fstat(file.fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    // Opening a folder read-only succeeds, so the usual OS error is supplied here by hand.
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(IoError(IoErrorKind::InvalidInput, "not a regular file"));
    std::string bytes;
    // The size is only a hint for the allocation. The loop reads until read() returns 0, so a file
    // that grows or shrinks meanwhile is still read to its end.
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal arriving before any data was read is no failure; the read is simply
            // repeated.
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ReaderError

std::string ReaderError::message() const {
    // There is no default case, which lets the compiler warn when a new Kind has no text; the
    // empty return after the switch serves values outside the enum.
    switch (kind) {
        case Kind::Syntax:
            return detail;
        case Kind::MissingField:
            return fmt::format("missing field `{}`", detail);
        case Kind::InvalidLength:
            return fmt::format("invalid length {}, expected {}", number, expected);
        case Kind::InvalidType:
            return fmt::format("invalid type: {}, expected {}", found, expected);
        case Kind::InvalidValue:
            return fmt::format("invalid value: integer `{}`, expected {}", number, expected);
        case Kind::UnknownVariant:
            return fmt::format("unknown variant {}, {}", base::debug_quoted(detail),
                               quoted_names(accepted));
        case Kind::WrongEntryCount:
            return fmt::format(
                "wrong number of entries: expected a table with exactly one entry, "
                "found {}",
                number);
        case Kind::NonEmptyPayload:
            return fmt::format("variant `{}` takes no value: expected an empty table or array",
                               detail);
        case Kind::NotStringOrTable:
            return fmt::format("invalid type: {}, expected a string or a table", found);
        case Kind::MissingPayload:
            // Doubled braces print as single ones: for SetDpiPreset the text ends in "`{
            // SetDpiPreset = ... }`".
            return fmt::format("variant `{}` needs a value: expected a table `{{ {} = ... }}`",
                               detail, detail);
        case Kind::NoMatchingBinding:
            return "data did not match any shape of Binding (an action, or a table of gesture "
                   "directions to actions)";
    }
    return {};
}

std::string ReaderError::path_text() const {
    // The keys "devices", "x" and "dpi" give "devices.x.dpi". Keys are not quoted, so one that
    // itself holds a dot cannot be told apart; the result is for display, not for splitting again.
    std::string out;
    for (const auto& key : key_path) {
        if (!out.empty()) out += '.';
        out += key;
    }
    return out;
}

std::string ReaderError::display() const {
    std::string out = "TOML parse error";
    if (position) out += fmt::format(" at line {}, column {}", position->line, position->column);
    out += '\n';
    if (position) {
        const std::string line_number = std::to_string(position->line);
        const std::string gutter(line_number.size(), ' ');
        const std::string text = base::escape_control(document_line(document, position->line));
        out += fmt::format("{} |\n{} | {}\n{} | {}^\n", gutter, line_number, text, gutter,
                           std::string(position->column > 0 ? position->column - 1 : 0, ' '));
    }
    out += message();
    if (!key_path.empty()) out += fmt::format("\nin `{}`", path_text());
    return out;
}

// ---------------------------------------------------------------------------------------
// ConfigError

ConfigError ConfigError::read(std::string path, IoError source) {
    // The constructor is private, so these factories decide which fields go with which kind. Read
    // must have its I/O error set, because debug() dereferences it without a test; the same holds
    // for Parse and its reader error.
    ConfigError error(Kind::Read);
    error.path_ = std::move(path);
    error.io_ = std::move(source);
    return error;
}

ConfigError ConfigError::parse(std::string path, ReaderError source) {
    ConfigError error(Kind::Parse);
    error.path_ = std::move(path);
    error.reader_ = std::move(source);
    return error;
}

ConfigError ConfigError::unsupported_schema_version(std::string path, std::uint32_t version) {
    ConfigError error(Kind::UnsupportedSchemaVersion);
    error.path_ = std::move(path);
    error.version_ = version;
    return error;
}

std::string ConfigError::display() const {
    // Paths are raw bytes and may not be valid UTF-8, so they are converted before going into a
    // message.
    const std::string shown = base::utf8_lossy(path_);
    switch (kind_) {
        case Kind::ConfigPathUnresolved:
            return "could not resolve config path";
        case Kind::Read:
            return "could not read config at " + shown;
        case Kind::Parse:
            return "could not parse config at " + shown;
        case Kind::Write:
            return "could not write config at " + shown;
        case Kind::Serialize:
            return "could not serialize config";
        case Kind::UnsupportedSchemaVersion:
            return fmt::format("config at {} has unsupported schema_version {}", shown, version_);
    }
    return {};
}

std::string ConfigError::debug() const {
    const std::string shown = base::debug_quoted(path_);
    switch (kind_) {
        case Kind::ConfigPathUnresolved:
            return "ConfigPathUnresolved";
        case Kind::Read:
            return fmt::format("Read {{ path: {}, source: {} }}", shown, io_->debug());
        case Kind::Parse:
            return fmt::format("Parse {{ path: {}, source: {} }}", shown,
                               base::debug_quoted(reader_->display()));
        case Kind::Write:
            return fmt::format("Write {{ path: {}, source: {} }}", shown,
                               io_ ? io_->debug() : std::string("none"));
        case Kind::Serialize:
            return "Serialize";
        case Kind::UnsupportedSchemaVersion:
            return fmt::format("UnsupportedSchemaVersion {{ path: {}, version: {} }}", shown,
                               version_);
    }
    return {};
}

std::vector<std::string> ConfigError::causes() const {
    // At most one of the two sources is set: read() fills the first and parse() the second. An
    // unresolved path or an unsupported version has neither and gives an empty list.
    if (io_) return {io_->display()};
    if (reader_) return {reader_->display()};
    return {};
}

// ---------------------------------------------------------------------------------------
// Loading

std::expected<Config, ConfigError> load_config(const Environment& env) {
    auto folder = config_dir(env);
    // Without a settings folder the load fails, whereas a missing file inside that folder is
    // accepted further on.
    if (!folder) return std::unexpected(ConfigError::path_unresolved());
    return load_config_from(join_path(*folder, "config.toml"));
}

std::expected<Config, ConfigError> load_config_from(std::string_view path) {
    // A string_view need not end in a NUL, which open() requires, hence the owned copy.
    const std::string owned(path);
    auto bytes = read_regular_file(owned);
    if (!bytes) {
        // Only NotFound counts as a first start with defaults. Other failures, such as denied
        // permission, are reported, so existing settings are not silently replaced by defaults.
        if (bytes.error().kind() == IoErrorKind::NotFound) return Config{};
        return std::unexpected(ConfigError::read(owned, std::move(bytes.error())));
    }
    return load_config_text(*bytes, owned);
}

std::expected<Config, ConfigError> load_config_text(std::string_view bytes, std::string_view path) {
    // Invalid UTF-8 is reported as a Read error, not a Parse error, and stops the load before the
    // document reader sees the bytes.
    if (!base::is_valid_utf8(bytes))
        return std::unexpected(ConfigError::read(
            std::string(path),
            IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    // Drops a leading UTF-8 byte order mark, three bytes long, so the document reader starts at
    // the first real character.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    auto config = detail::read_config_document(bytes);
    if (!config)
        return std::unexpected(ConfigError::parse(std::string(path), std::move(config.error())));
    // A version above 3 is refused, while 3 and below pass. The test needs the parsed record, so a
    // newer document that the reader cannot parse is reported as a Parse error instead.
    if (config->schema_version > kSchemaVersion)
        return std::unexpected(
            ConfigError::unsupported_schema_version(std::string(path), config->schema_version));
    // An older number is raised to the current one in memory, so callers see 3 whatever the
    // document said; the file itself is not rewritten.
    config->schema_version = kSchemaVersion;
    return *std::move(config);
}

}  // namespace velmora::core
