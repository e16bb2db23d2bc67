#pragma once
// The library's fixed knowledge of HID++ 2.0 features: id to name, and for 40 of the 112
// features the constructor of the feature's typed handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace hidpp {

class HidppChannel;
class FeatureHandleBase;

// One key per typed handle; a device keeps at most one handle per kind.
enum class FeatureKind : std::uint8_t {
    Root,
    FeatureSet,
    DeviceInformation,
    DeviceTypeAndName,
    DeviceFriendlyName,
    UnifiedBattery,
    ChangeHost,
    HostsInfo,
    Backlight2,
    Illumination,
    ReprogControls5,
    PersistentRemappableAction,
    WirelessDeviceStatus,
    VerticalScrolling,
    SmartShiftWheel,
    SmartShiftWheelEnhanced,
    HiResWheel,
    Thumbwheel,
    MousePointer,
    AdjustableDpi,
    ExtendedAdjustableDpi,
    FnInversionWithDefaultState,
    FnInversionForMultiHostDevices,
    SolarKeyboardDashboard,
    DisableKeys,
    DisableKeysByUsage,
    DualPlatform,
    MultiPlatform,
    Crown,
    TouchpadRawXy,
    TouchMouseRawTouchPoints,
    BrightnessControl,
    AdjustableReportRate,
    ExtendedAdjustableReportRate,
    ColorLedEffects,
    RgbEffects,
    PerKeyLighting2,
    ModeStatus,
    Sidetone,
    Equalizer,
};
inline constexpr std::size_t kFeatureKindCount = 40;

using HandleEntry = std::pair<FeatureKind, std::shared_ptr<const FeatureHandleBase>>;
// Makes the typed handle (subscribing it to its notifications where the feature sends any).
using HandleConstructor = HandleEntry (*)(std::shared_ptr<HidppChannel> channel,
                                          std::uint8_t device_index, std::uint8_t feature_index);

struct CatalogueConstructor {
    HandleConstructor make;
    std::uint8_t min_version;
};

struct CatalogueRow {
    std::uint16_t id;
    std::string_view name;
    std::span<const CatalogueConstructor> constructors;
};

class FeatureCatalogue {
  public:
    // Built on first use, once even under concurrent first calls; never changed afterwards.
    static const FeatureCatalogue& instance();

    const CatalogueRow* find(std::uint16_t id) const;
    std::size_t size() const { return rows_.size(); }
    // All rows in build order.
    static std::span<const CatalogueRow> rows();

  private:
    FeatureCatalogue();
    std::unordered_map<std::uint16_t, const CatalogueRow*> rows_;
};

// The catalogued name of a feature id.
std::optional<std::string_view> feature_name(std::uint16_t id);

}  // namespace hidpp
