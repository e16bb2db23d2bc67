#pragma once
// The HID access implementations behind hid_access(), for programs and tests that need a
// specific one.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "velmora/platform/hid.hpp"

namespace velmora::platform {

// Real devices through hidapi over hidraw.
struct HidapiOptions {
    std::filesystem::path sysfs_root = "/sys";  // <root>/class/hidraw/<node>/device
    std::filesystem::path dev_root = "/dev";    // <root>/<node>, watched for hot-plug
    // How long the pump waits in one read before looking for a stop request.
    std::chrono::milliseconds read_slice{100};
    // Hot-plug: a full rescan at least this often, and soon after a change under dev_root.
    std::chrono::milliseconds hotplug_period{1000};
};
std::unique_ptr<HidAccess> make_hidapi_access(HidapiOptions options = {});

// Interfaces served by the simulator over its Unix socket. Connects on first use and again
// after the simulator went away.
struct SimulatedHidOptions {
    std::string socket_path;
    std::chrono::milliseconds request_timeout{5000};
};
// nullptr when the simulator is not compiled in.
std::unique_ptr<HidAccess> make_simulated_hid_access(SimulatedHidOptions options);

}  // namespace velmora::platform
