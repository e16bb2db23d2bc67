#pragma once
// HID++ messages as they travel over HID reports, their HID++ 2.0 view, the two error-code
// tables and the error types of channel operations and requests. No I/O here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "hidpp/transport.hpp"
#include "velmora/base/hid_descriptor.hpp"

namespace hidpp {

// 0xFF is the receiver itself or a directly attached device; 1 and up are receiver slots.
using DeviceIndex = std::uint8_t;
// Position of a feature in a device's feature table; 0 is Root.
using FeatureIndex = std::uint8_t;
// HID++ 2.0 feature number, big-endian on the wire.
using FeatureId = std::uint16_t;
// Low nibble of byte 3 of a HID++ 2.0 message; 0 marks a device notification.
using SoftwareId = std::uint8_t;

inline constexpr DeviceIndex kReceiverIndex = 0xFF;
inline constexpr std::uint8_t kShortReportId = 0x10;
inline constexpr std::uint8_t kLongReportId = 0x11;
inline constexpr std::size_t kShortReportLength = 7;
inline constexpr std::size_t kLongReportLength = 20;
inline constexpr std::size_t kShortParameterCount = 3;
inline constexpr std::size_t kLongParameterCount = 16;
// Byte 2 of a HID++ 1.0 error report.
inline constexpr std::uint8_t kHidpp10ErrorSubId = 0x8F;
// Byte 2 of a HID++ 2.0 error report.
inline constexpr std::uint8_t kHidpp20ErrorFeatureIndex = 0xFF;

enum class MessageType : std::uint8_t { Short, Long };

constexpr std::uint8_t report_id(MessageType type) {
    return type == MessageType::Short ? kShortReportId : kLongReportId;
}
constexpr std::size_t report_length(MessageType type) {
    return type == MessageType::Short ? kShortReportLength : kLongReportLength;
}
constexpr std::size_t parameter_count(MessageType type) {
    return type == MessageType::Short ? kShortParameterCount : kLongParameterCount;
}

// One report in wire form: the report id first, 7 or 20 bytes.
struct WireReport {
    std::array<std::uint8_t, kLongReportLength> bytes{};
    std::size_t length = 0;

    std::span<const std::uint8_t> span() const { return {bytes.data(), length}; }
};

// One HID++ message: its type, the three header bytes after the report id and the
// parameters. A short message uses the first 3 of the 16 parameter bytes; the rest stay 0.
class HidppMessage {
  public:
    HidppMessage() = default;
    // Copies at most parameter_count(type) bytes of `params`; missing ones are 0.
    HidppMessage(MessageType type, DeviceIndex device_index, std::uint8_t byte2, std::uint8_t byte3,
                 std::span<const std::uint8_t> params = {});

    static HidppMessage short_message(DeviceIndex device_index, std::uint8_t byte2,
                                      std::uint8_t byte3,
                                      const std::array<std::uint8_t, 3>& params) {
        return HidppMessage(MessageType::Short, device_index, byte2, byte3, params);
    }
    static HidppMessage long_message(DeviceIndex device_index, std::uint8_t byte2,
                                     std::uint8_t byte3,
                                     const std::array<std::uint8_t, 16>& params) {
        return HidppMessage(MessageType::Long, device_index, byte2, byte3, params);
    }

    // The message of one input report: report id 0x10 and exactly 7 bytes, or 0x11 and
    // exactly 20 bytes. Anything else is not a HID++ message.
    static std::optional<HidppMessage> from_wire(std::span<const std::uint8_t> report);

    MessageType type() const { return type_; }
    DeviceIndex device_index() const { return header_[0]; }
    // Sub-id (HID++ 1.0) or feature index (HID++ 2.0).
    std::uint8_t byte2() const { return header_[1]; }
    // Register address (HID++ 1.0) or function << 4 | software id (HID++ 2.0).
    std::uint8_t byte3() const { return header_[2]; }
    // The used parameter bytes: 3 (short) or 16 (long).
    std::span<const std::uint8_t> parameters() const {
        return {params_.data(), parameter_count(type_)};
    }
    std::span<std::uint8_t> parameters() { return {params_.data(), parameter_count(type_)}; }
    // All 16 parameter bytes; past a short message's third they are 0.
    const std::array<std::uint8_t, 16>& parameter_array() const { return params_; }
    // Byte i of the wire form (0 is the report id); 0 past the end.
    std::uint8_t report_byte(std::size_t i) const;

