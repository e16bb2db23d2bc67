/*
 * Builds the menu-bar menu, turns a chosen entry into a URL that the platform opens, and runs the
 * AppKit loop that delivers the choices. Each choice arrives in the callback given to bar.run as
 * an action string, which run_menu_action matches against fixed names. The strings in menu_entries
 * must therefore equal those names exactly, and the numbers passed to open_menu_url are positions
 * in kMenuPaths. Quitting ends the process directly instead of returning to the loop.
 */
#include "velmora/agent/tray.hpp"

#include "menu_icon.hpp"
#include "velmora/agent/process_exit.hpp"
#include "velmora/base/log.hpp"
#include "velmora/platform/applications.hpp"
#include "velmora/platform/url_opener.hpp"

namespace velmora::agent {

namespace {

constexpr std::string_view kLog = "velmora_agent::tray";
// Order matters: run_menu_action passes fixed positions, so "open-about" must stay at 2.
constexpr std::string_view kMenuPaths[] = {"show", "open-settings", "open-about",
                                           "check-for-updates"};

std::string scheme_url(std::string_view path) {
    return std::string(kMenuScheme) + "://" + std::string(path);
}

bool settings_app_running() {
    auto& apps = platform::applications();
    for (const auto id : kSettingsBundleIds)
        if (apps.running_count(id) > 0) return true;
    return false;
}

}  // namespace

std::optional<std::string> menu_url(std::uint8_t index) {
    // With four paths, 3 is the last valid index; 4 gives nullopt, on which open_menu_url returns
    // without logging.
    if (index >= std::size(kMenuPaths)) return std::nullopt;
    return scheme_url(kMenuPaths[index]);
}

std::vector<platform::MenuEntry> menu_entries() {
    using platform::MenuEntry;
    return {
        MenuEntry{false, "Show Main Window", "m", "openVelmora:", "", ""},
        MenuEntry{true, "", "", "", "", ""},
        MenuEntry{false, "Settings\u2026", ",", "openSettings:", "", ""},
        MenuEntry{false, "About Velmora", "", "openAbout:", "", ""},
        MenuEntry{false, "Check for Updates\u2026", "u", "checkForUpdates:", "", ""},
        MenuEntry{true, "", "", "", "", ""},
        MenuEntry{false, "Quit Velmora", "q", "quitVelmora:", "xmark.square", "Quit"},
    };
}

void open_menu_url(std::uint8_t index) {
    auto url = menu_url(index);
    if (!url) return;
    if (auto opened = platform::open_url(*url); !opened)
        VLOG_WARN(kLog, "could not open URL from menu bar",
                  log::field("error", opened.error().text), log::field("url", *url));
    else
        VLOG_INFO(kLog, "menu-bar — opening URL", log::field("url", *url));
}

void quit_from_menu() {
    // On macOS, opening a custom-scheme URL launches its handler, so the quit URL is sent only
    // when the settings app already runs.
    if (settings_app_running()) platform::open_url_quietly(scheme_url("quit"));
    VLOG_INFO(kLog, "menu-bar Quit — exiting agent");
    exit_process(0);
}

void run_menu_action(const std::string& action) {
    if (action == "openVelmora:") return open_menu_url(0);
    if (action == "openSettings:") return open_menu_url(1);
    if (action == "openAbout:") return open_menu_url(2);
    if (action == "checkForUpdates:") return open_menu_url(3);
    // An unknown action matches nothing and is ignored.
    if (action == "quitVelmora:") quit_from_menu();
}

void run_menu_bar(bool show_in_menu_bar) {
    auto& bar = platform::menu_bar();
    // AppKit's event loop must run on the main thread; elsewhere the process ends with status 1.
    if (!bar.on_main_thread()) {
        VLOG_WARN(kLog, "agent AppKit loop not started off the main thread — exiting");
        exit_process(1);
    }
    bar.set_accessory_policy();
    // Without the item the loop still runs, and the process stays up.
    if (show_in_menu_bar) {
        if (bar.install_status_item({menu_icon_png(), "Velmora", menu_entries()}))
            VLOG_INFO(kLog, "menu-bar item installed");
    }
    VLOG_INFO(kLog, "agent AppKit loop started", log::field("show_in_menu_bar", show_in_menu_bar));
    bar.run([](const std::string& action) { run_menu_action(action); });
    exit_process(0);
}

}  // namespace velmora::agent
