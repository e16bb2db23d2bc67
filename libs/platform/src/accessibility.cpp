/*
 * Picks the process's one Accessibility object on the first call: the simulated one if VELMORA_SIM
 * is non-empty and its factory returns an object, otherwise a Linux one that answers false
 * whatever it is asked. The choice then holds until the process ends.
 */
#include "velmora/platform/accessibility.hpp"

#include <cstdlib>

namespace velmora::platform {

namespace {

class LinuxAccessibility final : public Accessibility {
  public:
    bool is_trusted(bool) override { return false; }
};

}  // namespace

std::unique_ptr<Accessibility> make_linux_accessibility() {
    return std::make_unique<LinuxAccessibility>();
}

Accessibility& accessibility() {
    // Never destroyed: detached watcher threads may ask until the process ends.
    static Accessibility* const instance = []() -> Accessibility* {
        const char* sim = std::getenv("VELMORA_SIM");
        if (sim != nullptr && *sim != '\0') {
            if (auto simulated = make_simulated_accessibility(sim)) return simulated.release();
        }
        return make_linux_accessibility().release();
    }();
    return *instance;
}

}  // namespace velmora::platform
