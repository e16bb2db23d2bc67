/*
 * Converts HID++ messages between raw report bytes and typed objects, and turns error replies into
 * typed errors. HidppMessage is the common form: from_wire() accepts a report, to_wire() writes
 * one, and Hidpp20Message is a second view whose fourth byte is split into function and software
 * ID. Replies pass through decode_hidpp10_reply() or decode_hidpp20_reply(), which yield either
 * the message or an error holding a code. The error types print themselves through name tables
 * indexed by enumerator value, so tables and enums must stay in step.
 */
#include "hidpp/protocol.hpp"

#include <algorithm>
#include <array>

namespace hidpp {

HidppMessage::HidppMessage(MessageType type, DeviceIndex device_index, std::uint8_t byte2,
                           std::uint8_t byte3, std::span<const std::uint8_t> params)
    : type_(type), header_{device_index, byte2, byte3} {
    // Clamps to what the type can carry: 16 bytes handed to a short message keep the first 3.
    // Dropping the surplus here also keeps it from surfacing later, when as_long() widens the
    // message. With fewer bytes than the type holds, the rest of params_ keeps its initial value.
    const std::size_t n = std::min(params.size(), parameter_count(type));
    std::copy_n(params.begin(), n, params_.begin());
}

// Length and report ID must agree, so a long ID on a short-sized report is refused. For example,
// 10 01 05 21 07 00 00 becomes a short message with device index 0x01, byte2 0x05, byte3 0x21 and
// parameters 07 00 00.
std::optional<HidppMessage> HidppMessage::from_wire(std::span<const std::uint8_t> report) {
    MessageType type;
    if (report.size() == kShortReportLength && report[0] == kShortReportId) {
        type = MessageType::Short;
    } else if (report.size() == kLongReportLength && report[0] == kLongReportId) {
        type = MessageType::Long;
    } else {
        return std::nullopt;
    }
    // The exact length checks above keep these fixed indexes and the subspan in range.
    return HidppMessage(type, report[1], report[2], report[3], report.subspan(4));
}

// Reads the report as to_wire() would lay it out, without building it: index 0 is the report ID, 1
// to 3 the header, and 4 the first parameter. An index past the end gives 0 instead of failing.
std::uint8_t HidppMessage::report_byte(std::size_t i) const {
    if (i == 0) return report_id(type_);
    if (i < 4) return header_[i - 1];
    if (i < report_length(type_)) return params_[i - 4];
    return 0;
}

HidppMessage HidppMessage::as_long() const {
    HidppMessage out = *this;
    out.type_ = MessageType::Long;
    return out;  // bytes past a short message's third parameter are already 0
}

// Callers must respect length, since bytes is filled only up to the end of the report that the
// type calls for.
WireReport HidppMessage::to_wire() const {
    WireReport out;
    out.length = report_length(type_);
    out.bytes[0] = report_id(type_);
    std::copy(header_.begin(), header_.end(), out.bytes.begin() + 1);
    std::copy_n(params_.begin(), parameter_count(type_), out.bytes.begin() + 4);
    return out;
}

Hidpp20Message Hidpp20Message::short_message(Hidpp20Header header,
                                             const std::array<std::uint8_t, 3>& params) {
    Hidpp20Message out;
    out.type = MessageType::Short;
    out.header = header;
    std::copy(params.begin(), params.end(), out.params.begin());
    return out;
}

Hidpp20Message Hidpp20Message::long_message(Hidpp20Header header,
                                            const std::array<std::uint8_t, 16>& params) {
    Hidpp20Message out;
    out.type = MessageType::Long;
    out.header = header;
    out.params = params;
    return out;
}

// Packs two four-bit values into the fourth byte: function 2 and software ID 1 give 0x21. Both
// must be at most 0x0F, because a larger software ID would change the function bits and a larger
// function loses its top bits in the cast.
HidppMessage Hidpp20Message::to_message() const {
    const auto byte3 = static_cast<std::uint8_t>(header.function << 4 | header.software_id);
    return HidppMessage(type, header.device_index, header.feature_index, byte3, parameters());
}

// Inverse of to_message(): byte3 0x21 splits into function 2 and software ID 1. It does not look
// for error replies; decode_hidpp20_reply() sorts those out first.
Hidpp20Message Hidpp20Message::from_message(const HidppMessage& message) {
    Hidpp20Message out;
    out.type = message.type();
    out.header = Hidpp20Header{message.device_index(), message.byte2(),
                               static_cast<std::uint8_t>(message.byte3() >> 4),
                               static_cast<std::uint8_t>(message.byte3() & 0x0F)};
    std::copy_n(message.parameters().begin(), message.parameters().size(), out.params.begin());
    return out;
}

namespace {

// Position is the error code, so the order must follow the enumerator values. The table's size is
// also the limit for accepting a raw byte: 0 to 12 pass and 13 is refused.
constexpr std::array<std::string_view, 13> kHidpp10Names = {
    "Success",       "InvalidSubId",   "InvalidAddress",     "InvalidValue",
    "ConnectFail",   "TooManyDevices", "AlreadyExists",      "Busy",
    "UnknownDevice", "ResourceError",  "RequestUnavailable", "InvalidParamValue",
    "WrongPinCode",
};

// Also indexed by enumerator value, but the last name is never produced from a device byte; see
// hidpp20_error_code_from_byte().
constexpr std::array<std::string_view, 11> kHidpp20Names = {
    "NoError", "Unknown",          "InvalidArgument",     "OutOfRange",
    "HwError", "LogitechInternal", "InvalidFeatureIndex", "InvalidFunctionId",
    "Busy",    "Unsupported",      "Unrecognized",
};

// Indexed by ChannelError::Kind; a new kind needs its name at the matching position.
constexpr std::array<std::string_view, 7> kChannelErrorNames = {
    "Implementation",
    "ReportDescriptor",
    "HidppNotSupported",
    "MessageTypeNotSupported",
    "NoResponse",
    "Timeout",
    "Closed",
};

constexpr std::string_view kChannelDisplay = "the HID++ channel returned an error";
constexpr std::string_view kUnsupportedDisplay =
    "the received response from the device is (partly) unsupported";

}  // namespace

std::optional<Hidpp10ErrorCode> hidpp10_error_code_from_byte(std::uint8_t code) {
    if (code < kHidpp10Names.size()) return static_cast<Hidpp10ErrorCode>(code);
    return std::nullopt;
}

// at() throws std::out_of_range for a value cast from outside the table, rather than reading past
// it.
std::string_view debug_name(Hidpp10ErrorCode code) {
    return kHidpp10Names.at(static_cast<std::size_t>(code));
}

std::optional<Hidpp20ErrorCode> hidpp20_error_code_from_byte(std::uint8_t code) {
    // Compares with the enumerator, not the table size, so a byte equal to Unrecognized is refused
    // as well as anything above it.
    if (code < static_cast<std::uint8_t>(Hidpp20ErrorCode::Unrecognized)) {
        return static_cast<Hidpp20ErrorCode>(code);
    }
    return std::nullopt;
}

std::string_view debug_name(Hidpp20ErrorCode code) {
    return kHidpp20Names.at(static_cast<std::size_t>(code));
}

ChannelError ChannelError::implementation(BoxedError error) {
    ChannelError out(Kind::Implementation);
    out.transport_error_ = std::move(error);
    return out;
}

ChannelError ChannelError::report_descriptor(velmora::base::DescriptorError error) {
    ChannelError out(Kind::ReportDescriptor);
    // Held through a shared pointer to const, so the descriptor error cannot be changed through
    // this object after construction.
    out.descriptor_ = std::make_shared<const velmora::base::DescriptorError>(std::move(error));
    return out;
}

std::string ChannelError::debug() const {
    std::string out(kChannelErrorNames.at(static_cast<std::size_t>(kind_)));
    if (kind_ == Kind::Implementation) {
        out += '(';
        out += transport_error_ ? transport_error_->debug() : std::string("<none>");
        out += ')';
    } else if (kind_ == Kind::ReportDescriptor) {
        out += '(';
        out += descriptor_ ? descriptor_->debug() : std::string("<none>");
        out += ')';
    }
    return out;
}

bool operator==(const ChannelError& a, const ChannelError& b) {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == ChannelError::Kind::Implementation) {
        // Compares the handles and not their texts: two errors built separately from the same text
        // are unequal, while two that share one object are equal.
        return a.transport_error_ == b.transport_error_;
    }
    if (a.kind_ == ChannelError::Kind::ReportDescriptor) {
        // Guards the dereferences below. Two missing descriptors are equal; one missing and one
        // present are not.
        if (!a.descriptor_ || !b.descriptor_) return a.descriptor_ == b.descriptor_;
        return a.descriptor_->offset == b.descriptor_->offset &&
               a.descriptor_->reason == b.descriptor_->reason;
    }
    return true;
}

