// Arbitrary bytes through every feature-notification and receiver-notification decoder, and
// through the reply decoders they share parameter handling with: nothing may crash, hang or
// read out of bounds, and no decoder may accept what its rules reject.

#include "hidpp/notifications.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hidpp/event.hpp"
#include "hidpp/feature_values.hpp"
#include "hidpp/protocol.hpp"
#include "hidpp/receiver_notifications.hpp"

namespace {

void decode_all(std::uint8_t fn, const hidpp::Params& p) {
    using namespace hidpp;
    if (auto e = decode_unified_battery_event(fn, p)) {
        if (e->level == 0 || e->level > 8 || e->charging >= 8) std::abort();
    }
    (void)decode_backlight2_event(fn, p);
    (void)decode_illumination_event(fn, p);
    (void)decode_control_event(fn, p);
    (void)decode_wireless_status_event(fn, p);
    (void)decode_hires_wheel_event(fn, p);
    if (auto e = decode_thumbwheel_event(fn, p)) {
        if (e->state > 3) std::abort();
    }
    (void)decode_extended_dpi_event(fn, p);
    (void)decode_solar_dashboard_event(fn, p);
    (void)decode_dual_platform_event(fn, p);
    (void)decode_crown_event(fn, p);
    (void)decode_touchpad_raw_xy_event(fn, p);
    if (auto e = decode_touch_mouse_event(fn, p)) {
        if (const auto* points = std::get_if<TouchMousePoints>(&*e);
            points && points->points.size() > 4) {
            std::abort();
        }
    }
    (void)decode_led_effect_event(fn, p);
    (void)decode_rgb_effects_event(fn, p);
}

void decode_replies(const hidpp::Params& p) {
    using namespace hidpp;
    (void)decode_feature_record(p);
    (void)decode_feature_table_entry(p);
    (void)decode_device_info(p);
    (void)parse_serial_number(std::span<const std::uint8_t, 12>(p.p.data(), 12));
    (void)decode_device_type(p[0]);
    (void)decode_battery_state(p);
    (void)decode_control_info(p);
    (void)decode_smartshift_settings(p, p[15] & 1);
    (void)decode_wheel_capability(p);
    (void)decode_thumbwheel_info(p);
    if (auto list = parse_dpi_list(std::span<const std::uint8_t, 15>(p.p.data() + 1, 15))) {
        if (list->values.empty()) std::abort();
        for (std::size_t i = 1; i < list->values.size(); ++i) {
            if (list->values[i - 1] >= list->values[i]) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    // Receiver decoders take any length; bytes past the end read as zero.
    (void)hidpp::decode_bolt_notification(bytes);
    (void)hidpp::decode_unifying_notification(bytes);
    if (size >= 16) {
        (void)hidpp::format_unifying_uid(std::span<const std::uint8_t, 16>(data, 16));
        (void)hidpp::decode_bolt_uid(std::span<const std::uint8_t, 16>(data, 16));
    }

    // As a report on the wire: the same path a channel listener takes.
    if (auto message = hidpp::HidppMessage::from_wire(bytes)) {
        if (auto view = hidpp::notification_view(*message, false, message->device_index(),
                                                 message->byte2())) {
            decode_all(view->function, view->params);
        }
    }

    // As a function number and raw parameters, short or long.
    if (size >= 1) {
        const auto params = hidpp::Params::from_bytes(bytes.subspan(1));
        for (std::uint8_t fn = 0; fn < 16; ++fn) decode_all(fn, params);
        decode_replies(params);
    }
    return 0;
}