    // The same message as a long one: 3 parameters followed by 13 zero bytes.
    HidppMessage as_long() const;
    WireReport to_wire() const;

    friend bool operator==(const HidppMessage&, const HidppMessage&) = default;

  private:
    MessageType type_ = MessageType::Short;
    std::array<std::uint8_t, 3> header_{};
    std::array<std::uint8_t, 16> params_{};
};

struct Hidpp20Header {
    DeviceIndex device_index = 0;
    FeatureIndex feature_index = 0;
    std::uint8_t function = 0;   // 0..15
    SoftwareId software_id = 0;  // 0..15

    friend bool operator==(const Hidpp20Header&, const Hidpp20Header&) = default;
};

// The HID++ 2.0 view of a message that feature callers build and receive.
struct Hidpp20Message {
    MessageType type = MessageType::Short;
    Hidpp20Header header;
    std::array<std::uint8_t, 16> params{};  // a short message uses the first 3

    static Hidpp20Message short_message(Hidpp20Header header,
                                        const std::array<std::uint8_t, 3>& params);
    static Hidpp20Message long_message(Hidpp20Header header,
                                       const std::array<std::uint8_t, 16>& params);

    std::span<const std::uint8_t> parameters() const {
        return {params.data(), parameter_count(type)};
    }

    // byte 3 = function << 4 | software id, unmasked: callers keep both within 0..15.
    HidppMessage to_message() const;
    // function = byte 3 >> 4, software id = byte 3 & 0x0F.
    static Hidpp20Message from_message(const HidppMessage& message);

    friend bool operator==(const Hidpp20Message&, const Hidpp20Message&) = default;
};

enum class Hidpp10ErrorCode : std::uint8_t {
    Success = 0x00,
    InvalidSubId = 0x01,
    InvalidAddress = 0x02,
    InvalidValue = 0x03,
    ConnectFail = 0x04,
    TooManyDevices = 0x05,
    AlreadyExists = 0x06,
    Busy = 0x07,
    UnknownDevice = 0x08,
    ResourceError = 0x09,
    RequestUnavailable = 0x0A,
    InvalidParamValue = 0x0B,
    WrongPinCode = 0x0C,
};
// Defined for 0..12.
std::optional<Hidpp10ErrorCode> hidpp10_error_code_from_byte(std::uint8_t code);
std::string_view debug_name(Hidpp10ErrorCode code);

enum class Hidpp20ErrorCode : std::uint8_t {
    NoError = 0,
    Unknown = 1,
    InvalidArgument = 2,
    OutOfRange = 3,
    HwError = 4,
    LogitechInternal = 5,
    InvalidFeatureIndex = 6,
    InvalidFunctionId = 7,
    Busy = 8,
    Unsupported = 9,
    Unrecognized = 10,
};
// Defined for 0..9: a reply code of 10 or more is an unsupported response, never
// Unrecognized.
std::optional<Hidpp20ErrorCode> hidpp20_error_code_from_byte(std::uint8_t code);
std::string_view debug_name(Hidpp20ErrorCode code);

// The error of every channel operation. No display text of its own; debug() is the variant
// name, with the payload's debug form in parentheses where there is one.
class ChannelError {
  public:
    enum class Kind : std::uint8_t {
        Implementation,
        ReportDescriptor,
        HidppNotSupported,
        MessageTypeNotSupported,
        NoResponse,
        Timeout,
        // The channel's reader is gone: no reply can arrive any more. Reopen the interface.
        Closed,
    };

    static ChannelError implementation(BoxedError error);
    static ChannelError report_descriptor(velmora::base::DescriptorError error);
    static ChannelError hidpp_not_supported() { return ChannelError(Kind::HidppNotSupported); }
    static ChannelError message_type_not_supported() {
        return ChannelError(Kind::MessageTypeNotSupported);
    }
    static ChannelError no_response() { return ChannelError(Kind::NoResponse); }
    static ChannelError timeout() { return ChannelError(Kind::Timeout); }
    static ChannelError closed() { return ChannelError(Kind::Closed); }

