/*
 * Checks the feature catalogue as a table: its size, names, minimum versions and constructors. The
 * tests walk all rows where a rule applies to each of them, and look up chosen IDs where exact
 * values matter. The last test opens a fake channel, because constructors need one to make
 * handles.
 */
#include "hidpp/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fake_devices.hpp"
#include "hidpp/features.hpp"

namespace hidpp {
namespace {

TEST(FeatureCatalogue, SizeAndUniqueness) {
    const auto& catalogue = FeatureCatalogue::instance();
    EXPECT_EQ(catalogue.size(), 112u);
    std::set<std::uint16_t> ids;
    std::size_t with_constructor = 0;
    for (const CatalogueRow& row : FeatureCatalogue::rows()) {
        // insert() reports false for an ID already seen, so a duplicate is named here and not just
        // noticed in the final count.
        EXPECT_TRUE(ids.insert(row.id).second) << std::hex << row.id;
        EXPECT_LE(row.constructors.size(), 1u);
        with_constructor += row.constructors.empty() ? 0 : 1;
    }
    EXPECT_EQ(ids.size(), 112u);
    // Goes up with each feature that gains a constructor, so adding one means updating this
    // number.
    EXPECT_EQ(with_constructor, 40u);
}

TEST(FeatureCatalogue, NamesAndLookups) {
    const std::pair<std::uint16_t, const char*> known[] = {
        {0x0000, "Root"},
        {0x0001, "FeatureSet"},
        {0x0003, "DeviceInformation"},
        {0x00C3, "DfuControlBolt"},
        {0x1004, "UnifiedBattery"},
        {0x1B04, "ReprogControls5"},
        {0x1D4B, "WirelessDeviceStatus"},
        {0x2111, "SmartShiftWheelEnhanced"},
        {0x2121, "HiResWheel"},
        {0x2201, "AdjustableDpi"},
        {0x40A3, "FnInversionForMultiHostDevices"},
        {0x6110, "TouchMouseRawTouchPoints"},
        {0x8080, "PerKeyLighting"},
        {0x8320, "HeadsetOut"},
    };
    for (const auto& [id, name] : known) EXPECT_EQ(feature_name(id), std::string_view(name));
    EXPECT_FALSE(feature_name(0x1E00));
    EXPECT_FALSE(FeatureCatalogue::instance().find(0xFFFF));
    // A feature can be listed by name without having a constructor.
    EXPECT_TRUE(FeatureCatalogue::instance().find(0x8080)->constructors.empty());
}

TEST(FeatureCatalogue, MinimumVersions) {
    const std::pair<std::uint16_t, std::uint8_t> gated[] = {
        {0x1815, 2}, {0x1982, 3}, {0x4531, 1}, {0x8040, 1}, {0x8090, 1}, {0x8300, 1}, {0x8310, 2},
    };
    for (const CatalogueRow& row : FeatureCatalogue::rows()) {
        if (row.constructors.empty()) continue;
        // Rows absent from the list above must ask for version 0, so a new version limit fails
        // here until it is listed.
        std::uint8_t expected = 0;
        for (const auto& [id, v] : gated) {
            if (id == row.id) expected = v;
        }
        EXPECT_EQ(row.constructors[0].min_version, expected) << row.name;
    }
}

TEST(FeatureCatalogue, ConstructorsMakeOneHandleKindEach) {
    auto transport = std::make_shared<testing::FakeTransport>();
    auto channel = testing::open_fake_channel(transport);
    // Stops the test early, as the handles below are made from this channel.
    ASSERT_TRUE(channel);
    std::set<FeatureKind> kinds;
    for (const CatalogueRow& row : FeatureCatalogue::rows()) {
        for (const auto& c : row.constructors) {
            // Device index and feature index differ on purpose: with equal values, swapped
            // arguments would go unnoticed.
            auto [kind, handle] = c.make(channel, 0x03, 0x09);
            EXPECT_TRUE(kinds.insert(kind).second) << row.name;
            ASSERT_TRUE(handle) << row.name;
            EXPECT_EQ(handle->feature_index(), 0x09);
            EXPECT_EQ(handle->device_index(), 0x03);
            EXPECT_EQ(handle->channel(), channel);
        }
    }
    // Together with the uniqueness check above, this shows that no feature kind is left without a
    // constructor.
    EXPECT_EQ(kinds.size(), kFeatureKindCount);
    EXPECT_EQ(FeatureCatalogue::instance().find(0x2201)->constructors[0].make(channel, 1, 1).first,
              AdjustableDpi::kind);
}

}  // namespace
}  // namespace hidpp
