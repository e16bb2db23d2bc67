// Process entry of `velmora-agent`.

#include "velmora/agent/agent_main.hpp"
#include "velmora/agent/process_exit.hpp"

int main(int argc, char** argv) {
    // Only start-up failures come back here, before or without running threads that matter;
    // _exit all the same, so that no static destructor races a detached thread.
    velmora::agent::exit_process(velmora::agent::agent_main(argc, argv));
}
