/*
 * Chooses between the simulated and the Linux implementation of synthetic input and of the event
 * tap service. Each accessor chooses on its first call and keeps that instance, so changing
 * VELMORA_SIM afterwards has no effect on it.
 */
#include <cstdlib>

#include "velmora/platform/event_tap.hpp"
#include "velmora/platform/synthetic_input.hpp"

namespace velmora::platform {

namespace {
const char* simulator_socket() {
    const char* sim = std::getenv("VELMORA_SIM");
    // An empty variable counts as unset.
    return sim != nullptr && *sim != '\0' ? sim : nullptr;
}
}  // namespace

SyntheticInput& synthetic_input() {
    // Never destroyed: the hook thread and the capture watcher post until the end.
    static SyntheticInput* const instance = []() -> SyntheticInput* {
        // A null simulated instance falls through to the Linux one.
        if (const char* sim = simulator_socket())
            if (auto simulated = make_simulated_synthetic_input(sim)) return simulated.release();
        return make_linux_synthetic_input().release();
    }();
    return *instance;
}

EventTapService& event_tap_service() {
    static EventTapService* const instance = []() -> EventTapService* {
        if (const char* sim = simulator_socket())
            if (auto simulated = make_simulated_event_tap_service(sim)) return simulated.release();
        return make_linux_event_tap_service().release();
    }();
    return *instance;
}

}  // namespace velmora::platform
