#pragma once
// The desktop's application shell: the main-thread check, the activation policy, an optional
// status item with its menu in the menu bar, and the application event loop, which owns the
// main thread for the rest of the process. One process-wide instance (menu_bar()): the
// simulated one when VELMORA_SIM names a simulator socket, otherwise this machine's, which has
// no menu bar (no item; the loop only blocks).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmora::platform {

struct MenuEntry {
    bool separator = false;
    std::string title;
    std::string key_equivalent;  // with the Command modifier; empty for none
    std::string action;          // the selector the entry sends
    std::string symbol;          // a system symbol shown as its image; empty for none
    std::string symbol_description;
};

struct StatusItemLayout {
    std::span<const std::uint8_t> icon_png;  // shown at 18 x 18 points as a template image
    std::string fallback_title;              // shown when the icon cannot be decoded
    std::vector<MenuEntry> entries;
};

class MenuBar {
  public:
    using ActionHandler = std::function<void(const std::string& action)>;

    virtual ~MenuBar() = default;

    virtual bool on_main_thread() = 0;
    virtual void set_accessory_policy() = 0;
    // Installs the status item with its menu; it stays until the process ends. False when
    // this desktop shows none.
    virtual bool install_status_item(const StatusItemLayout& layout) = 0;
    // Runs the event loop on the calling (main) thread, handing every chosen menu action to
    // `handler` there. Returns only when the loop ends.
    virtual void run(ActionHandler handler) = 0;
};

// The process-wide instance, created on first use and never destroyed.
MenuBar& menu_bar();

// Linux: always on the main thread when called from it, no item, a loop that blocks.
std::unique_ptr<MenuBar> make_linux_menu_bar();
// Served by velmora-sim (`menu.` requests; clicks arrive as `menu.click` events); nullptr
// when the simulator is not compiled in.
std::unique_ptr<MenuBar> make_simulated_menu_bar(
    std::string socket_path, std::chrono::milliseconds request_timeout = std::chrono::seconds(5));

}  // namespace velmora::platform