    Kind kind() const { return kind_; }
    // The transport's error of Implementation; null otherwise.
    const BoxedError& implementation_error() const { return transport_error_; }
    // The parser's error of ReportDescriptor; null otherwise.
    const velmora::base::DescriptorError* descriptor_error() const { return descriptor_.get(); }

    // "Timeout", "NoResponse", "Implementation(<transport debug>)", ...
    std::string debug() const;

    // Same variant; Implementation compares the error object's identity, ReportDescriptor
    // the parser's error.
    friend bool operator==(const ChannelError& a, const ChannelError& b);

  private:
    explicit ChannelError(Kind kind) : kind_(kind) {}

    Kind kind_;
    BoxedError transport_error_;
    std::shared_ptr<const velmora::base::DescriptorError> descriptor_;
};

// The error of a HID++ 1.0 register request.
class Hidpp10Error {
  public:
    enum class Kind : std::uint8_t { Channel, RegisterAccess, UnsupportedResponse };

    Hidpp10Error(ChannelError error) : value_(std::move(error)) {}  // NOLINT: implicit
    static Hidpp10Error register_access(Hidpp10ErrorCode code) { return Hidpp10Error(code); }
    static Hidpp10Error unsupported_response() { return Hidpp10Error(Unsupported{}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const ChannelError* channel_error() const { return std::get_if<ChannelError>(&value_); }
    std::optional<Hidpp10ErrorCode> code() const;

    std::string display() const;
    std::string debug() const;  // "Channel(Timeout)", "RegisterAccess(InvalidSubId)", ...

    friend bool operator==(const Hidpp10Error&, const Hidpp10Error&) = default;

  private:
    struct Unsupported {
        friend bool operator==(Unsupported, Unsupported) { return true; }
    };
    explicit Hidpp10Error(Hidpp10ErrorCode code) : value_(code) {}
    explicit Hidpp10Error(Unsupported u) : value_(u) {}

    std::variant<ChannelError, Hidpp10ErrorCode, Unsupported> value_;
};

// The error of a HID++ 2.0 feature request and of the typed calls built on it.
class Hidpp20Error {
  public:
    enum class Kind : std::uint8_t { Channel, Feature, UnsupportedResponse };

    Hidpp20Error(ChannelError error) : value_(std::move(error)) {}  // NOLINT: implicit
    static Hidpp20Error feature(Hidpp20ErrorCode code) { return Hidpp20Error(code); }
    static Hidpp20Error unsupported_response() { return Hidpp20Error(Unsupported{}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const ChannelError* channel_error() const { return std::get_if<ChannelError>(&value_); }
    std::optional<Hidpp20ErrorCode> code() const;

    std::string display() const;
    std::string debug() const;  // "Channel(Timeout)", "Feature(InvalidArgument)", ...

    friend bool operator==(const Hidpp20Error&, const Hidpp20Error&) = default;

  private:
    struct Unsupported {
        friend bool operator==(Unsupported, Unsupported) { return true; }
    };
    explicit Hidpp20Error(Hidpp20ErrorCode code) : value_(code) {}
    explicit Hidpp20Error(Unsupported u) : value_(u) {}

    std::variant<ChannelError, Hidpp20ErrorCode, Unsupported> value_;
};

// A matched reply to a register request: a 0x8F report becomes RegisterAccess (code below
// 13) or UnsupportedResponse; anything else is the success reply, returned unchanged.
std::expected<HidppMessage, Hidpp10Error> decode_hidpp10_reply(const HidppMessage& reply);
// A matched reply to a feature request: feature index 0xFF becomes Feature (code below 10)
// or UnsupportedResponse; anything else is the result in its HID++ 2.0 view.
std::expected<Hidpp20Message, Hidpp20Error> decode_hidpp20_reply(const HidppMessage& reply);

}  // namespace hidpp
