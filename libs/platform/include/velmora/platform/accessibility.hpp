#pragma once
// Accessibility trust: whether the operating system lets this process watch and post input
// events. One process-wide instance (accessibility()): the simulated one when VELMORA_SIM
// names a simulator socket, otherwise this machine's, where no process is ever trusted.

#include <chrono>
#include <memory>
#include <string>

namespace velmora::platform {

class Accessibility {
  public:
    virtual ~Accessibility() = default;

    // Whether the process is trusted now. With `prompt` the system is also asked to show its
    // Accessibility prompt when it is not; the answer is still the state at the time of asking.
    // Never fails: a service that cannot be asked reads as not trusted.
    virtual bool is_trusted(bool prompt) = 0;
};

// The process-wide instance, created on first use and never destroyed.
Accessibility& accessibility();

// Linux: never trusted; a prompt shows nothing.
std::unique_ptr<Accessibility> make_linux_accessibility();
// Served by velmora-sim (`ax.` requests); nullptr when the simulator is not compiled in.
std::unique_ptr<Accessibility> make_simulated_accessibility(
    std::string socket_path, std::chrono::milliseconds request_timeout = std::chrono::seconds(5));

}  // namespace velmora::platform