std::optional<Hidpp10ErrorCode> Hidpp10Error::code() const {
    if (const auto* c = std::get_if<Hidpp10ErrorCode>(&value_)) return *c;
    return std::nullopt;
}

std::string Hidpp10Error::display() const {
    switch (kind()) {
        case Kind::Channel:
            return std::string(kChannelDisplay);
        case Kind::RegisterAccess:
            return "a HID++1.0 register access resulted in an error";
        case Kind::UnsupportedResponse:
            break;
    }
    // Reached by the unsupported case through its break, and by a kind value outside the enum, so
    // that every path returns a string.
    return std::string(kUnsupportedDisplay);
}

// Relies on kind() matching the alternative held in value_: std::get throws on a mismatch, and
// code() is dereferenced without a check.
std::string Hidpp10Error::debug() const {
    switch (kind()) {
        case Kind::Channel:
            return "Channel(" + std::get<ChannelError>(value_).debug() + ")";
        case Kind::RegisterAccess:
            return "RegisterAccess(" + std::string(debug_name(*code())) + ")";
        case Kind::UnsupportedResponse:
            break;
    }
    return "UnsupportedResponse";
}

std::optional<Hidpp20ErrorCode> Hidpp20Error::code() const {
    if (const auto* c = std::get_if<Hidpp20ErrorCode>(&value_)) return *c;
    return std::nullopt;
}

