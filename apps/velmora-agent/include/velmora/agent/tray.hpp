#pragma once
// The menu-bar item: an accessory application whose only visible part is an optional status
// item. Its entries hand every request to the separate settings application by opening
// velmora:// URLs; Quit tells a running settings application to quit, then ends the agent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/platform/menu_bar.hpp"

namespace velmora::agent {

inline constexpr std::string_view kMenuScheme = "velmora";
inline constexpr std::string_view kSettingsBundleIds[] = {"org.velmora.velmora",
                                                          "org.velmora.velmora.dev"};

// "velmora://show", "velmora://open-settings", "velmora://open-about",
// "velmora://check-for-updates" for 0 to 3; none past them.
std::optional<std::string> menu_url(std::uint8_t index);

// The seven entries, top to bottom.
std::vector<platform::MenuEntry> menu_entries();

// Opens the entry's URL and logs the outcome.
void open_menu_url(std::uint8_t index);

// Runs a menu action by its selector; Quit never returns.
void run_menu_action(const std::string& action);

// Quit: velmora://quit first when the settings application runs, then exit 0.
[[noreturn]] void quit_from_menu();

// Takes over the main thread for the application loop; never returns (status 0 when the loop
// ends, 1 off the main thread).
[[noreturn]] void run_menu_bar(bool show_in_menu_bar);

}  // namespace velmora::agent
