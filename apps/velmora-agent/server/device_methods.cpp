/*
 * Reads and writes device settings over HID: DPI, SmartShift and keyboard lighting. Each
 * asynchronous method packs its work into a coroutine that has not started yet and hands it to one
 * wrapper, which runs it against the configured device deadline and returns a value, a device
 * error or a timeout. The DPI and SmartShift writes first look for a channel that is already open
 * for the route; the reads and the lighting write go by the route alone. Arguments are checked or
 * converted before the deadline starts.
 */
#include "velmora/agent/device_methods.hpp"

#include "run_until.hpp"
#include "velmora/agent_core/settings_push.hpp"
#include "velmora/agent_core/write_requests.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

using hid::HidError;
using hid::HidOperation;

// The status read has a different function number in each of the two SmartShift features;
// read_smartshift_work picks the one that fits the feature it resolved.
constexpr std::uint8_t kEnhancedStatusFunction = 1;
constexpr std::uint8_t kBasicStatusFunction = 0;

// Runs `work` under the method's deadline; a deadline that passes first answers
// RequestTimedOut with the method's operation and abandons the work where it stands.
template <class T>
asio::awaitable<DeviceAnswer<T>> within_deadline(const ServiceState& state,
                                                 asio::awaitable<DeviceAnswer<T>> work,
                                                 HidOperation operation) {
    // Counted from the moment the wrapper runs, so opening the route and talking to the device
    // share one allowance.
    const auto deadline = detail::Clock::now() + state.shared->devices.deadline;
    auto outcome = co_await detail::run_until(std::move(work), deadline, nullptr);
    // An answer needs both a finished run and a stored result. If either is missing the caller
    // gets the timeout error, so the dereference below always has a value.
    if (outcome.first != detail::RunEnd::Finished || !outcome.second)
        co_return std::unexpected(HidError::request_timed_out(operation));
    co_return std::move(*outcome.second);
}

// The target's open channel when the look found one, else the route resolved afresh.
asio::awaitable<DeviceAnswer<std::shared_ptr<hidpp::HidppChannel>>> channel_for(
    platform::HidAccess* access, hidpp::ChannelOptions options, hid::DeviceRoute route,
    std::optional<hid::CaptureTarget> target) {
    // A target without an open channel is treated like no target at all: both fall through to
    // resolving the route.
    if (target && target->channel) co_return target->channel;
    co_return co_await hid::resolve_route_channel(route, *access, options);
}

// The body runs only once it is awaited, so the route, target and options are taken by value and
// live in the coroutine's own frame. The access object is only pointed to and must outlive the
// work. If no channel can be had, its error is the answer and apply_dpi is not called.
asio::awaitable<DeviceAnswer<void>> write_dpi(platform::HidAccess* access,
                                              hidpp::ChannelOptions options, hid::DeviceRoute route,
                                              std::optional<hid::CaptureTarget> target,
                                              std::uint16_t dpi) {
    auto channel = co_await channel_for(access, options, route, std::move(target));
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    co_return co_await hid::apply_dpi(std::move(*channel), route.device_index(), dpi);
}

// Takes the same path as write_dpi. The settings travel as one value, so a caller that wants to
// change one of them must supply the others too.
asio::awaitable<DeviceAnswer<void>> write_smartshift(platform::HidAccess* access,
                                                     hidpp::ChannelOptions options,
                                                     hid::DeviceRoute route,
                                                     std::optional<hid::CaptureTarget> target,
                                                     hid::SmartShiftSettings settings) {
    auto channel = co_await channel_for(access, options, route, std::move(target));
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    co_return co_await hid::write_smartshift_config(std::move(*channel), route.device_index(),
                                                    settings);
}

asio::awaitable<DeviceAnswer<hid::DpiReading>> read_dpi_work(platform::HidAccess* access,
                                                             hidpp::ChannelOptions options,
                                                             hid::DeviceRoute route) {
    co_return co_await hid::read_dpi_state(route, *access, options);
}

