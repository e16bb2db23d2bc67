#pragma once
// Pieces shared by the HID access implementations: the per-open input queue, the fan-out
// that feeds every open of one interface, and the awaitable sides handed to callers.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velmora/base/oneshot.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::platform::detail {

// A report, or the error that ended the input of an interface.
using InputItem = std::expected<HidReport, HidError>;
using WriteResult = std::expected<void, HidError>;

// Every subscriber gets every report delivered after it subscribed. Once finished, new
// subscribers get the error that ended the input (if any) and then a closed queue.
class InputFanout {
  public:
    base::QueueReceiver<InputItem> subscribe();
    void deliver(const HidReport& report);
    // Ends the input: `error` (if any) goes to every subscriber once, then the queues close.
    void finish(std::optional<HidError> error);
    bool finished() const;
    std::size_t subscriber_count() const;

  private:
    mutable std::mutex mutex_;
    std::vector<base::QueueSender<InputItem>> senders_;
    bool finished_ = false;
    std::optional<HidError> end_;
};

// A reader over one subscriber queue. `keep` holds the open alive while the reader exists.
std::unique_ptr<HidReader> make_queue_reader(base::QueueReceiver<InputItem> queue,
                                             std::shared_ptr<void> keep);

// Awaits the outcome of a write carried out elsewhere; a sender dropped without an answer
// is reported as `lost`.
asio::awaitable<WriteResult> await_write(base::OneShotReceiver<WriteResult> outcome, HidError lost);

}  // namespace velmora::platform::detail
