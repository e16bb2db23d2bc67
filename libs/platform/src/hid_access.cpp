#include <cstdlib>

#include "velmora/platform/hid_backends.hpp"

namespace velmora::platform {

HidAccess& hid_access() {
    // Never destroyed: reader threads and detached workers may use it until the end.
    static HidAccess* const instance = []() -> HidAccess* {
        const char* sim = std::getenv("VELMORA_SIM");
        if (sim != nullptr && *sim != '\0') {
            if (auto simulated = make_simulated_hid_access({.socket_path = sim}))
                return simulated.release();
        }
        return make_hidapi_access().release();
    }();
    return *instance;
}

}  // namespace velmora::platform
