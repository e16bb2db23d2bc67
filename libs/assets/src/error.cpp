/*
 * Turns errors into text and sorts HTTP errors into those worth retrying and those that are final.
 * For AssetError, display gives a one-line message, causes gives the message of the wrapped source
 * error, and debug gives a nested dump with field names. Its value is a variant, and std::visit
 * picks the wording by the type held. Nested parts are delegated to the matching methods of
 * OsError, HttpError and JsonError, so a change to their wording also shows in the output of
 * AssetError.
 */
#include "velmora/assets/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "velmora/base/text.hpp"

namespace velmora::assets {
namespace {

// Supplies the kind name for OsError::debug; display does not use it. EACCES and EPERM share one
// name, so the numeric code printed beside it is what tells them apart.
std::string_view errno_kind(int code) {
    switch (code) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EEXIST:
            return "AlreadyExists";
        case EINVAL:
            return "InvalidInput";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case ENOSPC:
            return "StorageFull";
        case EFBIG:
            return "FileTooLarge";
        case EROFS:
            return "ReadOnlyFilesystem";
        case EINTR:
            return "Interrupted";
        case ELOOP:
            return "FilesystemLoop";
        default:
            return "Uncategorized";
    }
}

std::string strerror_text(int code) {
    // The returned pointer may refer to this local array, so the conversion to std::string must
    // copy the text before the function ends. The return also relies on the GNU signature: the
    // POSIX variant returns int and would not compile here.
    char buffer[256];
    // GNU strerror_r returns the text, possibly not in `buffer`.
    return ::strerror_r(code, buffer, sizeof buffer);
}

std::string q(std::string_view text) {
    return base::debug_quoted(text);
}
// Catalogue text reaches the terminal in these messages.
std::string esc(std::string_view text) {
    return base::escape_control(text);
}

}  // namespace

OsError OsError::from_errno() {
    // Reads errno at the moment of the call, so callers must build the error before close or any
    // other call that may overwrite errno. That is why they store it in a local first and clean up
    // afterwards.
    return OsError(errno);
}

OsError OsError::write_zero() {
    // Code 0 marks an error that has no errno value; display and debug test for it and use the
    // custom text instead.
    return OsError(0, "failed to write whole buffer");
}

std::string OsError::display() const {
    if (code == 0) return custom;
    // With ENOENT on Linux this gives "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", strerror_text(code), code);
}

std::string OsError::debug() const {
    // In fmt a doubled brace prints one literal brace, so the result reads Custom { kind:
    // WriteZero, error: ... }.
    if (code == 0) return fmt::format("Custom {{ kind: WriteZero, error: {} }}", q(custom));
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, errno_kind(code),
                       q(strerror_text(code)));
}

// get_with_retry asks this after each failed attempt. Network failures and timeouts count as
// passing, and so do the statuses 408, 429 and 500 upwards: 503 is retried, 404 is not. TLS,
// redirect, proxy, URI and body limit errors fall to the default and end the fetch at once.
bool HttpError::is_transient() const {
    switch (kind) {
        case Kind::Protocol:
        case Kind::Io:
        case Kind::Timeout:
        case Kind::HostNotFound:
        case Kind::ConnectionFailed:
            return true;
        case Kind::Status:
            return status == 408 || status == 429 || status >= 500;
        default:
            return false;
    }
}

// Some kinds print fixed text and leave out detail, even though classify fills it with libcurl's
// message for them, as it does for HostNotFound. To show that message, this switch and the one in
// debug would both have to change.
std::string HttpError::display() const {
    switch (kind) {
        case Kind::Status:
            return fmt::format("http status: {}", status);
        case Kind::Protocol:
            return fmt::format("protocol: {}", detail);
        case Kind::Io:
            return fmt::format("io: {}", detail);
        case Kind::Timeout:
            return fmt::format("timeout: {}", detail);
        case Kind::HostNotFound:
            return "host not found";
        case Kind::ConnectionFailed:
            return "connection failed";
        case Kind::RedirectFailed:
            return "redirect failed";
        case Kind::TooManyRedirects:
            return "too many redirects";
        case Kind::InvalidProxy:
            return "invalid proxy url";
        case Kind::BadUri:
            return fmt::format("bad uri: {}", detail);
        case Kind::BodyLimit:
            // For this kind the status field carries the byte limit rather than an HTTP status;
            // AssetClient::Impl::get stores it there. A limit of 1024 therefore ends the message
            // with 1024.
            return fmt::format("the response body is larger than request limit: {}", status);
        case Kind::Tls:
        case Kind::Other:
            return detail;
    }
    // The switch has no default, so a compiler that checks enum switches can point out a newly
    // added kind. This return covers a value that matches no case.
    return detail;
}

