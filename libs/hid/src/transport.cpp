/*
 * Turns platform HID nodes into HID++ channels. enumerate_candidates filters what the platform
 * lists, and open_channel later opens one of those nodes and wraps its reader and writer in a
 * HidTransport, over which HidppChannel::create builds the channel. HidNodeHandle carries the
 * access object and the platform's info from the first step to the second. Reads and writes take
 * separate locks, each held over the whole platform operation, so a pending read does not block a
 * write. Platform errors leave the transport boxed and leave the free functions as TransportError.
 */
#include "velmora/hid/transport.hpp"

#include <algorithm>

#include "velmora/base/log.hpp"

namespace velmora::hid {

// access is a plain pointer, so the HidAccess must outlive the nodes listed from it: open_channel
// calls through it later.
struct HidNodeHandle {
    platform::HidAccess* access;
    platform::HidDeviceInfo info;
};

namespace {

constexpr std::string_view kTarget = "velmora_hid::transport";

hidpp::BoxedError boxed(platform::HidError error) {
    return std::make_shared<const HidErrorObject>(std::move(error));
}

// The initialiser is positional, so the order must follow the declaration of HidNodeDescription:
// product id before vendor id, usage before usage page.
HidNodeDescription describe(const platform::HidDeviceInfo& info) {
    return {info.name,       info.manufacturer, info.serial, info.id,
            info.product_id, info.vendor_id,    info.usage,  info.usage_page};
}

}  // namespace

HidTransport::HidTransport(HidNodeDescription description,
                           std::unique_ptr<platform::HidReader> reader,
                           std::unique_ptr<platform::HidWriter> writer, bool ble)
    : description_(std::move(description)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      ble_(ble) {}

asio::awaitable<std::expected<void, hidpp::BoxedError>> HidTransport::write_report(
    std::span<const std::uint8_t> report) {
    // Copied before the first suspension in the body, so the caller's buffer is not read again
    // while this waits for the lock or the write.
    platform::HidReport bytes(report.begin(), report.end());
    // Held until the coroutine ends, which keeps a second report from starting before this one has
    // its result.
    auto guard = co_await writer_lock_.lock();
    auto result = co_await writer_->write(std::move(bytes));
    if (!result) co_return std::unexpected(boxed(std::move(result.error())));
    co_return std::expected<void, hidpp::BoxedError>{};
}

// Returns false when another write holds the writer; done is then untouched and still the caller's
// to use. On true, done has been moved away and is called later with the outcome, so true means
// started, not written.
bool HidTransport::begin_write_report(std::span<const std::uint8_t> report,
                                      hidpp::WriteDone& done) {
    auto guard = writer_lock_.try_lock();
    if (!guard) return false;
    // The writer stays held until the outcome is in, as for a write that waits.
    writer_->begin_write(platform::HidReport(report.begin(), report.end()),
                         [held = std::move(*guard), done = std::move(done)](
                             std::expected<void, platform::HidError> result) mutable {
                             { auto released = std::move(held); }
                             // The lock has been given up by now, so a done callback that begins
                             // the next write does not find it held by this one.
                             if (!result)
                                 return done(std::unexpected(boxed(std::move(result.error()))));
                             done(std::expected<void, hidpp::BoxedError>{});
                         });
    return true;
}

// Delivers one report per call, cut to the buffer: 64 bytes read into a 20-byte buffer return 20,
// and the other 44 are lost.
asio::awaitable<std::expected<std::size_t, hidpp::BoxedError>> HidTransport::read_report(
    std::span<std::uint8_t> buffer) {
    auto guard = co_await reader_lock_.lock();
    auto report = co_await reader_->read();
    if (!report) co_return std::unexpected(boxed(std::move(report.error())));
    const std::size_t n = std::min(report->size(), buffer.size());
    std::copy_n(report->begin(), n, buffer.begin());
    co_return n;
}

asio::awaitable<std::expected<std::size_t, hidpp::BoxedError>> HidTransport::get_report_descriptor(
    std::span<std::uint8_t>) {
    co_return std::unexpected(hidpp::make_text_error(
        "get_report_descriptor is not implemented; pre-filter to HID++ usage pages"));
}

// True only when the channel has closed on a transport error that says the device is disconnected.
// An open channel, another close reason or a missing inner error all give false.
bool interface_gone(const hidpp::HidppChannel& channel) {
    const auto why = channel.close_reason();
    if (!why || why->kind() != hidpp::ChannelError::Kind::Implementation) return false;
    const auto& error = why->implementation_error();
    return error && error->disconnected();
}

asio::awaitable<std::expected<std::vector<HidNode>, TransportError>> enumerate_candidates() {
    co_return co_await enumerate_candidates(platform::hid_access());
}

asio::awaitable<std::expected<std::vector<HidNode>, TransportError>> enumerate_candidates(
    platform::HidAccess& access) {
    auto listed = access.enumerate();
    if (!listed) co_return std::unexpected(TransportError::hid(std::move(listed.error())));
    std::vector<HidNode> out;
    for (auto& info : *listed) {
        // Nodes of other vendors are dropped before the log line, which therefore also shows this
        // vendor's nodes that do not match.
        if (info.vendor_id != kLogitechVendorId) continue;
        const bool matched = is_hidpp_collection(info.usage_page, info.usage);
        VLOG_DEBUG(kTarget, "logitech HID node", log::field("name", info.name),
                   log::hex4_field("pid", info.product_id),
                   log::hex_id_field("usage_page", info.usage_page),
                   log::hex_id_field("usage_id", info.usage), log::field("matched", matched));
        if (!matched) continue;
        HidNode node;
        // The cast assigns just the description part of the node; the handle is set on its own
        // below.
        static_cast<HidNodeDescription&>(node) = describe(info);
        node.handle = std::make_shared<const HidNodeHandle>(HidNodeHandle{&access, info});
        out.push_back(std::move(node));
    }
    co_return out;
}

// Has three outcomes: an OpenNode, an empty optional for an interface that opened but does not
// speak HID++, and an error for one that could not be opened. A node without a handle counts as
// not connected.
asio::awaitable<std::expected<std::optional<OpenNode>, TransportError>> open_channel(
    const HidNode& node, hidpp::ChannelOptions options) {
    using Result = std::expected<std::optional<OpenNode>, TransportError>;
    if (!node.handle) {
        co_return Result(std::unexpected(TransportError::hid(platform::HidError::not_connected())));
    }
    auto opened = node.handle->access->open(node.handle->info);
    if (!opened) co_return Result(std::unexpected(TransportError::hid(std::move(opened.error()))));

    const HidNodeDescription& description = node;
    const bool ble = is_ble_collection(node.usage_page, node.usage_id);
    auto transport = std::make_shared<HidTransport>(description, std::move(opened->reader),
                                                    std::move(opened->writer), ble);
    auto channel = co_await hidpp::HidppChannel::create(std::move(transport), options);
    if (!channel) {
        // With this transport the channel refuses only on report kinds; a transport-level
        // failure while it is being built (its reader could not start) is an open failure
        // the scan retries, never a reason to give the interface up.
        if (channel.error().kind() == hidpp::ChannelError::Kind::Implementation) {
            // The inner error may be null, and then the channel error's debug text stands in.
            // Either way only text survives, as a HidError of the kind other.
            const auto& inner = channel.error().implementation_error();
            co_return Result(std::unexpected(TransportError::hid(
                platform::HidError::other(inner ? inner->display() : channel.error().debug()))));
        }
        VLOG_DEBUG(kTarget, "not a HID++ channel", log::field("name", node.name),
                   log::field("error", channel.error().debug()));
        co_return Result(std::nullopt);
    }
    VLOG_DEBUG(kTarget, "opened HID++ channel", log::field("name", node.name),
               log::hex4_field("vid", node.vendor_id));
    co_return Result(OpenNode{description, std::move(*channel)});
}

asio::awaitable<std::expected<base::QueueReceiver<platform::HotplugEvent>, TransportError>>
watch_hotplug() {
    co_return co_await watch_hotplug(platform::hid_access());
}

asio::awaitable<std::expected<base::QueueReceiver<platform::HotplugEvent>, TransportError>>
watch_hotplug(platform::HidAccess& access) {
    co_return access.watch_hotplug();
}

std::string_view hotplug_event_name(const platform::HotplugEvent& event) {
    return std::holds_alternative<platform::HotplugEvent::Connected>(event.change) ? "Connected"
                                                                                   : "Disconnected";
}

}  // namespace velmora::hid
