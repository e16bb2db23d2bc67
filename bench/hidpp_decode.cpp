// Cost of turning one received report into a notification: the listener's header checks,
// the feature decoders, the receiver decoders, and the whole path into a subscriber's queue.
// A report should cost well under 1 us, since the channel's reader thread does it for every
// report and every listener.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "hidpp/event.hpp"
#include "hidpp/notifications.hpp"
#include "hidpp/protocol.hpp"
#include "hidpp/receiver_notifications.hpp"

namespace {

const hidpp::HidppMessage kWheel =
    hidpp::HidppMessage::short_message(0x01, 0x04, 0x00, {0x15, 0xFF, 0xFE});
const hidpp::HidppMessage kButtons = hidpp::HidppMessage::long_message(
    0x01, 0x08, 0x00, {0x00, 0xC3, 0x00, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
const std::array<std::uint8_t, 7> kArrival{0x10, 0x02, 0x41, 0x04, 0x02, 0x8A, 0x40};
const std::array<std::uint8_t, 20> kName{0x11, 0xFF, 0x4F, 0x34, 0x12, 0x01,
                                         0x04, 'M',  'X',  '3',  'S'};

void BM_ForeignReportRejected(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(hidpp::notification_view(kWheel, false, 0x02, 0x04));
    }
}
BENCHMARK(BM_ForeignReportRejected);

void BM_HiResWheelNotification(benchmark::State& state) {
    for (auto _ : state) {
        auto view = hidpp::notification_view(kWheel, false, 0x01, 0x04);
        benchmark::DoNotOptimize(hidpp::decode_hires_wheel_event(view->function, view->params));
    }
}
BENCHMARK(BM_HiResWheelNotification);

void BM_ControlNotification(benchmark::State& state) {
    for (auto _ : state) {
        auto view = hidpp::notification_view(kButtons, false, 0x01, 0x08);
        benchmark::DoNotOptimize(hidpp::decode_control_event(view->function, view->params));
    }
}
BENCHMARK(BM_ControlNotification);

void BM_BoltArrival(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(hidpp::decode_bolt_notification(kArrival));
}
BENCHMARK(BM_BoltArrival);

void BM_BoltDiscoveredName(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(hidpp::decode_bolt_notification(kName));
}
BENCHMARK(BM_BoltDiscoveredName);

// Header check, decode and delivery into one subscriber's queue, drained as it goes.
void BM_DecodeAndPublish(benchmark::State& state) {
    hidpp::SubscriberList<hidpp::HiResWheelEvent> list;
    auto rx = list.subscribe();
    for (auto _ : state) {
        auto view = hidpp::notification_view(kWheel, false, 0x01, 0x04);
        if (auto event = hidpp::decode_hires_wheel_event(view->function, view->params)) {
            list.publish(*event);
        }
        benchmark::DoNotOptimize(rx.try_receive());
    }
}
BENCHMARK(BM_DecodeAndPublish);

}  // namespace
