/*
 * Starts threads whose body cannot let an exception escape, and gives them a name the OS accepts.
 * spawn_thread moves the name and body into a lambda that first names the new thread, then runs
 * the body and logs whatever it throws; a failure to start comes back as an error string instead.
 */
#include "velmora/base/thread.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "thread_name.hpp"
#include "velmora/base/log.hpp"

namespace velmora::base {

namespace detail {

std::string_view os_thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;
    if (name.size() <= kMax) return name;
    // If the first byte cut off is a UTF-8 continuation byte, the cut moves back to that
    // character's lead byte. With 14 ASCII bytes and then a two-byte character, name[15] is a
    // continuation byte, so end drops to 14.
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

}  // namespace detail

namespace {

void log_thread_failure(const std::string& thread, const char* what) noexcept {
    try {
        VLOG_ERROR("velmora::thread", "thread ended by an exception", log::field("thread", thread),
                   log::field("error", what));
    } catch (...) {
        // Out of memory while reporting: nothing more can be done from here.
    }
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    if (name.empty()) return;
    // A string_view need not end in a null byte, which pthread_setname_np requires.
    const std::string os_name(detail::os_thread_name(name));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

std::expected<std::thread, std::string> spawn_thread(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() noexcept {
            set_current_thread_name(name);
            try {
                body();
            } catch (const std::exception& e) {
                log_thread_failure(name, e.what());
            } catch (...) {
                log_thread_failure(name, "unknown exception");
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
        // Copying the body can fail too; that is this spawn's failure as well.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace velmora::base
