#pragma once
// Pieces shared by the HID access implementations: the per-open input queue, the fan-out
// that feeds every open of one interface, and the awaitable sides handed to callers.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "velmora/base/oneshot.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::platform::detail {

// A report, or the error that ended the input of an interface.
using InputItem = std::expected<HidReport, HidError>;
using WriteResult = std::expected<void, HidError>;

// One open's share of an interface's input: queued for read(), or handed to a sink once
// its reader pushes.
class InputSubscriber {
  public:
    explicit InputSubscriber(base::QueueSender<InputItem> queue) : queue_(std::move(queue)) {}

    // The fan-out's side, from its one delivering thread; false once the reader is gone.
    bool offer(const HidReport& report);
    // The input ended: `error` is queued (not pushed), then the queue closes.
    void end(const std::optional<HidError>& error);
    // The reader's side; see HidReader::start_push. `queued` is the reader's queue.
    void start_push(HidReader::Sink sink, base::QueueReceiver<InputItem>& queued);
    void stop_push();
    // The reader is gone: nothing is queued or pushed any more.
    void close();

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::optional<base::QueueSender<InputItem>> queue_;  // none once ended
    std::shared_ptr<const HidReader::Sink> sink_;
    std::optional<std::thread::id> pushing_on_;  // the thread inside the sink
    bool closed_ = false;
};

// Every subscriber gets every report delivered after it subscribed. Once finished, new
// subscribers get a queue that is already closed (their reads pend).
class InputFanout {
  public:
    struct Subscription {
        std::shared_ptr<InputSubscriber> subscriber;
        base::QueueReceiver<InputItem> queue;
    };
    Subscription subscribe();
    // From one thread at a time: reports reach every subscriber in the order delivered.
    void deliver(const HidReport& report);
    // Ends the input: `error` (if any) goes to every subscriber once, then the queues close.
    void finish(std::optional<HidError> error);
    bool finished() const;
    std::size_t subscriber_count() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<InputSubscriber>> subscribers_;
    bool finished_ = false;
};

// A reader over one subscription. `keep` holds the open alive while the reader exists.
std::unique_ptr<HidReader> make_queue_reader(InputFanout::Subscription subscription,
                                             std::shared_ptr<void> keep);

// Awaits the outcome of a write carried out elsewhere; a sender dropped without an answer
// is reported as `lost`.
asio::awaitable<WriteResult> await_write(base::OneShotReceiver<WriteResult> outcome, HidError lost);

}  // namespace velmora::platform::detail