std::string Hidpp20Error::display() const {
    switch (kind()) {
        case Kind::Channel:
            return std::string(kChannelDisplay);
        case Kind::Feature:
            return "a HID++2.0 feature returned an error";
        case Kind::UnsupportedResponse:
            break;
    }
    return std::string(kUnsupportedDisplay);
}

// Needs the same agreement between kind() and value_ as Hidpp10Error::debug().
std::string Hidpp20Error::debug() const {
    switch (kind()) {
        case Kind::Channel:
            return "Channel(" + std::get<ChannelError>(value_).debug() + ")";
        case Kind::Feature:
            return "Feature(" + std::string(debug_name(*code())) + ")";
        case Kind::UnsupportedResponse:
            break;
    }
    return "UnsupportedResponse";
}

// The sub ID alone marks an error reply. With 0x03 as second parameter the result is a register
// access error InvalidValue; with 0x0D, which has no name, it is an unsupported response. Other
// messages are returned unchanged.
std::expected<HidppMessage, Hidpp10Error> decode_hidpp10_reply(const HidppMessage& reply) {
    if (reply.byte2() != kHidpp10ErrorSubId) return reply;
    // The code is the second parameter byte, short or long alike.
    if (auto code = hidpp10_error_code_from_byte(reply.parameters()[1])) {
        return std::unexpected(Hidpp10Error::register_access(*code));
    }
    return std::unexpected(Hidpp10Error::unsupported_response());
}

std::expected<Hidpp20Message, Hidpp20Error> decode_hidpp20_reply(const HidppMessage& reply) {
    if (reply.byte2() != kHidpp20ErrorFeatureIndex) return Hidpp20Message::from_message(reply);
    // The code sits in the second parameter here too, but is looked up in the 2.0 list: 0x02 means
    // InvalidArgument here and InvalidAddress in a 1.0 reply.
    if (auto code = hidpp20_error_code_from_byte(reply.parameters()[1])) {
        return std::unexpected(Hidpp20Error::feature(*code));
    }
    return std::unexpected(Hidpp20Error::unsupported_response());
}

}  // namespace hidpp
