#pragma once
// The HID++ channel over one HID interface: writes messages as output reports, runs one
// reader thread that offers every input report first to the waiting requests and then to
// every listener, and bounds each request by a deadline.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "hidpp/protocol.hpp"
#include "hidpp/software_id.hpp"
#include "hidpp/transport.hpp"
#include "velmora/base/hid_descriptor.hpp"

namespace hidpp {

// True when a received message is a request's reply or error reply. Runs on the reader
// thread under the pending lock: keep it cheap and free of side effects.
using ResponseMatcher = std::function<bool(const HidppMessage&)>;

// Runs on the reader thread with no lock held, for every accepted report; `consumed` is
// true when a request claimed it. An exception it throws is logged and goes no further.
using Listener = std::function<void(const HidppMessage& message, bool consumed)>;

struct ChannelOptions {
    // Deadline of each request, the write included.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(5);
    // Pause of the reader after a failed read, so a transport that keeps failing does not
    // spin a core; shutdown interrupts it.
    std::chrono::steady_clock::duration read_error_pause = std::chrono::milliseconds(10);
};

namespace detail {
struct PendingQueue;
struct ListenerMap;
struct ReaderState;
struct ShutdownSignal;
class RequestState;
}  // namespace detail

// A registered listener; dropping the last reference removes it. Inert once its channel is
// gone.
class ListenerGuard {
  public:
    ListenerGuard(std::weak_ptr<detail::ListenerMap> map, std::uint32_t id)
        : map_(std::move(map)), id_(id) {}
    ~ListenerGuard();
    ListenerGuard(const ListenerGuard&) = delete;
    ListenerGuard& operator=(const ListenerGuard&) = delete;

    std::uint32_t id() const { return id_; }

  private:
    std::weak_ptr<detail::ListenerMap> map_;
    std::uint32_t id_;
};

// Which report kinds a report descriptor carries: short when the input report 0x10 (or,
// without report ids, the first input report) begins with a data field on usage page
// 0xFF00 whose usage range holds 0x0001; long likewise for 0x11 and 0x0002.
ReportKinds report_kinds_from_descriptor(const velmora::base::ReportDescriptor& descriptor);

// Always held by std::shared_ptr; releasing the last holder shuts the reader down and joins
// it. Never copied.
class HidppChannel {
  public:
    static asio::awaitable<std::expected<std::shared_ptr<HidppChannel>, ChannelError>> create(
        std::shared_ptr<ReportTransport> transport, ChannelOptions options = {});

    ~HidppChannel();
    HidppChannel(const HidppChannel&) = delete;
    HidppChannel& operator=(const HidppChannel&) = delete;

    std::uint16_t vendor_id() const { return vendor_id_; }
    std::uint16_t product_id() const { return product_id_; }
    // The software id for the next request: a fresh one per request, from the process's
    // rotation, so that its reply cannot be taken for another request's.
    SoftwareId next_software_id() const { return hidpp::next_software_id(); }
    bool short_reports_allowed() const { return kinds_.short_reports; }
    bool long_reports_allowed() const { return kinds_.long_reports; }
    const ChannelOptions& options() const { return options_; }

    // Writes one message; a short one goes out long (13 zero bytes added) when the interface
    // carries only long reports.
    asio::awaitable<std::expected<void, ChannelError>> channel_send(HidppMessage message);

    // Sends `message` and waits for the first received message `matcher` accepts, within
    // the request deadline; fails at once with Closed when the reader is gone. Abandoning the
    // awaitable (cancelling it, or a caller's own timeout) leaves the entry queued: a late reply is
    // consumed by it, and the next request prunes it.
    asio::awaitable<std::expected<HidppMessage, ChannelError>> request(HidppMessage message,
                                                                       ResponseMatcher matcher);

    // The callback runs on the reader thread. It must own what it touches and must never
    // hold a strong reference to this channel (capture a weak_ptr if it needs one): that
    // would be a cycle, and the channel's last release would then happen on its own reader
    // thread.
    std::shared_ptr<ListenerGuard> add_listener(Listener callback);

    // True once the reader has ended other than by release: every request fails at once with
    // `ChannelError::closed()` (with the transport's error as Implementation when the interface
    // went away), and the interface has to be opened again.
    bool closed() const;
    // What every request fails with once closed() holds; none before.
    std::optional<ChannelError> close_reason() const;
    // Completes once the reader has ended other than by release (at once when it has; then
    // close_reason() tells why); honours Asio cancellation. The caller keeps the channel alive
    // meanwhile.
    asio::awaitable<void> wait_closed() const;

  private:
    HidppChannel() = default;

    void cancel_pending(std::uint64_t sequence_id);
    // Hands the request's write to the transport to carry out on its own; false when the
    // transport declines and the write has to run as a coroutine.
    bool write_at_once(const std::shared_ptr<detail::RequestState>& state);

    std::shared_ptr<ReportTransport> transport_;
    std::shared_ptr<detail::PendingQueue> pending_;
    std::shared_ptr<detail::ListenerMap> listeners_;
    std::shared_ptr<detail::ReaderState> reader_state_;
    std::unique_ptr<detail::ShutdownSignal> shutdown_;
    std::thread reader_;
    std::atomic<std::uint64_t> next_sequence_{1};
    ChannelOptions options_;
    std::uint16_t vendor_id_ = 0;
    std::uint16_t product_id_ = 0;
    ReportKinds kinds_;
};

}  // namespace hidpp
