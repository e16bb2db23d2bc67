#pragma once
// The pause between two polls of a polling watcher: the whole period, however often a signal
// interrupts it (the standard sleep resumes for the time that remains); zero does not sleep.

#include <chrono>
#include <thread>

namespace velmora::agent_core::detail {

inline void sleep_full_period(std::chrono::nanoseconds period) {
    if (period > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(period);
}

}  // namespace velmora::agent_core::detail
