// Arbitrary reports through the control-capture listener, with an arbitrary clock: nothing may
// crash or read out of bounds, and every event it sends must be a well-formed capture word.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hidpp/protocol.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/hid/capture.hpp"

namespace {

void check(velmora::hid::CaptureEvent event) {
    using namespace velmora::hid;
    const auto kind = capture_event_kind(event);
    const auto value = capture_event_value(event);
    switch (kind) {
        case kCaptureGesture:
            if (value > kGestureClick || (event >> 16) != 0) std::abort();
            break;
        case kCaptureButton:
            if ((value != kButtonDpiToggle && value != kButtonThumbwheel) || (event >> 16) != 0)
                std::abort();
            break;
        case kCaptureRotation:
            if (value != 0 || capture_event_rotation(event) == 0) std::abort();
            break;
        default:
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::hid;
    if (size < 4) return 0;
    auto now = std::make_shared<std::int64_t>(0);
    CaptureListenerConfig config;
    config.device_index = data[0];
    config.controls_index = data[1];
    if (data[2] != data[1]) config.thumbwheel_index = data[2];
    if (data[3] & 1) config.dpi_buttons.push_back(0x00C4);
    if (data[3] & 2) config.dpi_buttons.push_back(0x00ED);
    if (data[3] & 4) config.dpi_buttons.push_back(0x00FD);
    auto [tx, rx] = velmora::base::make_unbounded_queue<CaptureEvent>();
    CaptureListener listener(config, std::move(tx), [now] {
        return MonotonicInstant{} + std::chrono::milliseconds(*now);
    });

    // Each record: a control byte (bit 0 consumed, bits 1-6 a clock step of 10 ms units, bit 7
    // steps backwards), then a short (7) or long (20) report chosen by its first byte.
    std::span<const std::uint8_t> rest(data + 4, size - 4);
    while (rest.size() >= 2) {
        const std::uint8_t control = rest[0];
        rest = rest.subspan(1);
        const std::size_t length = rest[0] == 0x10 ? 7 : 20;
        if (rest.size() < length) break;
        const std::int64_t step = (control >> 1 & 0x3F) * 10;
        *now += (control & 0x80) ? -step : step;
        if (auto message = hidpp::HidppMessage::from_wire(rest.first(length)))
            listener.handle(*message, (control & 1) != 0);
        rest = rest.subspan(length);
        while (auto event = rx.try_receive()) check(*event);
    }
    return 0;
}
