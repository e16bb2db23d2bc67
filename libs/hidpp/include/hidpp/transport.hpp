#pragma once
// What a HID++ channel requires of the HID interface below it.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace hidpp {

// A transport's own error, type-erased; a transport may dynamic_cast it back.
struct TransportErrorObject {
    virtual ~TransportErrorObject();
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    // The interface is gone: nothing will be read from it any more.
    virtual bool disconnected() const { return false; }
};
using BoxedError = std::shared_ptr<const TransportErrorObject>;

// An error that is only a text: display() is the text, debug() the text quoted.
BoxedError make_text_error(std::string text);

// Which HID++ report kinds an interface carries.
struct ReportKinds {
    bool short_reports = false;
    bool long_reports = false;

    friend bool operator==(const ReportKinds&, const ReportKinds&) = default;
};

using WriteDone = std::move_only_function<void(std::expected<void, BoxedError>)>;

// One open HID interface. Shared by a channel and its reader thread: every operation must
// be usable from both threads at once.
class ReportTransport {
  public:
    virtual ~ReportTransport();

    virtual std::uint16_t vendor_id() const = 0;
    virtual std::uint16_t product_id() const = 0;
    // One output report, the report id first.
    virtual asio::awaitable<std::expected<void, BoxedError>> write_report(
        std::span<const std::uint8_t> report) = 0;
    // Starts the same write without waiting and keeps nothing of `report`. True: `done` is
    // taken and gets the outcome exactly once, before this returns or later on a thread of
    // the transport's own; such a write cannot be cut short. False (`done` left as it is):
    // the channel runs write_report under the request's deadline instead. A request whose
    // write needs no coroutine of its own wakes its thread once, for the reply. The default
    // declines.
    virtual bool begin_write_report(std::span<const std::uint8_t> report, WriteDone& done);
    // Waits for one input report and stores it, the report id first; never more bytes than
    // `buffer` holds. Must honour Asio cancellation: the channel abandons an outstanding
    // read at shutdown. A failure whose error is disconnected() ends the channel's reading.
    virtual asio::awaitable<std::expected<std::size_t, BoxedError>> read_report(
        std::span<std::uint8_t> buffer) = 0;
    // None when the transport does not know; the channel then reads the report descriptor.
    virtual std::optional<ReportKinds> report_kinds() const = 0;
    // The interface's HID report descriptor; returns its length.
    virtual asio::awaitable<std::expected<std::size_t, BoxedError>> get_report_descriptor(
        std::span<std::uint8_t> buffer) = 0;
};

}  // namespace hidpp
