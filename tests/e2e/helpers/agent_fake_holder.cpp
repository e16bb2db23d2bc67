// Plays another agent for the takeover tests: holds agent.lock and answers on agent.sock with
// the behaviour named on the command line ("version N", "silent", "wrong"), until SIGTERM;
// "idle" holds nothing and only waits.
// Prints "ready" once both are in place.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_holder_server.hpp"
#include "velmora/core/paths.hpp"
#include "velmora/core/single_instance.hpp"

int main(int argc, char** argv) {
    using velmora::testing::HolderBehaviour;
    HolderBehaviour behaviour;
    const std::string mode = argc > 1 ? argv[1] : "version";
    if (mode == "idle") {  // only a name in the process table
        for (;;) ::pause();
    }
    if (mode == "silent") {
        behaviour.kind = HolderBehaviour::Kind::Silent;
    } else if (mode == "wrong") {
        behaviour.kind = HolderBehaviour::Kind::WrongAnswer;
    } else {
        behaviour.version = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 10;
    }
    auto lock = velmora::core::acquire_single_instance_lock();
    auto path = velmora::core::socket_path();
    if (!lock || !path) {
        std::fputs("cannot hold the lock\n", stderr);
        return 2;
    }
    velmora::testing::HolderServer server(*path, behaviour);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
}
