// Process entry of `velmora-agent`.

#include <malloc.h>

#include "velmora/agent/agent_main.hpp"
#include "velmora/agent/process_exit.hpp"

int main(int argc, char** argv) {
    // The agent's threads spend their lives asleep and allocate little: one heap serves them
    // all, where glibc would give each thread that allocates an arena of its own.
    ::mallopt(M_ARENA_MAX, 1);
    // Only start-up failures come back here, before or without running threads that matter;
    // _exit all the same, so that no static destructor races a detached thread.
    velmora::agent::exit_process(velmora::agent::agent_main(argc, argv));
}
