#pragma once
// The bottom of the device library: the maker's HID interfaces that can carry HID++, opened
// as HID++ channels over the platform's HID access layer.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hidpp/channel.hpp"
#include "hidpp/transport.hpp"
#include "velmora/base/async_mutex.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::hid {

inline constexpr std::uint16_t kLogitechVendorId = 0x046D;

// A HID++ collection: usage page 0xFF00 usage 0x0002, or page 0xFF43 with usage & 0xFBFF ==
// 0x0202 (0x0202 or 0x0602).
constexpr bool is_hidpp_collection(std::uint16_t usage_page, std::uint16_t usage) {
    return (usage_page == 0xFF00 && usage == 0x0002) ||
           (usage_page == 0xFF43 && (usage & 0xFBFF) == 0x0202);
}
// The Bluetooth LE HID++ collection carries long reports only.
constexpr bool is_ble_collection(std::uint16_t usage_page, std::uint16_t usage) {
    return usage_page == 0xFF43 && usage == 0x0202;
}

// One HID interface as enumerated, without anything needed to open it.
struct HidNodeDescription {
    std::string name;
    std::optional<std::string> manufacturer;  // carried along, never read
    std::optional<std::string> serial;        // carried along, never read
    std::uint64_t id = 0;                     // registry entry id: the node's NodeKey
    std::uint16_t product_id = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t usage_id = 0;
    std::uint16_t usage_page = 0;

    bool operator==(const HidNodeDescription&) const = default;
};

struct HidNodeHandle;  // what the access layer needs to open the interface

// A description plus a shared handle to open it with; cheap to copy, holds nothing open.
struct HidNode : HidNodeDescription {
    std::shared_ptr<const HidNodeHandle> handle;
};

// An interface opened as a HID++ channel; copies share the channel.
struct OpenNode {
    HidNodeDescription description;
    std::shared_ptr<hidpp::HidppChannel> channel;
};

// The transport's error: the access layer's error, as its cause.
class TransportError {
  public:
    static TransportError hid(platform::HidError error) { return TransportError(std::move(error)); }

    const platform::HidError& hid_error() const { return error_; }
    std::string display() const { return "HID transport error"; }
    std::vector<std::string> causes() const { return {error_.display()}; }
    std::string debug() const { return "Hid(" + error_.debug() + ")"; }

    friend bool operator==(const TransportError&, const TransportError&) = default;

  private:
    explicit TransportError(platform::HidError error) : error_(std::move(error)) {}
    platform::HidError error_;
};

// The access layer's error carried through a channel as the transport's error object.
struct HidErrorObject final : hidpp::TransportErrorObject {
    explicit HidErrorObject(platform::HidError e) : error(std::move(e)) {}
    std::string display() const override { return error.display(); }
    std::string debug() const override { return error.debug(); }
    bool disconnected() const override {
        return error.kind() == platform::HidError::Kind::Disconnected;
    }
    platform::HidError error;
};

// The report transport of one opened interface. The reader and the writer sit behind separate
// locks, so at most one read and one write run at a time and a write never waits for a read.
class HidTransport final : public hidpp::ReportTransport {
  public:
    HidTransport(HidNodeDescription description, std::unique_ptr<platform::HidReader> reader,
                 std::unique_ptr<platform::HidWriter> writer, bool ble);

    std::uint16_t vendor_id() const override { return description_.vendor_id; }
    std::uint16_t product_id() const override { return description_.product_id; }
    asio::awaitable<std::expected<void, hidpp::BoxedError>> write_report(
        std::span<const std::uint8_t> report) override;
    // Declines while another write holds the writer.
    bool begin_write_report(std::span<const std::uint8_t> report, hidpp::WriteDone& done) override;
    // Once the device is gone a read fails with the access layer's Disconnected error, which
    // ends the channel's reading; later reads pend until cancelled.
    asio::awaitable<std::expected<std::size_t, hidpp::BoxedError>> read_report(
        std::span<std::uint8_t> buffer) override;
    std::optional<hidpp::ReportKinds> report_kinds() const override {
        return hidpp::ReportKinds{!ble_, true};
    }
    asio::awaitable<std::expected<std::size_t, hidpp::BoxedError>> get_report_descriptor(
        std::span<std::uint8_t> buffer) override;

    const HidNodeDescription& description() const { return description_; }
    bool ble() const { return ble_; }

  private:
    HidNodeDescription description_;
    base::AsyncMutex reader_lock_;
    std::unique_ptr<platform::HidReader> reader_;
    base::AsyncMutex writer_lock_;
    std::unique_ptr<platform::HidWriter> writer_;
    bool ble_;
};

// The channel's reading ended because the access layer reported its interface gone.
bool interface_gone(const hidpp::HidppChannel& channel);

// The HID++ candidates among the interfaces present, in the access layer's order.
asio::awaitable<std::expected<std::vector<HidNode>, TransportError>> enumerate_candidates();
asio::awaitable<std::expected<std::vector<HidNode>, TransportError>> enumerate_candidates(
    platform::HidAccess& access);

// Opens the node as a HID++ channel. No value (nullopt) when the channel refuses the
// interface; a TransportError when it cannot be opened (or its reader cannot start).
asio::awaitable<std::expected<std::optional<OpenNode>, TransportError>> open_channel(
    const HidNode& node, hidpp::ChannelOptions options = {});

// The HID layer's hot-plug watch: one event per interface connection or disconnection from
// now on; the stream closes when the layer can no longer watch.
asio::awaitable<std::expected<base::QueueReceiver<platform::HotplugEvent>, TransportError>>
watch_hotplug();
asio::awaitable<std::expected<base::QueueReceiver<platform::HotplugEvent>, TransportError>>
watch_hotplug(platform::HidAccess& access);
// "Connected" or "Disconnected".
std::string_view hotplug_event_name(const platform::HotplugEvent& event);

}  // namespace velmora::hid
