#pragma once
// The entry of velmora-agent, on the process's main thread: the log subscriber, the single
// instance (with the takeover), the executable-update watch, the configuration, the runtime
// with the core thread, then the menu bar, which holds the main thread to the end.

namespace velmora::agent {

// Returns (status 0) only on an orderly start-up failure; the normal path never returns.
int agent_main(int argc, char** argv);

}  // namespace velmora::agent