std::string HttpError::debug() const {
    switch (kind) {
        case Kind::Status:
            return fmt::format("Status({})", status);
        case Kind::Protocol:
            return fmt::format("Protocol({})", q(detail));
        case Kind::Io:
            return fmt::format("Io({})", q(detail));
        case Kind::Timeout:
            return fmt::format("Timeout({})", q(detail));
        case Kind::HostNotFound:
            return "HostNotFound";
        case Kind::ConnectionFailed:
            return "ConnectionFailed";
        case Kind::RedirectFailed:
            return "RedirectFailed";
        case Kind::TooManyRedirects:
            return "TooManyRedirects";
        case Kind::InvalidProxy:
            return "InvalidProxy";
        case Kind::BadUri:
            return fmt::format("BadUri({})", q(detail));
        case Kind::BodyLimit:
            return fmt::format("BodyLimit({})", status);
        case Kind::Tls:
            // Tls and Other print the same bare detail in display; here they stay distinguishable.
            return fmt::format("Tls({})", q(detail));
        case Kind::Other:
            return fmt::format("Other({})", q(detail));
    }
    return "Other";
}

std::string JsonError::display() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::debug() const {
    return fmt::format("Error({}, line: {}, column: {})", q(message), line, column);
}

// Names only the failed operation for Http, ParseJson, ReadFile and WriteFile. The reason behind
// it is left to causes, so a caller that prints the message alone loses why the operation failed.
std::string AssetError::display() const {
    using namespace asset_error;
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // T has to be decayed, because e is a const reference and its plain decltype would
            // equal none of the types compared in this chain.
            if constexpr (std::is_same_v<T, Http>) {
                return fmt::format("GET {}", esc(e.url));
            } else if constexpr (std::is_same_v<T, ParseJson>) {
                return fmt::format("parse {}", e.what);
            } else if constexpr (std::is_same_v<T, ReadFile>) {
                return fmt::format("read {}", base::utf8_lossy(e.path));
            } else if constexpr (std::is_same_v<T, WriteFile>) {
                return fmt::format("write {}", base::utf8_lossy(e.path));
            } else if constexpr (std::is_same_v<T, ChecksumMismatch>) {
                return fmt::format("downloaded asset checksum mismatch for {}: expected {}, got {}",
                                   esc(e.name), esc(e.expected), esc(e.actual));
            } else if constexpr (std::is_same_v<T, UnsafeComponent>) {
                return fmt::format("{} must be a single safe path component, got {}", e.label,
                                   q(e.component));
            } else if constexpr (std::is_same_v<T, SourcesUnavailable>) {
                // Each inner error is itself an AssetError, so this calls the outer method again
                // on it. A null pointer gives empty text, which leaves its label in the message
                // with nothing after it.
                auto text = [](const std::shared_ptr<const AssetError>& inner) {
                    return inner ? inner->display() : std::string();
                };
                return fmt::format(
                    "all asset sources are unavailable ({}: {}; Pages: {}; jsDelivr: {})",
                    e.production_host, text(e.production), text(e.pages), text(e.jsdelivr));
            } else if constexpr (std::is_same_v<T, SourceProbeInterrupted>) {
                return "asset source probe workers stopped before reporting all results";
            } else if constexpr (std::is_same_v<T, UnsupportedNpmRoutesSchema>) {
                return fmt::format("unsupported npm route schema {}; expected {}", e.found,
                                   e.expected);
            } else if constexpr (std::is_same_v<T, NpmRoutesVersionMismatch>) {
                return fmt::format("npm route version {} does not match pinned asset version {}",
                                   esc(e.found), e.expected);
            } else if constexpr (std::is_same_v<T, MissingNpmRoute>) {
                return fmt::format("npm routes contain no package for asset depot {}",
                                   esc(e.depot));
            } else {
                // The last branch takes whatever is left, which is MissingNpmAssetPath. A new
                // variant type without an asset_path field fails to compile here; one that has
                // such a field would silently get this message, so give it its own branch above.
                return fmt::format("npm routes contain no package for asset path {}",
                                   esc(e.asset_path));
            }
        },
        value_);
}

