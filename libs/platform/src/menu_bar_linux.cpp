// This machine has no menu bar: no item is shown, and the loop only holds the main thread.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "velmora/platform/menu_bar.hpp"

namespace velmora::platform {

namespace {

class LinuxMenuBar final : public MenuBar {
  public:
    bool on_main_thread() override { return ::syscall(SYS_gettid) == ::getpid(); }
    void set_accessory_policy() override {}
    bool install_status_item(const StatusItemLayout&) override { return false; }
    void run(ActionHandler) override {
        for (;;) ::pause();
    }
};

}  // namespace

std::unique_ptr<MenuBar> make_linux_menu_bar() {
    return std::make_unique<LinuxMenuBar>();
}

MenuBar& menu_bar() {
    // Never destroyed: the process ends inside its loop.
    static MenuBar* const instance = []() -> MenuBar* {
        const char* sim = std::getenv("VELMORA_SIM");
        if (sim != nullptr && *sim != '\0') {
            if (auto simulated = make_simulated_menu_bar(sim)) return simulated.release();
        }
        return make_linux_menu_bar().release();
    }();
    return *instance;
}

}  // namespace velmora::platform
