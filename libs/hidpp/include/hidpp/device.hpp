#pragma once
// One HID++ 2.0 device on a shared channel at one device index, with its typed feature
// handles: Root from the start, the others once resolved or enumerated.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hidpp/catalogue.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/feature_values.hpp"
#include "hidpp/features.hpp"
#include "hidpp/protocol.hpp"

namespace hidpp {

// The error of opening a device.
class DeviceError {
  public:
    enum class Kind : std::uint8_t { Channel, DeviceNotFound, UnsupportedProtocolVersion };

    DeviceError(ChannelError error) : kind_(Kind::Channel), channel_(std::move(error)) {}  // NOLINT
    static DeviceError device_not_found() { return DeviceError(Kind::DeviceNotFound); }
    static DeviceError unsupported_protocol_version() {
        return DeviceError(Kind::UnsupportedProtocolVersion);
    }

    Kind kind() const { return kind_; }
    const ChannelError* channel_error() const { return channel_ ? &*channel_ : nullptr; }

    std::string display() const;
    std::string debug() const;  // "Channel(Timeout)", "DeviceNotFound", ...

    friend bool operator==(const DeviceError&, const DeviceError&) = default;

  private:
    explicit DeviceError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<ChannelError> channel_;
};

struct ProtocolVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

// Used by one task at a time; copies share the channel and the handles.
class Device {
  public:
    // An empty device with no channel, so results and containers can hold one; every real
    // device comes from open().
    Device() = default;

    // Pings the device (Root function 1) to learn its protocol version.
    static asio::awaitable<std::expected<Device, DeviceError>> open(
        std::shared_ptr<HidppChannel> channel, DeviceIndex device_index);

    const std::shared_ptr<HidppChannel>& channel() const { return channel_; }
    DeviceIndex device_index() const { return device_index_; }
    ProtocolVersion protocol_version() const { return version_; }

    // The handle of type T; a device without one is a programming error (fatal). Meant for
    // Root, which every device has.
    template <class T>
    std::shared_ptr<const T> feature_by_type() const {
        auto handle = find_feature<T>();
        if (!handle) missing_feature(T::kind);
        return handle;
    }

    // The handle of type T if one was registered.
    template <class T>
    std::shared_ptr<const T> find_feature() const {
        return std::static_pointer_cast<const T>(features_[index_of(T::kind)]);
    }

    // Makes the handle of type T at `feature_index` (subscribed, where the feature sends
    // notifications) and stores it, replacing any handle of that type.
    template <class T>
    std::shared_ptr<const T> register_feature(FeatureIndex feature_index) {
        auto handle = std::make_shared<const T>(channel_, device_index_, feature_index);
        features_[index_of(T::kind)] = handle;
        return handle;
    }

    // Stores a handle under its kind, replacing (and dropping) any handle already there.
    void insert_feature(FeatureKind kind, std::shared_ptr<const FeatureHandleBase> handle);

  private:
    Device(std::shared_ptr<HidppChannel> channel, DeviceIndex device_index,
           ProtocolVersion version);
    static constexpr std::size_t index_of(FeatureKind kind) {
        return static_cast<std::size_t>(kind);
    }
    [[noreturn]] static void missing_feature(FeatureKind kind);

    std::array<std::shared_ptr<const FeatureHandleBase>, kFeatureKindCount> features_{};
    std::shared_ptr<HidppChannel> channel_;
    DeviceIndex device_index_ = kReceiverIndex;
    ProtocolVersion version_;
};

// Makes the FeatureSet handle at `feature_index` and stores it in the device.
std::shared_ptr<const FeatureSet> cache_feature_handle(Device& device, FeatureIndex feature_index);

// The device's feature table in order (entry k is feature index k + 1), registering the
// typed handles the catalogue offers. nullopt when the device has no FeatureSet.
asio::awaitable<std::expected<std::optional<std::vector<FeatureTableEntry>>, Hidpp20Error>>
enumerate_features(Device& device);

}  // namespace hidpp
