/*
 * Flushes stdout and stderr, then ends the process without running exit handlers.
 */
#include "velmora/agent/process_exit.hpp"

#include <unistd.h>

#include <cstdio>

namespace velmora::agent {

void exit_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace velmora::agent
