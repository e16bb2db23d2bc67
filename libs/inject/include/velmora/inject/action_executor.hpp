#pragma once
// Carries out one bound action on the calling thread: synthetic input is posted at once,
// DPI steps and the SmartShift toggle become device-write requests that run on worker
// threads. Nothing is returned; every failure ends in a log line. Callable from the capture
// watcher's thread and the hook thread at once.

#include "velmora/agent_core/handles.hpp"
#include "velmora/core/bindings.hpp"
#include "velmora/inject/synthetic_events.hpp"

namespace velmora::inject {

void execute_action(Injector& injector, const core::Action& action,
                    const agent_core::DpiCycleHandle& dpi_cycle,
                    const agent_core::TargetRouteHandle& target);
// Through the process-wide injector.
void execute_action(const core::Action& action, const agent_core::DpiCycleHandle& dpi_cycle,
                    const agent_core::TargetRouteHandle& target);

// The capture watcher's thumb-wheel scroll through the process-wide injector.
void thumbwheel_scroll(std::int32_t lines);

}  // namespace velmora::inject
