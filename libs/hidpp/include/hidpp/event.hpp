#pragma once
// Notification streams: a channel listener decodes matching reports into a feature's event
// type and hands each event to every live subscriber over its own unbounded queue.
//
// The listener owns only the subscriber list (never the channel): a listener that held its
// channel would keep the channel alive from inside the channel's own reader thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hidpp/feature_values.hpp"
#include "velmora/base/queue.hpp"

namespace hidpp {

class HidppChannel;
class HidppMessage;
class ListenerGuard;

template <class E>
class SubscriberList {
  public:
    velmora::base::QueueReceiver<E> subscribe() {
        auto [sender, receiver] = velmora::base::make_unbounded_queue<E>();
        std::lock_guard lock(mutex_);
        senders_.push_back(std::move(sender));
        return std::move(receiver);
    }

    // Never waits on a consumer; a subscriber whose receiver is gone is dropped, the others
    // keep their order.
    void publish(const E& event) {
        std::lock_guard lock(mutex_);
        std::erase_if(senders_,
                      [&](const velmora::base::QueueSender<E>& s) { return !s.send(event); });
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return senders_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<velmora::base::QueueSender<E>> senders_;
};

// A registered listener and its subscriber list. Dropping the last copy removes the
// listener from the channel and closes every subscriber's stream.
template <class E>
class Subscription {
  public:
    Subscription() = default;
    Subscription(std::shared_ptr<SubscriberList<E>> list, std::shared_ptr<ListenerGuard> guard,
                 std::uint8_t device_index, std::uint8_t feature_index)
        : list_(std::move(list)),
          guard_(std::move(guard)),
          device_index_(device_index),
          feature_index_(feature_index) {}

    // A new stream of this feature's events, from now on. An empty subscription hands out
    // a stream that is already closed.
    velmora::base::QueueReceiver<E> subscribe() const {
        if (list_) return list_->subscribe();
        return velmora::base::make_unbounded_queue<E>().second;
    }
    std::size_t subscriber_count() const { return list_ ? list_->size() : 0; }
    std::uint8_t device_index() const { return device_index_; }
    std::uint8_t feature_index() const { return feature_index_; }

  private:
    std::shared_ptr<SubscriberList<E>> list_;
    std::shared_ptr<ListenerGuard> guard_;
    std::uint8_t device_index_ = 0;
    std::uint8_t feature_index_ = 0;
};

// The function number and parameters of `message` when it is an unconsumed notification
// (software id 0) of this device index and feature index; nullopt for anything else.
// Foreign reports cost three byte comparisons.
struct NotificationView {
    std::uint8_t function = 0;
    Params params;
};
std::optional<NotificationView> notification_view(const HidppMessage& message, bool consumed,
                                                  std::uint8_t device_index,
                                                  std::uint8_t feature_index);

namespace detail {
// Registers a channel listener that passes each notification of (device, feature) to
// `deliver`, on the channel's reader thread.
std::shared_ptr<ListenerGuard> listen_feature(
    HidppChannel& channel, std::uint8_t device_index, std::uint8_t feature_index,
    std::function<void(std::uint8_t function, const Params& params)> deliver);
}  // namespace detail

template <class E>
using FeatureDecoder = std::optional<E> (*)(std::uint8_t function, const Params& params);

// Registers the decoding listener of one feature and returns its subscription.
template <class E>
Subscription<E> subscribe_feature(HidppChannel& channel, std::uint8_t device_index,
                                  std::uint8_t feature_index, FeatureDecoder<E> decode) {
    auto list = std::make_shared<SubscriberList<E>>();
    auto guard = detail::listen_feature(channel, device_index, feature_index,
                                        [list, decode](std::uint8_t fn, const Params& p) {
                                            if (auto event = decode(fn, p)) list->publish(*event);
                                        });
    return Subscription<E>(std::move(list), std::move(guard), device_index, feature_index);
}

}  // namespace hidpp
