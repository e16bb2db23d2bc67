/*
 * Checks that equality of inventory entries reaches down through the receiver to its devices, so a
 * change of one battery percent, of list order or of an optional uid makes the values differ.
 */
#include "velmora/hid/inventory/records.hpp"

#include <gtest/gtest.h>

namespace velmora::hid {
namespace {

InventoryEntry receiver_with_battery(std::uint8_t percent) {
    PairedDevice d;
    d.slot = 1;
    d.name = "MX Master 3S";
    d.kind = DeviceType::Mouse;
    d.online = true;
    d.battery =
        hidpp::BatteryState{percent, hidpp::BatteryLevel::Good, hidpp::ChargingStatus::Discharging};
    return {"Logi Bolt Receiver", {0x046D, 0xC548, "uid", {d}}};
}

TEST(InventoryRecords, BatteryPercentMakesEntriesDiffer) {
    EXPECT_EQ(receiver_with_battery(50), receiver_with_battery(50));
    EXPECT_NE(receiver_with_battery(50), receiver_with_battery(51));
}

TEST(InventoryRecords, ListOrderMatters) {
    auto a = receiver_with_battery(1);
    auto b = receiver_with_battery(2);
    // Vectors compare element by element, so the same two entries in swapped order are unequal.
    EXPECT_NE((std::vector{a, b}), (std::vector{b, a}));
}

TEST(InventoryRecords, AbsentEqualsOnlyAbsent) {
    auto a = receiver_with_battery(1);
    auto b = a;
    // An optional without a value is unequal to one that holds any string, here the "uid" still in
    // a.
    b.receiver.receiver_uid.reset();
    EXPECT_NE(a, b);
    b.receiver.receiver_uid = "";
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmora::hid
