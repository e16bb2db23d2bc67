#pragma once
// Opens a URL with the desktop's opener command, found on the search path and given the URL
// as its one argument (never through a shell): `open` on macOS, `xdg-open` on Linux.

#include <expected>
#include <string>
#include <string_view>

namespace velmora::platform {

// The opener command of this platform.
std::string_view url_opener_program();

struct UrlOpenError {
    // "IO error", or "command 'xdg-open' did not execute successfully; exit status: 1", with
    // "\ncommand stderr:\n" and the trimmed output when the command wrote any.
    std::string text;
};

// Runs the opener and waits for it; standard input and output discarded, standard error
// captured for the error text.
std::expected<void, UrlOpenError> open_url(std::string_view url);

// Runs the opener and waits for it, ignoring its outcome; every standard stream discarded.
void open_url_quietly(std::string_view url);

}  // namespace velmora::platform
