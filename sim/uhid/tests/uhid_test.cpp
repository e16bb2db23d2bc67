// The kernel-facing shapes of the uhid front-end: report descriptors and DJ answers.

#include "velmora/sim/uhid.hpp"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <map>
#include <set>

#include "velmora/base/hid_descriptor.hpp"

namespace velmora::sim::uhid {
namespace {

using base::TopLevelCollection;

// Sets just the fields that choose a shape, plus a vendor id; the rest keep their defaults.
InterfaceInfo interface(std::uint16_t page, std::uint16_t usage) {
    InterfaceInfo i;
    i.vendor_id = 0x046D;
    i.usage_page = page;
    i.usage = usage;
    return i;
}

// Builds each shape and parses the descriptor back, so the test checks what a HID parser sees and
// not the exact bytes.
TEST(UhidShape, CollectionsReportIdsAndBusOfEachKindOfInterface) {
    struct Case {
        const char* name;
        InterfaceInfo info;
        bool receiver, unifying;
        std::vector<TopLevelCollection> collections;
        std::set<std::uint8_t> input_ids;
        std::uint16_t bus;
    };
    // The first three cases share the same page and usage and differ only in the flags, which
    // shows that the flags decide before the usage does.
    const std::vector<Case> cases{
        {"unifying receiver",
         interface(0xFF00, 0x0002),
         true,
         true,
         {{0x0001, 0x0006}, {0x0001, 0x0002}, {0xFF00, 0x0001}, {0xFF00, 0x0002}, {0xFF00, 0x0004}},
         {0x01, 0x02, 0x10, 0x11, 0x20, 0x21},
         BUS_USB},
        {"bolt receiver",
         interface(0xFF00, 0x0002),
         true,
         false,
         {{0x0001, 0x0006}, {0x0001, 0x0002}, {0xFF00, 0x0001}, {0xFF00, 0x0002}},
         {0x01, 0x02, 0x10, 0x11},
         BUS_USB},
        {"wired device",
         interface(0xFF00, 0x0002),
         false,
         false,
         {{0xFF00, 0x0001}, {0xFF00, 0x0002}},
         {0x10, 0x11},
         BUS_USB},
        {"bluetooth LE device",
         interface(0xFF43, 0x0202),
         false,
         false,
         {{0xFF43, 0x0202}},
         {0x11},
         BUS_BLUETOOTH},
        {"bluetooth device with short reports",
         interface(0xFF43, 0x0602),
         false,
         false,
         {{0xFF43, 0x0602}},
         {0x10, 0x11},
         BUS_BLUETOOTH},
        {"plain mouse collection",
         interface(0x0001, 0x0002),
         false,
         false,
         {{0x0001, 0x0002}},
         {0x02},
         BUS_USB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shape = shape_of(c.info, c.receiver, c.unifying);
        EXPECT_EQ(shape.bus, c.bus);
        // Holds for the whole table because the one case with `unifying` set is also a receiver.
        EXPECT_EQ(shape.dj, c.unifying);
        auto parsed = base::parse_report_descriptor(shape.descriptor);
        // Stops the test on a descriptor that can't be parsed, since the checks below dereference
        // the result.
        ASSERT_TRUE(parsed) << parsed.error().display();
        // Compares vectors, so the order of the collections counts as well.
        EXPECT_EQ(parsed->collections, c.collections);
        // A set, because one report id can have several input fields, such as a mouse's buttons
        // and axes.
        std::set<std::uint8_t> ids;
        for (const auto& f : parsed->fields)
            if (f.kind == base::ReportKind::Input && f.report_id) ids.insert(*f.report_id);
        EXPECT_EQ(ids, c.input_ids);
        // HID++ reports are 7 and 20 bytes with their id; DJ reports 15 and 32.
        const std::map<std::uint8_t, std::uint32_t> sizes{
            {0x10, 7}, {0x11, 20}, {0x20, 15}, {0x21, 32}};
        // Ids 0x01 and 0x02 aren't in the size table and are passed over. The sum below works for
        // the others because each has a single input field.
        for (const auto& f : parsed->fields) {
            if (!f.report_id || f.kind != base::ReportKind::Input) continue;
            if (auto it = sizes.find(*f.report_id); it != sizes.end()) {
                // Bits to bytes plus one for the id: 8 * 19 / 8 + 1 = 20 for 0x11, and 8 * 31 / 8
                // + 1 = 32 for 0x21.
                EXPECT_EQ(f.report_size * f.report_count / 8 + 1, it->second) << int(it->first);
            }
        }
    }
}

TEST(UhidDj, PairedDevicesAreAnnouncedOneReportEachAndOtherCommandsAreSilent) {
    // Slots 1 and 3 leave a gap, so an answer built from list positions instead of slot numbers
    // would fail. Slot 3 is offline and is announced all the same.
    const std::vector<DjSlot> slots{{1, 0x406a, true, false}, {3, 0x4075, false, true}};
    const std::vector<std::uint8_t> get_paired{0x20, 0xFF, 0x81, 0, 0, 0, 0, 0,
                                               0,    0,    0,    0, 0, 0, 0};
    auto answer = dj_answer(get_paired, slots);
    ASSERT_TRUE(answer);
    // Byte 3 is 1 while more reports follow and 0 in the last. The wpid is low byte first, 0x406a
    // as 6a 40. The report bits are 0x04 for the mouse (1 << 2) and 0x1a for the keyboard (2 + 8 +
    // 16).
    const std::vector<Bytes> expected{
        {0x20, 0x01, 0x41, 0x01, 0x6a, 0x40, 0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0},
        {0x20, 0x03, 0x41, 0x00, 0x75, 0x40, 0x1a, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(*answer, expected);

    // No slots still gives one report, so the driver learns that the list is empty instead of
    // getting no answer.
    auto empty = dj_answer(get_paired, {});
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ((*empty)[0][2], 0x41);
    EXPECT_EQ((*empty)[0][3], 0x02);  // the device list is empty

    const std::vector<std::uint8_t> switch_mode{0x20, 0xFF, 0x80, 0x3F, 0x0A, 0, 0, 0,
                                                0,    0,    0,    0,    0,    0, 0};
    // An empty list, not nullopt: the command is recognised and mustn't be passed on to the model.
    EXPECT_EQ(dj_answer(switch_mode, slots), std::vector<Bytes>{});
    EXPECT_EQ(dj_answer(std::vector<std::uint8_t>{0x10, 0xFF, 0x81, 0x02, 0, 0, 0}, slots),
              std::nullopt);  // HID++ goes to the model
    // Shorter than the three bytes that hold id, index and type, so it is no DJ command.
    EXPECT_EQ(dj_answer(std::vector<std::uint8_t>{0x20}, slots), std::nullopt);

    // Byte 3 is 1 for a lost link, and the report is zero-filled to its 15 bytes.
    EXPECT_EQ(dj_connection_status(2, false),
              (Bytes{0x20, 0x02, 0x42, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace velmora::sim::uhid
