#pragma once
// The receiver probes: one Bolt or Unifying receiver turned into an inventory entry with its
// paired devices, through receiver registers, the announced device arrivals and the cached
// per-device feature probe.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "hidpp/channel.hpp"
#include "hidpp/receiver.hpp"
#include "velmora/hid/inventory/cache.hpp"
#include "velmora/hid/inventory/progress.hpp"
#include "velmora/hid/inventory/records.hpp"
#include "velmora/hid/transport.hpp"

namespace velmora::hid {

struct BoltProbeOptions {
    // How long device arrivals are collected after the arrival trigger was written.
    std::chrono::steady_clock::duration drain_window = std::chrono::milliseconds(1500);
    // Budget of one slot's feature probe.
    std::chrono::steady_clock::duration slot_budget = std::chrono::seconds(3);
};

struct UnifyingProbeOptions {
    std::chrono::steady_clock::duration drain_window = std::chrono::milliseconds(1500);
    std::chrono::steady_clock::duration slot_budget = std::chrono::milliseconds(3500);
};

inline constexpr std::string_view kBoltReceiverName = "Logi Bolt Receiver";
inline constexpr std::string_view kUnifyingReceiverName = "Unifying Receiver";

// Never fails as a whole; the entry is always present. The cache is read only. `progress`
// (if any) learns the receiver's identity and every slot as soon as they are known.
asio::awaitable<NodeProbeOutcome> probe_bolt_receiver(
    HidNodeDescription node, std::shared_ptr<hidpp::HidppChannel> channel,
    hidpp::ReceiverEvents events, std::shared_ptr<const ProbeCache> cache, std::uint64_t generation,
    BoltProbeOptions options = {}, std::shared_ptr<ProbeProgress> progress = nullptr);

// Never fails as a whole; no entry when the arrival trigger fails. A device's name read and
// feature probe run side by side, each within the device's budget, so a register that does
// not answer costs only the name.
asio::awaitable<NodeProbeOutcome> probe_unifying_receiver(
    HidNodeDescription node, std::shared_ptr<hidpp::HidppChannel> channel,
    hidpp::ReceiverEvents events, std::shared_ptr<const ProbeCache> cache, std::uint64_t generation,
    UnifyingProbeOptions options = {}, std::shared_ptr<ProbeProgress> progress = nullptr);

// "Mouse", "Keyboard", ... (the debug names of the device types).
std::string_view device_type_debug_name(DeviceType type);

}  // namespace velmora::hid
