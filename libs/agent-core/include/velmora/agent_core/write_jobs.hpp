#pragma once
// The worker-thread layer behind the write requests. Each write runs on a detached thread
// with its own single-threaded runtime, under a deadline, and logs its outcome. The writes to
// one device form a lane: they run one at a time in request order, and a request finds a
// waiting (not yet started) write of the same setting replaced by it. Each write's deadline
// counts from its own start, so a slow device still gets every setting; one that never
// answers holds one thread for at most one deadline per setting waiting, never one thread
// per request.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/agent_core/write_requests.hpp"
#include "velmora/hid/error.hpp"

namespace velmora::agent_core {

using WriteDuration = std::chrono::steady_clock::duration;
using ChannelHandle = std::shared_ptr<hidpp::HidppChannel>;
template <class T>
using DeviceJob = asio::awaitable<std::expected<T, hid::HidError>>;

// The device operations a write runs; hardware() uses libs/hid over the process's HID access.
// Routes are passed by reference and outlive the awaitable.
struct DeviceOps {
    std::function<DeviceJob<ChannelHandle>(const hid::DeviceRoute&)> resolve;
    std::function<DeviceJob<void>(ChannelHandle, std::uint8_t index, std::uint16_t dpi)> apply_dpi;
    std::function<DeviceJob<void>(ChannelHandle, std::uint8_t index, hid::SmartShiftSettings)>
        write_smartshift;
    std::function<DeviceJob<hid::SmartShiftMode>(ChannelHandle, std::uint8_t index)>
        toggle_smartshift;
    std::function<DeviceJob<hid::ScrollWheelMode>(
        ChannelHandle, std::uint8_t index, std::optional<hid::WheelResolution>,
        std::optional<bool> inverted, bool check_inversion)>
        apply_wheel_mode;
    std::function<DeviceJob<void>(const hid::DeviceRoute&, hid::Rgb)> set_lighting;

    static DeviceOps hardware();
    static DeviceOps hardware(platform::HidAccess& access, hidpp::ChannelOptions options = {});
};

// Starts `body` on a new detached thread; the error text when the thread cannot be created.
using SpawnWorker = std::function<std::expected<void, std::string>(std::function<void()> body)>;

struct WriteJobOptions {
    DeviceOps ops = DeviceOps::hardware();
    // Every write but lighting ends within this, counted from the write's start (not from its
    // request: a write waiting behind another to the same device loses nothing meanwhile).
    WriteDuration deadline = std::chrono::seconds(5);
    SpawnWorker spawn;  // empty: an unnamed thread with the default stack size
    // The monotonic clock a write's start is taken on (empty: the steady clock).
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class WriteJobs final : public DeviceWrites {
  public:
    explicit WriteJobs(WriteJobOptions options = {});
    ~WriteJobs() override;

    void dpi(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
             std::uint32_t dpi) override;
    void smartshift(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                    hid::SmartShiftSettings settings) override;
    void smartshift_toggle(const TargetRouteHandle& target,
                           std::optional<hid::DeviceRoute> route) override;
    void wheel_mode(const TargetRouteHandle& target, std::optional<hid::DeviceRoute> route,
                    std::optional<hid::WheelResolution> resolution,
                    std::optional<bool> inverted) override;
    void lighting(hid::DeviceRoute route, hid::Rgb colour) override;

    // True once no write is running or waiting and every write's channel handle is dropped;
    // false when `timeout` passes first. For tests and orderly shutdown: workers are never
    // joined.
    bool wait_idle(WriteDuration timeout) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::agent_core
