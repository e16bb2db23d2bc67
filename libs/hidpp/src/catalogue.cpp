/*
 * Keeps the fixed table of HID++ 2.0 feature ids with their names and, for some of them, a
 * constructor that builds a typed handle on a channel. The table is a function-local static array;
 * a single catalogue object indexes it by id on first use and stores pointers into it rather than
 * copies. Lookups go through that index and give back a row or just its name. Nothing changes
 * after construction, so rows, names and pointers stay valid until static destruction at program
 * exit.
 */
#include "hidpp/catalogue.hpp"

#include "hidpp/features.hpp"

namespace hidpp {

namespace {

// Instantiated once per handle type, which gives all of them the same plain function signature;
// that is what lets one table hold constructors for unrelated classes.
template <class T>
HandleEntry make_handle(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index,
                        std::uint8_t feature_index) {
    // Kind and object come from the same T, so the tag matches the object stored beside it.
    // make_shared<const T> also records how to destroy a T, so the right destructor runs even if
    // the pointer is later held as another type. The channel is moved on, and the caller's
    // reference passes to the handle.
    return {T::kind, std::make_shared<const T>(std::move(channel), device_index, feature_index)};
}

// A one-element array for each pair of T and MinVersion. Being a namespace-scope variable it has
// static storage, so a row can refer to it without owning it. The HostsInfo row, for example, uses
// the array holding make_handle<HostsInfo> and 2.
template <class T, std::uint8_t MinVersion>
inline constexpr CatalogueConstructor kConstructor[] = {{&make_handle<T>, MinVersion}};

// A row with the handle constructor of T; the id must be the handle type's own.
template <class T, std::uint16_t Id, std::uint8_t MinVersion = 0>
constexpr CatalogueRow typed(std::string_view name) {
    // A mistyped id stops the build: typed<Root, 0x0001> would not compile, since 0x0001 is not
    // Root::id. Rows written as plain braces have no handle type and so get no such check.
    static_assert(Id == T::id, "the row's id must be the handle type's own");
    // Rows that leave MinVersion out get 0, as Root does; Backlight2 passes 3.
    return CatalogueRow{Id, name, kConstructor<T, MinVersion>};
}

// Returns the first row and stores the number of rows in `count`; the two are only meaningful
// together.
const CatalogueRow* all_rows(std::size_t& count) {
    // Static because the catalogue keeps addresses of these elements; a table on the stack would
    // leave them dangling. Rows with {} have an id and a name but no handle constructor. Ids
    // ascend and none repeats; lookup does not rely on the order, but a repeated id would hide the
    // earlier row.
    static const CatalogueRow kRows[] = {
        typed<Root, 0x0000>("Root"),
        typed<FeatureSet, 0x0001>("FeatureSet"),
        {0x0002, "FeatureInfo", {}},
        typed<DeviceInformation, 0x0003>("DeviceInformation"),
        {0x0004, "UnitId", {}},
        typed<DeviceTypeAndName, 0x0005>("DeviceTypeAndName"),
        {0x0006, "DeviceGroups", {}},
        typed<DeviceFriendlyName, 0x0007>("DeviceFriendlyName"),
        {0x0008, "KeepAlive", {}},
        {0x0020, "ConfigChange", {}},
        {0x0021, "UniqueRandomId", {}},
        {0x0030, "TargetSoftware", {}},
        {0x0080, "WirelessSignalStrength", {}},
        {0x00C0, "DfuControlLegacy", {}},
        {0x00C1, "DfuControlUnsigned", {}},
        {0x00C2, "DfuControlSigned", {}},
        {0x00C3, "DfuControlBolt", {}},
        {0x00D0, "Dfu", {}},
        {0x00D1, "DfuResumable", {}},
        {0x1000, "BatteryStatus", {}},
        {0x1001, "BatteryVoltage", {}},
        typed<UnifiedBattery, 0x1004>("UnifiedBattery"),
        {0x1010, "ChargingControl", {}},
        {0x1300, "LedControl", {}},
        {0x1800, "GenericTest", {}},
        {0x1802, "DeviceReset", {}},
        {0x1805, "OobState", {}},
        {0x1806, "ConfigDeviceProps", {}},
        typed<ChangeHost, 0x1814>("ChangeHost"),
        typed<HostsInfo, 0x1815, 2>("HostsInfo"),
        {0x1981, "Backlight1", {}},
        typed<Backlight2, 0x1982, 3>("Backlight2"),
        {0x1983, "Backlight3", {}},
        typed<Illumination, 0x1990>("Illumination"),
        {0x19B0, "HapticFeedback", {}},
        {0x19C0, "ForceSensingButton", {}},
        {0x1A00, "PresenterControl", {}},
        {0x1A01, "Sensor3D", {}},
        {0x1B00, "ReprogControls", {}},
        {0x1B01, "ReprogControls2", {}},
        {0x1B02, "ReprogControls3", {}},
        {0x1B03, "ReprogControls4", {}},
        typed<ReprogControls5, 0x1B04>("ReprogControls5"),
        {0x1BC0, "ReportHidUsages", {}},
        typed<PersistentRemappableAction, 0x1C00>("PersistentRemappableAction"),
        typed<WirelessDeviceStatus, 0x1D4B>("WirelessDeviceStatus"),
        {0x1DF0, "RemainingPairings", {}},
        {0x1F1F, "FirmwareProperties", {}},
        {0x1F20, "AdcMeasurement", {}},
        {0x2001, "SwapLeftRightButton", {}},
        {0x2005, "ButtonSwapCancel", {}},
        {0x2006, "PointerAxesOrientation", {}},
        typed<VerticalScrolling, 0x2100>("VerticalScrolling"),
        typed<SmartShiftWheel, 0x2110>("SmartShiftWheel"),
        typed<SmartShiftWheelEnhanced, 0x2111>("SmartShiftWheelEnhanced"),
        {0x2120, "HighResolutionScrolling", {}},
        typed<HiResWheel, 0x2121>("HiResWheel"),
        {0x2130, "RatchetWheel", {}},
        typed<Thumbwheel, 0x2150>("Thumbwheel"),
        typed<MousePointer, 0x2200>("MousePointer"),
        typed<AdjustableDpi, 0x2201>("AdjustableDpi"),
        typed<ExtendedAdjustableDpi, 0x2202>("ExtendedAdjustableDpi"),
        {0x2205, "PointerMotionScaling", {}},
        {0x2230, "SensorAngleSnapping", {}},
        {0x2240, "SurfaceTuning", {}},
        {0x2250, "XyStats", {}},
        {0x2251, "WheelStats", {}},
        {0x2400, "HybridTrackingEngine", {}},
        {0x40A0, "FnInversion", {}},
        typed<FnInversionWithDefaultState, 0x40A2>("FnInversionWithDefaultState"),
        typed<FnInversionForMultiHostDevices, 0x40A3>("FnInversionForMultiHostDevices"),
        {0x4100, "Encryption", {}},
        {0x4220, "LockKeyState", {}},
        typed<SolarKeyboardDashboard, 0x4301>("SolarKeyboardDashboard"),
        {0x4520, "KeyboardLayout", {}},
        typed<DisableKeys, 0x4521>("DisableKeys"),
        typed<DisableKeysByUsage, 0x4522>("DisableKeysByUsage"),
        typed<DualPlatform, 0x4530>("DualPlatform"),
        typed<MultiPlatform, 0x4531, 1>("MultiPlatform"),
        {0x4540, "KeyboardInternationalLayouts", {}},
        typed<Crown, 0x4600>("Crown"),
        {0x6010, "TouchpadFwItems", {}},
        {0x6011, "TouchpadSwItems", {}},
        {0x6012, "TouchpadWin8FwItems", {}},
        {0x6020, "TapEnable", {}},
        {0x6021, "TapEnableExtended", {}},
        {0x6030, "CursorBallistic", {}},
        {0x6040, "TouchpadResolutionDivider", {}},
        typed<TouchpadRawXy, 0x6100>("TouchpadRawXy"),
        typed<TouchMouseRawTouchPoints, 0x6110>("TouchMouseRawTouchPoints"),
        {0x6120, "BtTouchMouseSettings", {}},
        {0x6500, "Gestures1", {}},
        {0x6501, "Gestures2", {}},
        {0x8010, "GamingGKeys", {}},
        {0x8020, "GamingMKeys", {}},
        {0x8030, "MacroRecord", {}},
        typed<BrightnessControl, 0x8040, 1>("BrightnessControl"),
        typed<AdjustableReportRate, 0x8060>("AdjustableReportRate"),
        typed<ExtendedAdjustableReportRate, 0x8061>("ExtendedAdjustableReportRate"),
        typed<ColorLedEffects, 0x8070>("ColorLedEffects"),
        typed<RgbEffects, 0x8071>("RgbEffects"),
        {0x8080, "PerKeyLighting", {}},
        typed<PerKeyLighting2, 0x8081>("PerKeyLighting2"),
        typed<ModeStatus, 0x8090, 1>("ModeStatus"),
        {0x8100, "OnboardProfiles", {}},
        {0x8110, "MouseButtonFilter", {}},
        {0x8111, "LatencyMonitoring", {}},
        {0x8120, "GamingAttachments", {}},
        {0x8123, "ForceFeedback", {}},
        typed<Sidetone, 0x8300, 1>("Sidetone"),
        typed<Equalizer, 0x8310, 2>("Equalizer"),
        {0x8320, "HeadsetOut", {}},
    };
    // The length has to be taken here, where the array type is still known; the return turns the
    // array into a bare pointer.
    count = std::size(kRows);
    return kRows;
}

}  // namespace

// The full table in its written order, independent of the id index, so the constructor can call it
// before the index exists.
std::span<const CatalogueRow> FeatureCatalogue::rows() {
    std::size_t count = 0;
    const CatalogueRow* first = all_rows(count);
    return {first, count};
}

FeatureCatalogue::FeatureCatalogue() {
    const auto list = rows();
    // Makes room for every row once, so the inserts below need not regrow the index. The loop must
    // bind by reference: &row is then the address of the static element, while a copy's address
    // would die with each pass.
    rows_.reserve(list.size());
    // In build order; a later row with the same id would replace the earlier one.
    for (const CatalogueRow& row : list) rows_.insert_or_assign(row.id, &row);
}

const FeatureCatalogue& FeatureCatalogue::instance() {
    // Built on the first call; C++ guarantees that concurrent first callers wait for one
    // construction. The object is const, so later lookups need no lock.
    static const FeatureCatalogue catalogue;
    return catalogue;
}

// Null for an id outside the table, so callers must test the result. A found row belongs to the
// static table and must not be freed.
const CatalogueRow* FeatureCatalogue::find(std::uint16_t id) const {
    const auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : it->second;
}

// Works for rows with or without a handle constructor: 0x2121 gives "HiResWheel" and 0x1000 gives
// "BatteryStatus", while 0x0009 has no row and gives nullopt. The view points at a string literal,
// so it may be kept without copying.
std::optional<std::string_view> feature_name(std::uint16_t id) {
    const CatalogueRow* row = FeatureCatalogue::instance().find(id);
    if (!row) return std::nullopt;
    return row->name;
}

}  // namespace hidpp