// The mode byte reads Free for 1 and Ratchet for anything else: a device that answers an
// unexpected mode still answers.
asio::awaitable<DeviceAnswer<hid::SmartShiftSettings>> read_smartshift_work(
    platform::HidAccess* access, hidpp::ChannelOptions options, hid::DeviceRoute route) {
    auto device = co_await hid::open_route_device(route, *access, options);
    if (!device) co_return std::unexpected(std::move(device.error()));
    // Either the enhanced or the basic feature may come back, and everything below depends on
    // which: the handle, the function number and the meaning of the third byte.
    auto feature = co_await hid::resolve_smartshift_feature(*device);
    if (!feature) co_return std::unexpected(std::move(feature.error()));
    const bool enhanced = feature->enhanced();
    const hidpp::FeatureHandle handle =
        enhanced ? std::get<hid::SmartShiftFeature::Enhanced>(feature->handle)->handle()
                 : std::get<hid::SmartShiftFeature::Basic>(feature->handle)->handle();
    auto reply = co_await hidpp::call_feature(
        handle, enhanced ? kEnhancedStatusFunction : kBasicStatusFunction, {0, 0, 0});
    if (!reply) {
        co_return std::unexpected(hid::map_feature_error(
            reply.error(), HidOperation::ReadSmartShift, feature->feature_id()));
    }
    const auto params = reply->parameters();
    // A byte the reply does not have reads as 0 rather than past the end. On an enhanced device,
    // parameters of just 2 and 10 give Ratchet, 10 and a torque of 0.
    auto at = [&](std::size_t i) -> std::uint8_t { return i < params.size() ? params[i] : 0; };
    // The third byte counts as torque only with the enhanced feature; with the basic one it is
    // ignored and 0 is reported.
    co_return hid::SmartShiftSettings{
        at(0) == 1 ? hid::SmartShiftMode::Free : hid::SmartShiftMode::Ratchet, at(1),
        enhanced ? at(2) : std::uint8_t{0}};
}

asio::awaitable<DeviceAnswer<void>> lighting_work(platform::HidAccess* access,
                                                  hidpp::ChannelOptions options,
                                                  hid::DeviceRoute route, hid::Rgb colour) {
    co_return co_await hid::set_keyboard_lighting(route, colour, hid::LightingMethod::Auto, *access,
                                                  options);
}

// Taken without waiting, before the work starts. Finding nothing is no error, since channel_for
// then resolves the route.
std::optional<hid::CaptureTarget> target_look(const ServiceState& state,
                                              const hid::DeviceRoute& route) {
    return agent_core::target_route_snapshot(state.target_route, route);
}

}  // namespace

// Lighting that is switched off becomes black, so turning it off takes the same path to the device
// as any colour.
hid::Rgb lighting_colour(const core::Lighting& lighting) {
    if (!lighting.enabled) return {0, 0, 0};
    return agent_core::scaled_lighting_colour(lighting);
}

// The state is held by reference across the waits, so the caller must keep it alive until the
// answer is there; dispatch_request does so with its own copy.
asio::awaitable<DeviceAnswer<void>> set_dpi(const ServiceState& state, hid::DeviceRoute route,
                                            std::uint32_t dpi) {
    // The write takes 16 bits, so the check must come before the cast: 65535 passes, while 65536
    // would wrap to 0. The refusal is a feature error with OutOfRange, and no device is touched.
    if (dpi > 0xFFFF) {
        co_return std::unexpected(HidError::hidpp_feature(HidOperation::WriteDpi,
                                                          hid::kAdjustableDpiFeature,
                                                          hidpp::Hidpp20ErrorCode::OutOfRange));
    }
    // Must come before the route is moved into the work below.
    auto target = target_look(state, route);
    auto work = write_dpi(&state.hid_access(), state.shared->devices.channel, std::move(route),
                          std::move(target), static_cast<std::uint16_t>(dpi));
    co_return co_await within_deadline(state, std::move(work), HidOperation::WriteDpi);
}

asio::awaitable<DeviceAnswer<hid::DpiReading>> read_dpi(const ServiceState& state,
                                                        hid::DeviceRoute route) {
    auto work = read_dpi_work(&state.hid_access(), state.shared->devices.channel, std::move(route));
    co_return co_await within_deadline(state, std::move(work), HidOperation::ReadDpiCapabilities);
}

asio::awaitable<DeviceAnswer<void>> set_smartshift(const ServiceState& state,
                                                   hid::DeviceRoute route,
                                                   hid::SmartShiftSettings settings) {
    auto target = target_look(state, route);
    auto work = write_smartshift(&state.hid_access(), state.shared->devices.channel,
                                 std::move(route), std::move(target), settings);
    co_return co_await within_deadline(state, std::move(work), HidOperation::WriteSmartShift);
}

asio::awaitable<DeviceAnswer<hid::SmartShiftSettings>> read_smartshift(const ServiceState& state,
                                                                       hid::DeviceRoute route) {
    auto work =
        read_smartshift_work(&state.hid_access(), state.shared->devices.channel, std::move(route));
    co_return co_await within_deadline(state, std::move(work), HidOperation::ReadSmartShift);
}

asio::awaitable<DeviceAnswer<void>> set_lighting(const ServiceState& state, hid::DeviceRoute route,
                                                 core::Lighting lighting) {
    // The colour is worked out here, so the work carries only the finished value and not the
    // lighting settings.
    auto work = lighting_work(&state.hid_access(), state.shared->devices.channel, std::move(route),
                              lighting_colour(lighting));
    co_return co_await within_deadline(state, std::move(work), HidOperation::Lighting);
}

}  // namespace velmora::agent
