/*
 * Computes SHA-256 digests as lowercase hex text, for bytes in memory and for regular files, and
 * compares such texts without regard to ASCII case. Both routes share one sequence on an OpenSSL
 * context: new_sha256 prepares it, updates feed it, and finish closes it and hands the raw bytes
 * to to_hex. Files are read in blocks of 8192 bytes, so memory use does not grow with file size.
 */
#include "velmora/assets/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "velmora/assets/fs.hpp"

namespace velmora::assets {
namespace {

struct CtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

std::string to_hex(const unsigned char* digest, unsigned int size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first: the byte 0xAF becomes 'a' and then 'f', so two characters per byte
        // match the reserve above.
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 0x0F];
    }
    return out;
}

Ctx new_sha256() {
    Ctx ctx(EVP_MD_CTX_new());
    // A context that fails to initialise is dropped here, so callers need a single null test for
    // both failures.
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) return {};
    return to_hex(digest, size);
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Ctx ctx = new_sha256();
    if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return {};
    return finish(ctx.get());
}

namespace {
// The extra flags let one body serve both callers: sha256_file_hex follows a symlink at the path,
// while sha256_file_hex_at refuses one through O_NOFOLLOW.
std::expected<std::string, OsError> sha256_open_file(int dir_fd, std::string_view path, int flags) {
    auto os = OsPath::make(path);
    if (!os) return std::unexpected(os.error());
    // Non-blocking open and a type check: a FIFO planted at a file's name must not hang the
    // cache check; anything but a regular file is simply not a cache hit.
    const int fd = ::openat(dir_fd, os->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd < 0) return std::unexpected(OsError::from_errno());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const OsError e = S_ISREG(st.st_mode) ? OsError::from_errno() : OsError{EINVAL};
        ::close(fd);
        return std::unexpected(e);
    }
    Ctx ctx = new_sha256();
    if (!ctx) {
        ::close(fd);
        return std::unexpected(OsError{ENOMEM});
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal can interrupt the read before data arrives; nothing was consumed, so
            // reading again loses no bytes.
            if (errno == EINTR) continue;
            const OsError e = OsError::from_errno();
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return finish(ctx.get());
}
}  // namespace

std::expected<std::string, OsError> sha256_file_hex(std::string_view path) {
    return sha256_open_file(AT_FDCWD, path, 0);
}

std::expected<std::string, OsError> sha256_file_hex_at(int dir_fd, std::string_view name) {
    return sha256_open_file(dir_fd, name, O_NOFOLLOW);
}

bool digest_matches(std::string_view actual, std::string_view listed) {
    // Needed before the loop, which indexes both texts by the length of the first.
    if (actual.size() != listed.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (lower(actual[i]) != lower(listed[i])) return false;
    return true;
}

}  // namespace velmora::assets
