#pragma once
// What the device commands run against: the HID access layer, the scan's budgets and the
// pause between inventory passes. The program uses the defaults; tests shorten the waits and
// hand in an in-process access layer.

#include <chrono>

#include "velmora/hid/inventory.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::cli {

struct DeviceContext {
    platform::HidAccess* access = nullptr;  // null: the process-wide access layer
    hid::ScanOptions scan;                  // its channel options also serve routed work
    std::chrono::steady_clock::duration pass_pause = std::chrono::milliseconds(300);

    platform::HidAccess& hid() const { return access ? *access : platform::hid_access(); }
};

}  // namespace velmora::cli