// Returns one entry for the four types that wrap a source error and an empty list for the others.
// SourcesUnavailable is among the others because display already writes its inner messages into
// the text.
std::vector<std::string> AssetError::causes() const {
    using namespace asset_error;
    if (const auto* e = get_if<Http>()) return {e->source.display()};
    if (const auto* e = get_if<ParseJson>()) return {e->source.display()};
    if (const auto* e = get_if<ReadFile>()) return {e->source.display()};
    if (const auto* e = get_if<WriteFile>()) return {e->source.display()};
    return {};
}

std::string AssetError::debug() const {
    using namespace asset_error;
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Http>) {
                // The source's own debug text goes in without further quoting, so the dump nests:
                // Http { url: "...", source: Status(503) }. Plain strings go through q, which
                // keeps field borders visible.
                return fmt::format("Http {{ url: {}, source: {} }}", q(e.url), e.source.debug());
            } else if constexpr (std::is_same_v<T, ParseJson>) {
                return fmt::format("ParseJson {{ what: {}, source: {} }}", q(e.what),
                                   e.source.debug());
            } else if constexpr (std::is_same_v<T, ReadFile>) {
                return fmt::format("ReadFile {{ path: {}, source: {} }}", q(e.path),
                                   e.source.debug());
            } else if constexpr (std::is_same_v<T, WriteFile>) {
                return fmt::format("WriteFile {{ path: {}, source: {} }}", q(e.path),
                                   e.source.debug());
            } else if constexpr (std::is_same_v<T, ChecksumMismatch>) {
                return fmt::format("ChecksumMismatch {{ name: {}, expected: {}, actual: {} }}",
                                   q(e.name), q(e.expected), q(e.actual));
            } else if constexpr (std::is_same_v<T, UnsafeComponent>) {
                return fmt::format("UnsafeComponent {{ label: {}, component: {} }}", q(e.label),
                                   q(e.component));
            } else if constexpr (std::is_same_v<T, SourcesUnavailable>) {
                // Unlike display, which leaves the text empty, a null inner error is written as
                // None. The host name that display uses as a label does not appear in this dump.
                auto dbg = [](const std::shared_ptr<const AssetError>& inner) {
                    return inner ? inner->debug() : std::string("None");
                };
                return fmt::format(
                    "SourcesUnavailable {{ production: {}, pages: {}, jsdelivr: {} }}",
                    dbg(e.production), dbg(e.pages), dbg(e.jsdelivr));
            } else if constexpr (std::is_same_v<T, SourceProbeInterrupted>) {
                return "SourceProbeInterrupted";
            } else if constexpr (std::is_same_v<T, UnsupportedNpmRoutesSchema>) {
                return fmt::format("UnsupportedNpmRoutesSchema {{ found: {}, expected: {} }}",
                                   e.found, e.expected);
            } else if constexpr (std::is_same_v<T, NpmRoutesVersionMismatch>) {
                return fmt::format("NpmRoutesVersionMismatch {{ found: {}, expected: {} }}",
                                   q(e.found), q(e.expected));
            } else if constexpr (std::is_same_v<T, MissingNpmRoute>) {
                return fmt::format("MissingNpmRoute {{ depot: {} }}", q(e.depot));
            } else {
                return fmt::format("MissingNpmAssetPath {{ asset_path: {} }}", q(e.asset_path));
            }
        },
        value_);
}

}  // namespace velmora::assets
