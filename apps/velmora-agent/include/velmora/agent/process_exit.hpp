#pragma once
// Ending the agent while other threads run: flush what was logged, then _exit. Running the
// static destructors under live threads could crash, and a crash is the unsuccessful exit
// after which launchd would restart an agent that meant to stop.

namespace velmora::agent {

[[noreturn]] void exit_process(int status);

}  // namespace velmora::agent
