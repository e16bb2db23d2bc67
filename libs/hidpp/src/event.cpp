/*
 * Filters channel messages down to one feature's notifications and hands them to a callback. The
 * listener installed by listen_feature runs notification_view on each message and delivers only
 * what that accepts.
 */
#include "hidpp/event.hpp"

#include "hidpp/channel.hpp"
#include "hidpp/protocol.hpp"

namespace hidpp {

std::optional<NotificationView> notification_view(const HidppMessage& message, bool consumed,
                                                  std::uint8_t device_index,
                                                  std::uint8_t feature_index) {
    // A software id of 0 in the low four bits marks a notification; answers to our requests carry
    // the request's id.
    if (consumed || message.device_index() != device_index || message.byte2() != feature_index ||
        (message.byte3() & 0x0F) != 0) {
        return std::nullopt;
    }
    NotificationView view;
    // The high four bits hold the function: 0x20 gives 2.
    view.function = static_cast<std::uint8_t>(message.byte3() >> 4);
    view.params.p = message.parameter_array();
    view.params.is_long = message.type() == MessageType::Long;
    return view;
}

namespace detail {

std::shared_ptr<ListenerGuard> listen_feature(
    HidppChannel& channel, std::uint8_t device_index, std::uint8_t feature_index,
    std::function<void(std::uint8_t function, const Params& params)> deliver) {
    // The lambda owns copies of the indices and the callback, so it can outlive this call.
    return channel.add_listener([device_index, feature_index, deliver = std::move(deliver)](
                                    const HidppMessage& message, bool consumed) {
        if (auto view = notification_view(message, consumed, device_index, feature_index)) {
            deliver(view->function, view->params);
        }
    });
}

}  // namespace detail

}  // namespace hidpp
