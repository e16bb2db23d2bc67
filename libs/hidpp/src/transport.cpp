/*
 * Provides the default behaviour of report transports and a transport error made from plain text.
 */
#include "hidpp/transport.hpp"

#include <utility>

#include "velmora/base/text.hpp"

namespace hidpp {

TransportErrorObject::~TransportErrorObject() = default;
ReportTransport::~ReportTransport() = default;

// Declines by default and leaves the completion object untouched; a transport that can start
// writes itself overrides this.
bool ReportTransport::begin_write_report(std::span<const std::uint8_t>, WriteDone&) {
    return false;
}


namespace {

struct TextError final : TransportErrorObject {
    explicit TextError(std::string text) : text(std::move(text)) {}
    std::string display() const override { return text; }
    // Quoted, unlike display(), so the text stands out inside the parentheses of
    // ChannelError::debug().
    std::string debug() const override { return velmora::base::debug_quoted(text); }
    std::string text;
};

}  // namespace

BoxedError make_text_error(std::string text) {
    return std::make_shared<const TextError>(std::move(text));
}

}  // namespace hidpp
