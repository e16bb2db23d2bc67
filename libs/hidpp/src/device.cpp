/*
 * Pings a device index over a shared HID++ channel to learn whether something answers there and
 * with which protocol version, then fills a table of feature handles for it. Device::open() sends
 * the ping and registers the Root handle; enumerate_features() starts from that handle, so it
 * needs a Device that open() returned. It asks Root where FeatureSet sits, then walks the device's
 * feature table slot by slot. Handles are stored by kind, and a later one replaces an earlier one
 * of the same kind.
 */
#include "hidpp/device.hpp"

#include <cstdio>
#include <cstdlib>

#include "velmora/base/log.hpp"

namespace hidpp {

namespace {
constexpr std::string_view kTarget = "hidpp::device";
constexpr std::uint8_t kPingFunction = 1;
}  // namespace

std::string DeviceError::display() const {
    switch (kind_) {
        case Kind::Channel:
            return "the HID++ channel returned an error";
        case Kind::DeviceNotFound:
            return "no HID++ device answered at this index";
        case Kind::UnsupportedProtocolVersion:
            return "the device does not speak HID++ 2.0";
    }
    return {};
}

std::string DeviceError::debug() const {
    switch (kind_) {
        case Kind::Channel:
            // Dereferences channel_, so an error of this kind must carry the channel's own error;
            // display() leaves that detail out.
            return "Channel(" + channel_->debug() + ")";
        case Kind::DeviceNotFound:
            return "DeviceNotFound";
        case Kind::UnsupportedProtocolVersion:
            return "UnsupportedProtocolVersion";
    }
    return {};
}

Device::Device(std::shared_ptr<HidppChannel> channel, DeviceIndex device_index,
               ProtocolVersion version)
    : channel_(std::move(channel)), device_index_(device_index), version_(version) {}

// Does not return: abort() ends the process without running static destructors, after the kind has
// gone to both the log and stderr.
void Device::missing_feature(FeatureKind kind) {
    VLOG_ERROR(kTarget, "feature handle not registered",
               velmora::log::field("kind", static_cast<unsigned>(kind)));
    std::fprintf(stderr, "fatal: feature handle of kind %u requested but not registered\n",
                 static_cast<unsigned>(kind));
    std::abort();
}

// Code that already holds the previous handle of this kind keeps it alive through its own
// shared_ptr.
void Device::insert_feature(FeatureKind kind, std::shared_ptr<const FeatureHandleBase> handle) {
    features_[index_of(kind)] = std::move(handle);
}

asio::awaitable<std::expected<Device, DeviceError>> Device::open(
    std::shared_ptr<HidppChannel> channel, DeviceIndex device_index) {
    const Hidpp20Header header{device_index, 0x00, kPingFunction, channel->next_software_id()};
    const Hidpp20Message ping = Hidpp20Message::short_message(header, {0, 0, 0});
    // match_response() lets through both the echo of the ping and a HID++ 1.0 rejection, so a
    // successful reply still has to be told apart below.
    auto reply = co_await channel->request(ping.to_message(), match_response(ping));
    if (!reply) co_return std::unexpected(DeviceError(reply.error()));

    const HidppMessage& r = *reply;
    // With software id 0xA an answered ping carries 0x00 and then 0x1A (function 1 in the high
    // nibble). A rejection carries the error sub-id in byte 2 instead, 0x1A in parameter 0 and the
    // error code in parameter 1.
    const bool same_header = r.device_index() == device_index && r.byte2() == 0x00 &&
                             r.byte3() == (kPingFunction << 4 | header.software_id);
    if (!same_header) {
        // A HID++ 1.0 device rejects sub-id 0x00 with "invalid sub-id"; any other code
        // (an empty receiver slot, for one) means nobody is there.
        if (r.type() == MessageType::Short && r.parameters()[1] == 0x01) {
            co_return std::unexpected(DeviceError::unsupported_protocol_version());
        }
        co_return std::unexpected(DeviceError::device_not_found());
    }

    // The channel is moved from here, so later code must reach it through the device. The first
    // two reply parameters are the major and minor protocol version.
    Device device(std::move(channel), device_index,
                  ProtocolVersion{r.parameters()[0], r.parameters()[1]});
    // Root sits at index 0 on every HID++ 2.0 device, which is why it needs no lookup.
    device.register_feature<Root>(0);
    co_return device;
}

std::shared_ptr<const FeatureSet> cache_feature_handle(Device& device, FeatureIndex feature_index) {
    return device.register_feature<FeatureSet>(feature_index);
}

// An empty optional means the device has no FeatureSet, which is not an error. A failed request
// ends the walk with its error, and handles inserted up to then stay in the device. The device is
// held by reference and must outlive the coroutine.
asio::awaitable<std::expected<std::optional<std::vector<FeatureTableEntry>>, Hidpp20Error>>
enumerate_features(Device& device) {
    using Result = std::optional<std::vector<FeatureTableEntry>>;
    const auto root = device.feature_by_type<Root>();
    auto record = co_await root_get_feature(*root, FeatureSet::id);
    if (!record) co_return std::unexpected(record.error());
    if (!*record) co_return Result{};

    const FeatureIndex set_index = (*record)->index;
    const auto feature_set = cache_feature_handle(device, set_index);
    auto count = co_await get_feature_count(*feature_set);
    if (!count) co_return std::unexpected(count.error());

    VLOG_TRACE(kTarget, "enumerating feature table",
               velmora::log::field("index", device.device_index()),
               velmora::log::field("count", *count));

    const FeatureCatalogue& catalogue = FeatureCatalogue::instance();
    std::vector<FeatureTableEntry> table;
    table.reserve(*count);
    // An int counter: a count of 255 must end after index 255.
    for (int i = 1; i <= *count; ++i) {
        const auto slot = static_cast<FeatureIndex>(i);
        auto entry = co_await get_feature_id(*feature_set, slot);
        if (!entry) co_return std::unexpected(entry.error());
        VLOG_TRACE(kTarget, "feature", velmora::log::field("index", device.device_index()),
                   velmora::log::field("slot", slot), velmora::log::hex_id_field("id", entry->id),
                   velmora::log::field("version", entry->version));
        // Recorded before the checks below, so the returned table also lists skipped and unknown
        // features.
        table.push_back(*entry);
        // Root and FeatureSet handles come from open() and cache_feature_handle(); a table
        // that lists them again must not replace them.
        if (slot == set_index || entry->id == Root::id || entry->id == FeatureSet::id) continue;
        const CatalogueRow* row = catalogue.find(entry->id);
        if (!row) continue;
        for (const CatalogueConstructor& c : row->constructors) {
            // A row can yield several handles: with minimum versions 0 and 2, a feature at version
            // 1 gets only the first, one at version 2 gets both.
            if (c.min_version > entry->version) continue;
            auto [kind, handle] = c.make(device.channel(), device.device_index(), slot);
            device.insert_feature(kind, std::move(handle));
        }
    }
    co_return Result(std::move(table));
}

}  // namespace hidpp
