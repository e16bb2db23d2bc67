/*
 * Maps method indices and pairing request errors to fixed names held in static storage.
 */
#include "velmora/ipc/messages.hpp"

namespace velmora::ipc {
namespace {

// The position is the method index, counted left to right and then down: 4 is "set_dpi". Inserting
// a name shifts those after it.
constexpr std::string_view kMethodNames[kMethodCount] = {
    "protocol_version", "status",
    "inventory",        "reload_config",
    "set_dpi",          "set_lighting",
    "set_smartshift",   "read_dpi",
    "read_smartshift",  "request_accessibility_prompt",
    "start_pairing",    "pair_device",
    "cancel_pairing",   "next_pairing",
    "snapshot",         "poll_event_monitor",
};

}  // namespace

std::string_view method_name(std::size_t index) {
    return index < kMethodCount ? kMethodNames[index] : std::string_view("unknown");
}

std::string_view debug_name(PairingRequestError error) {
    switch (error) {
        case PairingRequestError::AlreadyActive:
            return "AlreadyActive";
        case PairingRequestError::CaptureBusy:
            return "CaptureBusy";
        case PairingRequestError::WatcherUnavailable:
            return "WatcherUnavailable";
        case PairingRequestError::UnknownDevice:
            return "UnknownDevice";
        case PairingRequestError::Reserved:
            // Leaves the switch, so this value and one outside the enumerators both give
            // "Reserved".
            break;
    }
    return "Reserved";
}

}  // namespace velmora::ipc
