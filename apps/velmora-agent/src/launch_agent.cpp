// The LaunchAgent property list: built to the byte, since an existing file is compared with a
// fresh one, and written atomically, since launchd rejects a truncated list.

#include "velmora/agent/launch_agent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "velmora/agent/executable.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/text.hpp"

namespace velmora::agent {

namespace {

constexpr std::string_view kLog = "velmora_agent::launch_agent";

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
// Stops the build when an edit changes the header's length, since any changed byte makes installed
// lists differ from the fresh one and be rewritten.
static_assert(kHeader.size() == 164);

// Decodes one UTF-8 sequence of valid text at `i`; the code point.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // The lead byte gives the length and the first bits. For 0xC3 0xA9 the length is 2, the mask
    // 0x1F leaves 0x03, and 0x03 << 6 | 0x29 gives U+00E9. Sequences must be complete, which
    // launch_agent_plist ensures by passing the path through utf8_lossy first.
    const auto b0 = static_cast<unsigned char>(text[i]);
    int length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = length == 1   ? b0
                  : length == 2 ? (b0 & 0x1F)
                  : length == 3 ? (b0 & 0x0F)
                                : (b0 & 0x07);
    for (int k = 1; k < length; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<std::size_t>(length);
    return cp;
}

// The character range of XML 1.0: control characters other than tab, line feed and carriage return
// are out, and so are surrogates, U+FFFE and U+FFFF. Escaping cannot bring them in, as a character
// reference to them is just as invalid.
bool xml_char(char32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::expected<std::string, std::string> xml_escape(std::string_view valid_utf8) {
    std::string out;
    out.reserve(valid_utf8.size());
    for (std::size_t i = 0; i < valid_utf8.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(valid_utf8, i);
        // Fails instead of dropping the character, because the list would then name a different
        // file.
        if (!xml_char(cp))
            return std::unexpected("executable path holds a character XML cannot carry (U+" + [&] {
                char buf[16];
                std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(cp));
                return std::string(buf);
            }() + ")");
        switch (cp) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // Copies the original bytes, from `start` to where next_code_point left `i`, so
                // multi-byte characters pass through unchanged.
                out.append(valid_utf8.substr(start, i - start));
        }
    }
    return out;
}

std::string errno_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Makes `dir` and its missing parents (0777 before the umask).
std::expected<void, std::string> make_dirs(const std::string& dir) {
    // Stops at each '/' and at the end, so "/a/b" makes "/a" and then "/a/b". Starting at 1 skips
    // the root.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(errno_text(errno));
    }
    // mkdir also gives EEXIST when a plain file has the name, so the loop alone does not prove
    // that the final path is a directory.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
    return {};
}

constexpr std::size_t kSuffixLength = 6;
constexpr char kSuffixLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A temporary file beside `path`, written, flushed and renamed over it; an existing file's
// mode carries over, and a failed temporary is removed.
std::expected<void, std::string> write_atomically(const std::string& dir, const std::string& path,
                                                  std::string_view bytes) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(0, sizeof kSuffixLetters - 2);
    const std::string name = path.substr(dir.size() + 1);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::string suffix;
        for (std::size_t k = 0; k < kSuffixLength; ++k)
            suffix.push_back(kSuffixLetters[pick(random)]);
        temp = dir + "/." + name + "." + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    }
    if (fd < 0) return std::unexpected(errno_text(EEXIST));
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        (void)::fchmod(fd, st.st_mode & 07777);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        if (n == 0) return fail("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno_text(errno));
    if (::close(fd) != 0) {
        fd = -1;
        return fail(errno_text(errno));
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno_text(errno));
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// ".org.velmora.agent.plist." and six letters or digits: the name write_atomically gives.
bool is_our_temporary(std::string_view name) {
    const std::string prefix = "." + std::string(kAgentLabel) + ".plist.";
    if (name.size() != prefix.size() + kSuffixLength || !name.starts_with(prefix)) return false;
    const std::string_view letters(kSuffixLetters, sizeof kSuffixLetters - 1);
    return name.substr(prefix.size()).find_first_not_of(letters) == std::string_view::npos;
}

// A kill between creating a temporary and its rename leaves it behind; only regular files of
// exactly our name form go, and a link of that name is left alone, never followed.
void remove_left_over_temporaries(const std::string& dir) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* listing = ::fdopendir(dfd);
    if (listing == nullptr) {
        ::close(dfd);
        return;
    }
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(listing))
        if (is_our_temporary(entry->d_name)) found.emplace_back(entry->d_name);
    for (const auto& name : found) {
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dfd, name.c_str(), 0) == 0)
            VLOG_DEBUG(kLog, "removed a left-over temporary LaunchAgent file",
                       log::field("path", core::join_path(dir, name)));
    }
    ::closedir(listing);  // closes dfd
}

