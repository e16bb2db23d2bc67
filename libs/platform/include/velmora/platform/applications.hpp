#pragma once
// The running applications as the desktop knows them: which one is frontmost, and how many
// instances of an application are running. One process-wide instance (applications()): the
// simulated one when VELMORA_SIM names a simulator socket, otherwise this machine's, which
// has no such desktop (no frontmost application, nothing running).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

class Applications {
  public:
    virtual ~Applications() = default;

    // The frontmost application's bundle identifier, byte for byte; none when no application
    // is frontmost or it has no identifier. An empty identifier is a value, not none.
    virtual std::optional<std::string> frontmost_bundle_id() = 0;
    // How many running applications carry `bundle_id`. A service that cannot be asked reads 0.
    virtual std::size_t running_count(std::string_view bundle_id) = 0;
};

// The process-wide instance, created on first use and never destroyed.
Applications& applications();

// Linux: none frontmost, nothing running.
std::unique_ptr<Applications> make_linux_applications();
// Served by velmora-sim (`app.` requests); nullptr when the simulator is not compiled in.
std::unique_ptr<Applications> make_simulated_applications(
    std::string socket_path, std::chrono::milliseconds request_timeout = std::chrono::seconds(5));

}  // namespace velmora::platform
