/*
 * Turns a HidError into words in two forms, a readable sentence and a form that names the kind;
 * both switch on the kind, and the stored text is used for Message and Other, not for the two
 * connection kinds.
 */
#include "velmora/base/text.hpp"
#include "velmora/platform/hid.hpp"

namespace velmora::platform {

std::string HidError::display() const {
    switch (kind_) {
        case Kind::Disconnected:
            return "The device was disconnected";
        case Kind::NotConnected:
            return "The device is not connected";
        case Kind::Message:
        case Kind::Other:
            return text_;
    }
    return text_;
}

std::string HidError::debug() const {
    switch (kind_) {
        case Kind::Disconnected:
            return "Disconnected";
        case Kind::NotConnected:
            return "NotConnected";
        case Kind::Message:
            return "Message(" + base::debug_quoted(text_) + ")";
        case Kind::Other:
            return "Other(" + base::debug_quoted(text_) + ")";
    }
    // Reached only when kind_ holds none of the listed values.
    return "Other";
}

}  // namespace velmora::platform
