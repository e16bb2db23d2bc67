/*
 * Chooses the backend for application queries once, on the first applications() call, and hands
 * out the same object afterwards, so later changes to VELMORA_SIM have no effect.
 */
#include "velmora/platform/applications.hpp"

#include <cstdlib>

namespace velmora::platform {

namespace {

class LinuxApplications final : public Applications {
  public:
    std::optional<std::string> frontmost_bundle_id() override { return std::nullopt; }
    std::size_t running_count(std::string_view) override { return 0; }
};

}  // namespace

std::unique_ptr<Applications> make_linux_applications() {
    return std::make_unique<LinuxApplications>();
}

Applications& applications() {
    // Never destroyed: detached watcher threads may ask until the process ends.
    static Applications* const instance = []() -> Applications* {
        const char* sim = std::getenv("VELMORA_SIM");
        if (sim != nullptr && *sim != '\0') {
            // A null result falls through to the Linux backend, which reports no frontmost
            // application and a count of zero.
            if (auto simulated = make_simulated_applications(sim)) return simulated.release();
        }
        return make_linux_applications().release();
    }();
    return *instance;
}

}  // namespace velmora::platform
