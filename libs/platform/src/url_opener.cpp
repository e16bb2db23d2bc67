/*
 * Hands a URL to the desktop's opener program as a child process and waits for that child to end.
 * One entry point captures the child's stderr and turns a failure into a readable message, while
 * the quiet one discards both the output and the result. Both build the same argument list, in
 * which the URL is a single element.
 */
#include "velmora/platform/url_opener.hpp"

#include <sys/wait.h>

#include "velmora/platform/processes.hpp"

namespace velmora::platform {

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    // Text made only of whitespace ends here, which also keeps npos out of the subtraction below.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string> opener_argv(std::string_view url) {
    return {std::string(url_opener_program()), std::string(url)};
}

}  // namespace

std::string_view url_opener_program() {
    return "xdg-open";
}

std::expected<void, UrlOpenError> open_url(std::string_view url) {
    SpawnOptions options;
    options.search_path = true;
    options.null_stdin = true;
    options.null_stdout = true;
    options.stderr_mode = SpawnOptions::Stderr::Capture;
    auto child = spawn_child(opener_argv(url), options);
    if (!child) return std::unexpected(UrlOpenError{"IO error"});
    auto exit = wait_child(*child);
    if (!exit) return std::unexpected(UrlOpenError{"IO error"});
    // The exit code means something only after a normal exit, so a child ended by a signal falls
    // through to the error text.
    if (WIFEXITED(exit->wait_status) && WEXITSTATUS(exit->wait_status) == 0) return {};
    std::string text = "command '" + std::string(url_opener_program()) +
                       "' did not execute successfully; " + describe_wait_status(exit->wait_status);
    // A child that failed without a word gets the status line alone.
    if (auto err = trim(exit->stderr_text); !err.empty()) {
        text += "\ncommand stderr:\n";
        text += err;
    }
    return std::unexpected(UrlOpenError{std::move(text)});
}

void open_url_quietly(std::string_view url) {
    SpawnOptions options;
    options.search_path = true;
    options.null_stdin = true;
    options.null_stdout = true;
    options.stderr_mode = SpawnOptions::Stderr::Null;
    if (auto child = spawn_child(opener_argv(url), options)) (void)wait_child(*child);
}

}  // namespace velmora::platform