// Unreadable files and bytes that are not UTF-8 give none, just as a missing file does, so an
// enabled reconcile writes a fresh list over them.
std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(bytes).str();
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return text;
}

void remove_legacy(const std::optional<std::string>& dir) {
    if (!dir) return;
    const std::string path = core::join_path(*dir, std::string(kLegacyLabel) + ".plist");
    struct stat st {};
    // A missing file is the normal case and ends quietly. A failed removal below is only logged,
    // so reconcile carries on either way.
    if (::stat(path.c_str(), &st) != 0) return;
    if (::unlink(path.c_str()) == 0)
        VLOG_INFO(kLog, "removed legacy GUI LaunchAgent (" + std::string(kLegacyLabel) + ")");
    else
        VLOG_WARN(kLog, "could not remove legacy LaunchAgent",
                  log::field("error", errno_text(errno)));
}

std::expected<void, std::string> reconcile(bool enabled, const LaunchAgentOptions& options,
                                           const core::Environment& env) {
    const auto dir = launch_agents_dir(env);
    remove_legacy(dir);
    if (!dir) return std::unexpected(core::PathError{}.display());
    if (dir->find('\0') != std::string::npos)
        return std::unexpected(std::string("filesystem paths cannot contain interior nuls"));
    remove_left_over_temporaries(*dir);
    const std::string path = core::join_path(*dir, std::string(kAgentLabel) + ".plist");
    auto executable = options.executable ? options.executable() : current_executable();
    if (!executable) return std::unexpected(executable.error());
    std::string document;
    if (enabled) {
        auto built = launch_agent_plist(*executable);
        if (!built) return std::unexpected(built.error());
        document = std::move(*built);
    }
    const auto current = read_text(path);
    if (!enabled) {
        if (!current) {
            VLOG_DEBUG(kLog, "agent LaunchAgent already absent");
            return {};
        }
        if (::unlink(path.c_str()) != 0) return std::unexpected(errno_text(errno));
        VLOG_INFO(kLog, "agent LaunchAgent removed", log::field("path", path));
        return {};
    }
    if (current && *current == document) {
        VLOG_DEBUG(kLog, "agent LaunchAgent already current", log::field("path", path));
        return {};
    }
    if (auto made = make_dirs(*dir); !made) return made;
    if (auto written = write_atomically(*dir, path, document); !written) return written;
    VLOG_INFO(kLog, "agent LaunchAgent installed", log::field("path", path));
    return {};
}

}  // namespace

std::expected<std::string, std::string> launch_agent_plist(std::string_view executable) {
    auto path = xml_escape(base::utf8_lossy(executable));
    if (!path) return std::unexpected(path.error());
    std::string out(kHeader);
    out +=
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>org.velmora.agent</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n"
        "\t\t<string>";
    out += *path;
    // With SuccessfulExit false under KeepAlive, launchd starts the agent again after a crash or a
    // non-zero status but not after status 0. The exit with 0 in watch_binary_updates therefore
    // does not bring up a second copy beside the relaunched one.
    out +=
        "</string>\n"
        "\t</array>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "\t<key>KeepAlive</key>\n"
        "\t<dict>\n"
        "\t\t<key>SuccessfulExit</key>\n"
        "\t\t<false/>\n"
        "\t</dict>\n"
        "</dict>\n"
        "</plist>";
    return out;
}

std::optional<std::string> launch_agents_dir(const core::Environment& env) {
    auto home = core::home_dir(env);
    if (!home) return std::nullopt;
    return core::join_path(core::join_path(*home, "Library"), "LaunchAgents");
}

void reconcile_launch_agent(bool enabled, const LaunchAgentOptions& options) {
    const core::Environment& env = options.env ? *options.env : core::process_environment();
    bool launchd = false;
    if (options.launchd_present) {
        launchd = *options.launchd_present;
    } else {
        const char* sim = std::getenv("VELMORA_SIM");
        launchd = sim != nullptr && *sim != '\0';
    }
    if (!launchd) {
        VLOG_DEBUG(kLog, "no launchd on this platform — LaunchAgent left alone",
                   log::field("enabled", enabled));
        return;
    }
    // Calls take turns, so that one call's sweep never takes a temporary another is writing.
    static std::mutex turns;
    std::lock_guard turn(turns);
    if (auto done = reconcile(enabled, options, env); !done)
        VLOG_WARN(kLog, "agent LaunchAgent reconcile failed", log::field("error", done.error()),
                  log::field("enabled", enabled));
}

}  // namespace velmora::agent
