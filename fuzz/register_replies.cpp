// Arbitrary register values through the decoders of the receiver replies the inventory probes
// read: nothing may crash or read out of bounds, and every name must be valid UTF-8 within
// its length limit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velmora/base/text.hpp"
#include "velmora/hid/inventory/registers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::hid;
    std::array<std::uint8_t, 16> value{};
    std::memcpy(value.data(), data, size < value.size() ? size : value.size());

    const auto info = decode_bolt_pairing_info(value);
    if (info.online == ((value[1] & 0x40) != 0)) std::abort();
    (void)device_type_from_kind(info.kind);

    if (auto name = decode_bolt_device_name(value)) {
        if (name->size() > kBoltNameMax || !velmora::base::is_valid_utf8(*name)) std::abort();
    }
    if (auto name = decode_unifying_device_name(value)) {
        if (name->size() > kUnifyingNameMax || !velmora::base::is_valid_utf8(*name)) std::abort();
    }

    const std::array<std::uint8_t, 3> short_value{value[0], value[1], value[2]};
    (void)pairing_count_from(short_value);
    const auto flags = with_wireless_notifications(short_value);
    if ((flags[1] & 0x01) == 0 || (flags[1] | 0x01) != (value[1] | 0x01)) std::abort();
    return 0;
}
