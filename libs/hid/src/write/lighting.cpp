/*
 * Sets a whole keyboard to one colour, either through the zone effects of feature 0x8070 or key by
 * key through 0x8080. Zone effects go through a typed feature on an open HID++ device. The per-key
 * path uses such a device only to learn the feature index, then opens the interface a second time
 * for output and writes raw reports, ending with a commit. In automatic mode the zone path is
 * tried first and the per-key path serves devices that lack 0x8070.
 */
#include "velmora/hid/write/lighting.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "hidpp/device.hpp"
#include "hidpp/feature_values.hpp"
#include "hidpp/features.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/transport.hpp"

namespace velmora::hid {

namespace {

constexpr std::string_view kTarget = "velmora_hid::write::lighting";
// The bound is inclusive, which makes 233 keys.
constexpr std::uint8_t kLastKey = 0xE8;  // key ids 0..232

// The feature index of 0x8080. The device and its channel are released on return: the
// reports go to an interface this operation opens for itself.
asio::awaitable<std::expected<std::uint8_t, HidError>> perkey_feature_index(
    const DeviceRoute& route, platform::HidAccess& access, hidpp::ChannelOptions options) {
    auto device = co_await open_route_device(route, access, options);
    if (!device) co_return std::unexpected(std::move(device.error()));
    auto record = co_await hidpp::root_get_feature(*device->feature_by_type<hidpp::Root>(),
                                                   kPerKeyLightingFeature);
    if (!record) {
        co_return std::unexpected(map_feature_error(record.error(), HidOperation::ResolveFeature,
                                                    kPerKeyLightingFeature));
    }
    if (!*record) co_return std::unexpected(HidError::feature_unsupported(kPerKeyLightingFeature));
    co_return (*record)->index;
}

// The interface of a directly attached keyboard, opened for output only.
asio::awaitable<std::expected<std::unique_ptr<platform::HidWriter>, HidError>> open_writer(
    const RouteDirect& route, platform::HidAccess& access) {
    auto nodes = co_await enumerate_candidates(access);
    if (!nodes) co_return std::unexpected(map_transport_error(nodes.error()));
    const auto node = std::ranges::find_if(*nodes, [&](const HidNode& n) {
        return n.vendor_id == route.vendor_id && n.product_id == route.product_id;
    });
    if (node == nodes->end()) co_return std::unexpected(HidError::device_not_found());
    // The platform record is rebuilt from the node's description, again by position, so the order
    // must match the fields of HidDeviceInfo.
    const platform::HidDeviceInfo info{node->name,       node->manufacturer, node->serial,
                                       node->id,         node->vendor_id,    node->product_id,
                                       node->usage_page, node->usage_id};
    auto opened = access.open(info);
    if (!opened) co_return std::unexpected(HidError::hid(opened.error().display()));
    opened->reader.reset();  // nothing is read: let no input queue build up
    // An interface that opens without a writer is useless here and is reported as if the device
    // had not been found, so a successful result holds a writer that is not null.
    if (!opened->writer) co_return std::unexpected(HidError::device_not_found());
    co_return std::move(opened->writer);
}

// Copies the bytes into a report the platform can own. Success means that the platform took the
// write; no answer from the device is awaited, so a refusal by the keyboard would go unnoticed
// here.
asio::awaitable<std::expected<void, HidError>> write_report(platform::HidWriter& writer,
                                                            std::span<const std::uint8_t> bytes) {
    auto written = co_await writer.write(platform::HidReport(bytes.begin(), bytes.end()));
    if (!written) co_return std::unexpected(HidError::hid(written.error().display()));
    co_return std::expected<void, HidError>{};
}

}  // namespace

std::string_view debug_name(LightingMethod method) {
    switch (method) {
        case LightingMethod::Auto:
            return "Auto";
        case LightingMethod::Effects:
            return "Effects";
        case LightingMethod::PerKey:
            return "PerKey";
    }
    // Reached only by a value outside the enumerators, for example one cast from an integer.
    return "Auto";
}

asio::awaitable<std::expected<void, HidError>> set_keyboard_lighting(const DeviceRoute& route,
                                                                     Rgb colour,
                                                                     LightingMethod method) {
    co_return co_await set_keyboard_lighting(route, colour, method, platform::hid_access());
}

asio::awaitable<std::expected<void, HidError>> set_keyboard_lighting(
    const DeviceRoute& route, Rgb colour, LightingMethod method, platform::HidAccess& access,
    hidpp::ChannelOptions options) {
    // An explicit PerKey request skips the 0x8070 attempt, so the device is not asked about a
    // feature the caller has ruled out.
    if (method == LightingMethod::PerKey)
        co_return co_await write_perkey_colour(route, colour, access, options);
    auto effects = co_await apply_keyboard_colour(route, colour, access, options);
    // The order of the tests matters, because error() may be read only after effects is known to
    // have failed. The fallback needs all three: a method other than Effects, a failure, and that
    // failure being the lack of 0x8070. A timeout or a rejected write is returned as it is and
    // does not lead to a second attempt by another path.
    if (method == LightingMethod::Effects || effects ||
        !effects.error().is_feature_unsupported(kColorLedEffectsFeature)) {
        co_return effects;
    }
    VLOG_DEBUG(kTarget, "no 0x8070 effect engine — falling back to 0x8080 per-key");
    co_return co_await write_perkey_colour(route, colour, access, options);
}

asio::awaitable<std::expected<void, HidError>> apply_keyboard_colour(const DeviceRoute& route,
                                                                     Rgb colour) {
    co_return co_await apply_keyboard_colour(route, colour, platform::hid_access());
}

// Writes the same colour to each zone in turn. A failure part way returns at once, and zones
// already written are not restored.
asio::awaitable<std::expected<void, HidError>> apply_keyboard_colour(
    const DeviceRoute& route, Rgb colour, platform::HidAccess& access,
    hidpp::ChannelOptions options) {
    auto device = co_await open_route_device(route, access, options);
    if (!device) co_return std::unexpected(std::move(device.error()));
    // Kept for the log messages alone; the requests go through the feature object.
    const auto index = device->device_index();
    auto leds = co_await resolve_typed_feature<hidpp::ColorLedEffects>(*device);
    if (!leds) co_return std::unexpected(std::move(leds.error()));

    auto zone_count = co_await (*leds)->get_info();
    if (!zone_count) {
        co_return std::unexpected(
            map_feature_error(zone_count.error(), HidOperation::Lighting, kColorLedEffectsFeature));
    }
    // A count from 1 up to kLegacyZoneLimit is used as reported. Both zero and anything larger end
    // up at the limit, so at least one write is attempted as long as that limit is above zero.
    std::uint8_t zones_to_write = *zone_count;
    if (*zone_count == 0) {
        VLOG_DEBUG(kTarget, "0x8070 reported zero zones; applying legacy 4-zone fallback",
                   log::field("index", index));
        zones_to_write = kLegacyZoneLimit;
    } else if (*zone_count > kLegacyZoneLimit) {
        VLOG_DEBUG(kTarget, "0x8070 zone count capped to legacy write limit",
                   log::field("index", index), log::field("zone_count", *zone_count),
                   log::field("capped_zone_count", kLegacyZoneLimit));
        zones_to_write = kLegacyZoneLimit;
    }

    for (std::uint8_t zone = 0; zone < zones_to_write; ++zone) {
        auto written = co_await (*leds)->set_zone_effect(zone, colour.r, colour.g, colour.b);
        if (!written) {
            co_return std::unexpected(map_feature_error(written.error(), HidOperation::Lighting,
                                                        kColorLedEffectsFeature));
        }
    }
    // Logs the reported count beside the number written, which shows afterwards whether the
    // fallback or the cap was applied.
    VLOG_DEBUG(kTarget, "set keyboard colour via typed 0x8070", log::field("index", index),
               log::field("zone_count", *zone_count), log::field("zones_to_write", zones_to_write),
               log::field("r", colour.r), log::field("g", colour.g), log::field("b", colour.b));
    co_return std::expected<void, HidError>{};
}

asio::awaitable<std::expected<void, HidError>> write_perkey_colour(const DeviceRoute& route,
                                                                   Rgb colour) {
    co_return co_await write_perkey_colour(route, colour, platform::hid_access());
}

// Works for directly attached keyboards only, since open_writer finds its interface by vendor and
// product id and a receiver route has neither.
asio::awaitable<std::expected<void, HidError>> write_perkey_colour(const DeviceRoute& route,
                                                                   Rgb colour,
                                                                   platform::HidAccess& access,
                                                                   hidpp::ChannelOptions options) {
    // This comes before the test for a direct route, so a keyboard behind a receiver is still
    // opened and queried. It reports a missing 0x8080 first, and device_not_found only if the
    // feature is there.
    auto feature_index = co_await perkey_feature_index(route, access, options);
    if (!feature_index) co_return std::unexpected(std::move(feature_index.error()));
    const auto* direct = std::get_if<RouteDirect>(&route.value);
    if (!direct) co_return std::unexpected(HidError::device_not_found());
    // Raw reports must carry the addressing that the typed feature classes otherwise supply, so
    // the device index is needed next to the feature index.
    const std::uint8_t device_index = route.device_index();

    auto writer = co_await open_writer(*direct, access);
    if (!writer) co_return std::unexpected(std::move(writer.error()));

    // Each key gets an entry with its own id and the shared colour, so entry 5 addresses key 5.
    std::vector<hidpp::KeyColour> keys;
    for (unsigned key = 0; key <= kLastKey; ++key)
        keys.push_back({static_cast<std::uint8_t>(key), colour.r, colour.g, colour.b});
    // Each report holds at most kPerKeyGroups keys, and the last takes what remains. If a report
    // held 10, the 233 keys would fill 23 reports and leave 3 for the last. Without the min,
    // subspan would reach past the end of the vector.
    for (std::size_t at = 0; at < keys.size(); at += hidpp::kPerKeyGroups) {
        const auto chunk =
            std::span(keys).subspan(at, std::min(hidpp::kPerKeyGroups, keys.size() - at));
        const auto report = hidpp::per_key_colours_report(device_index, *feature_index, chunk);
        auto written = co_await write_report(**writer, report);
        // Returning here also skips the commit, so none is sent after an incomplete set of
        // colours.
        if (!written) co_return written;
    }
    // One commit follows all the colour reports and has to stay behind the loop, as it closes the
    // set as a whole rather than a single chunk.
    auto committed =
        co_await write_report(**writer, hidpp::per_key_commit_report(device_index, *feature_index));
    if (!committed) co_return committed;

    VLOG_DEBUG(kTarget, "set keyboard colour via 0x8080", log::field("device_index", device_index),
               log::field("feature_index", *feature_index), log::field("r", colour.r),
               log::field("g", colour.g), log::field("b", colour.b));
    co_return std::expected<void, HidError>{};
}

}  // namespace velmora::hid
