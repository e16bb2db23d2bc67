#pragma once
// Errors of the asset catalogue sync: the OS, HTTP-client and JSON-reader errors that appear
// as causes, and `AssetError`, the one error type every step of the sync returns.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velmora::assets {

// An OS error: an errno value, or (code 0) a condition of our own with its message, such as
// a write that made no progress.
struct OsError {
    OsError() = default;
    explicit OsError(int c, std::string message = {}) : code(c), custom(std::move(message)) {}

    int code = 0;
    std::string custom;  // used when code == 0

    static OsError from_errno();  // the current errno
    static OsError write_zero();

    std::string display() const;  // "No such file or directory (os error 2)"
    std::string debug() const;    // Os { code: 2, kind: NotFound, message: "..." }
    bool operator==(const OsError&) const = default;
};

// An error of the HTTP client, classified for the retry decision.
struct HttpError {
    enum class Kind : std::uint8_t {
        Status,            // a final answer of 400 to 599
        Protocol,          // the answer is not valid HTTP
        Io,                // connection reset, failed read or send
        Timeout,           // connect time-out or a stalled transfer
        HostNotFound,      // name resolution failed
        ConnectionFailed,  // the connection could not be opened
        RedirectFailed,    // a redirect that could not be followed
        TooManyRedirects,
        InvalidProxy,
        BadUri,     // unusable URL or scheme
        BodyLimit,  // the body is over the limit
        Tls,        // handshake or certificate failure
        Other,
    };
    Kind kind = Kind::Other;
    long status = 0;     // Status: the code; BodyLimit: the limit in bytes
    std::string detail;  // the client's own text where the kind carries one

    bool is_transient() const;
    std::string display() const;
    std::string debug() const;
};

// An error of the catalogue reader: its message and where in the body it was found.
struct JsonError {
    std::string message;  // e.g. "missing field `files`"
    std::size_t line = 0;
    std::size_t column = 0;

    std::string display() const;  // "<message> at line L column C"
    std::string debug() const;    // Error("<message>", line: L, column: C)
};

class AssetError;

namespace asset_error {
struct Http {
    std::string url;
    HttpError source;
};
struct ParseJson {
    std::string what;
    JsonError source;
};
struct ReadFile {
    std::string path;
    OsError source;
};
struct WriteFile {
    std::string path;
    OsError source;
};
struct ChecksumMismatch {
    std::string name;
    std::string expected;
    std::string actual;
};
struct UnsafeComponent {
    std::string label;
    std::string component;
};
struct SourcesUnavailable {
    std::string production_host;  // labels the production failure in the text
    std::shared_ptr<const AssetError> production;
    std::shared_ptr<const AssetError> pages;
    std::shared_ptr<const AssetError> jsdelivr;
};
struct SourceProbeInterrupted {};
struct UnsupportedNpmRoutesSchema {
    std::uint32_t found = 0;
    std::uint32_t expected = 1;
};
struct NpmRoutesVersionMismatch {
    std::string found;
    std::string expected;
};
struct MissingNpmRoute {
    std::string depot;
};
struct MissingNpmAssetPath {
    std::string asset_path;
};
}  // namespace asset_error

class AssetError {
  public:
    using Variant =
        std::variant<asset_error::Http, asset_error::ParseJson, asset_error::ReadFile,
                     asset_error::WriteFile, asset_error::ChecksumMismatch,
                     asset_error::UnsafeComponent, asset_error::SourcesUnavailable,
                     asset_error::SourceProbeInterrupted, asset_error::UnsupportedNpmRoutesSchema,
                     asset_error::NpmRoutesVersionMismatch, asset_error::MissingNpmRoute,
                     asset_error::MissingNpmAssetPath>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> AssetError(V&& v) : value_(std::forward<V>(v)) {}

    const Variant& value() const { return value_; }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }

    std::string display() const;
    // The chain below the display text, outermost first (empty for variants without a cause).
    std::vector<std::string> causes() const;
    std::string debug() const;

  private:
    Variant value_;
};

}  // namespace velmora::assets
