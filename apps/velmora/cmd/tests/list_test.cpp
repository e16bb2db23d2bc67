// The one-shot inventory's retry rule, the printed tree, and the `list` outcomes, against the
// simulator's device models in process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "cmd/inventory_snapshot.hpp"
#include "test_support.hpp"
#include "velmora/base/log.hpp"

namespace velmora::cli {
namespace {

using namespace hid::testing;
using hid::InventoryEntry;
using hid::PairedDevice;
using hid::testing::run;  // not the program entry of this namespace

// Compared with the logged text, so it has to follow any change to that message; otherwise the
// retry lists below come out empty.
constexpr std::string_view kRetry =
    "one-shot enumerate inventory incomplete or still changing \u2014 retrying";

// Holds a pointer to the world's access object, which a test may replace with a wrapper before the
// command runs. The 1 ms pause keeps the tests that need four passes quick.
DeviceContext context_for(World& w) {
    DeviceContext c;
    c.access = &w.access;
    c.scan = fast_options();
    c.pass_pause = 1ms;
    return c;
}

// The pairing count is set apart from the slots, so a receiver can claim more devices than it
// announces. The id is given in lower case here, while the printed tree shows it in upper case.
json unifying(json slots, unsigned pairing_count) {
    auto r = receiver_interface("unifying", "0xc52b", "1234abcd", std::move(slots));
    r["receiver"]["pairing_count"] = pairing_count;
    return r;
}

json one_unifying_mouse() {
    return json::array(
        {unifying_slot(1, "0x406a", "mouse", "MX Anywhere 2S", full_mouse_features(65))});
}

struct Passes {
    // Taken from the number of enumerations, as each pass enumerates once.
    int count;
    std::vector<std::string> attempts;  // the `attempt` field of each retry message
    bool all_complete;
};

// Runs one snapshot and gathers what the retry rule can be judged by. The enumeration counter is
// not reset here, so each call needs a fresh world.
Passes snapshot_passes(World& w) {
    // Must exist before the snapshot runs, and at debug level, or the retry messages are not
    // recorded.
    log::CaptureSink capture("velmora_hid::inventory=debug");
    auto snapshot = run(inventory_snapshot(context_for(w)));
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value;
    // the next line therefore tests the result again before reading it.
    EXPECT_TRUE(snapshot);
    Passes p{w.access.enumerations.load(), {}, snapshot && snapshot->all_complete};
    for (const auto& e : capture.find(kRetry, "velmora_hid::inventory")) {
        p.attempts.push_back(e.get("attempt").value_or("?"));
        EXPECT_EQ(e.get("all_complete"), "false");
    }
    return p;
}

// One pairing claimed and one device announced make the pass complete, so one enumeration is
// enough and no retry is logged.
TEST(InventorySnapshot, ACompleteFirstPassIsReturnedWithoutRetry) {
    World w(json::array({unifying(one_unifying_mouse(), 1)}));
    const auto p = snapshot_passes(w);
    EXPECT_EQ(p.count, 1);
    EXPECT_TRUE(p.attempts.empty());
    EXPECT_TRUE(p.all_complete);
}

TEST(InventorySnapshot, AnIncompleteHealthyPassEndsWhenTheNextEqualsIt) {
    // The receiver reports two pairings but announces one device: healthy, never complete.
    World w(json::array({unifying(one_unifying_mouse(), 2)}));
    const auto p = snapshot_passes(w);
    // The first pass is incomplete and logs attempt 1; the second finds the same inventory and
    // ends the loop, as further passes would bring nothing new. The result is returned as a
    // success but stays marked incomplete.
    EXPECT_EQ(p.count, 2);
    EXPECT_EQ(p.attempts, (std::vector<std::string>{"1"}));
    EXPECT_FALSE(p.all_complete);
}

TEST(InventorySnapshot, AChangingOrUnhealthyInventoryIsRetriedUpToTheFourthPass) {
    // Changing: the battery drops on every pass. Unhealthy: a Bolt receiver whose pairing
    // count disagrees with its slots fails its probe, so equal passes do not end the loop.
    struct Case {
        const char* name;
        json interfaces;
        bool changing;
    };
    // Both cases use up all passes for different reasons: in the first, no two neighbouring passes
    // are equal; in the second they are equal, but equality counts only for a healthy inventory.
    std::vector<Case> cases{
        {"changing", json::array({unifying(one_unifying_mouse(), 2)}), true},
        {"unhealthy", json::array({[] {
             auto r = receiver_interface(
                 "bolt", "0xc548", "8C1D4B2A99E04F21",
                 json::array({bolt_slot(1, "0xb034", "mouse", true, "a1b2c3d4", "MX Master 3S",
                                        full_mouse_features())}));
             // Two pairings claimed for a single slot is the disagreement that makes the Bolt
             // probe fail.
             r["receiver"]["pairing_count"] = 2u;
             return r;
         }()}),
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w(c.interfaces);
        // Declared before the hook that refers to it. It is lowered on every call of the hook, so
        // the start value must be larger than the number of calls in four passes, or the unsigned
        // value would wrap.
        std::atomic<unsigned> percent{90};
        if (c.changing) {
            // The battery read is the last request of a pass's device probe.
            w.access.on_write = [&](std::uint64_t, const platform::HidReport&) {
                // `fetch_sub` returns the value before the subtraction, so 1 is taken off again to
                // get the new one: the first call sets 89.
                const unsigned next = percent.fetch_sub(1) - 1;
                (void)w.world.configure_feature(sim::Target::by_key("unifying"), 1, 0x1004,
                                                {{"percent", next}});
            };
        }
        const auto p = snapshot_passes(w);
        // The hook refers to `percent`, which is destroyed before the world is, so it is removed
        // while both still exist.
        w.access.on_write = nullptr;
        EXPECT_EQ(p.count, 4);
        // Only three messages for four passes: the last pass is returned as it is, with no retry
        // after it.
        EXPECT_EQ(p.attempts, (std::vector<std::string>{"1", "2", "3"}));
    }
}

// A failed enumeration is not treated like an incomplete inventory: the count of 1 shows that it
// is not tried again.
TEST(InventorySnapshot, AScanErrorIsReturnedAtOnce) {
    World w(json::array({unifying(one_unifying_mouse(), 1)}));
    w.access.fail_enumeration = true;
    auto snapshot = run(inventory_snapshot(context_for(w)));
    EXPECT_FALSE(snapshot);
    EXPECT_EQ(w.access.enumerations.load(), 1);
}

// --- the printed tree ---

PairedDevice slot(std::uint8_t n, std::optional<std::string> name, bool online = true) {
    PairedDevice d;
    d.slot = n;
    d.name = std::move(name);
    d.online = online;
    return d;
}

// The values test the padding: unit id byte 0x0a must print as "0a", and the unused third model id
// as "0000" instead of being left out.
hid::DeviceModelInfo model(hid::DeviceTransports transports, std::optional<std::string> serial) {
    hid::DeviceModelInfo m;
    m.serial_number = std::move(serial);
    m.unit_id = {0x0a, 0xb1, 0x00, 0xff};
    m.transports = transports;
    m.model_ids = {0xb034, 0x4082, 0x0000};
    m.extended_model_id = 0x0c;
    return m;
}

std::string printed(const InventoryEntry& entry) {
    std::ostringstream out;
    print_inventory_entry(entry, out);
    return out.str();
}

TEST(PrintInventoryEntry, AReceiverWithTwoSlotsOfWhichTheFirstHasModelInformation) {
    // The first slot has every field set and the second almost none, so one tree shows both the
    // full texts and their substitutes: "Unknown device", "Unknown", "?" and a dash. The filled
    // and hollow circles stand for online and offline.
    auto first = slot(1, "MX Master 3S");
    first.wpid = 0xb034;
    first.kind = hid::DeviceType::Mouse;
    first.battery =
        hidpp::BatteryState{85, hidpp::BatteryLevel::Good, hidpp::ChargingStatus::ChargingSlow};
    first.model_info = model({true, true, true, true}, "2149LZ0A5T18");
    auto second = slot(3, std::nullopt, false);
    // With a slot still to follow, the model line under the first one keeps the vertical bar; the
    // last slot gets the corner sign.
    InventoryEntry e{"Logi Bolt Receiver", {0x046d, 0xc548, "8C1D4B2A99E04F21", {first, second}}};
    EXPECT_EQ(printed(e),
              "Logi Bolt Receiver (8C1D4B2A99E04F21, vid=046d pid=c548)\n"
              "  \u251c\u2500 slot 1 \u25cf MX Master 3S (Mouse, wpid=b034, battery=85% Good "
              "(ChargingSlow))\n"
              "  \u2502       model_ids=[b034,4082,0000] ext=0c serial=2149LZ0A5T18 "
              "unit_id=0ab100ff transports=usb+equad+btle+bt\n"
              "  \u2514\u2500 slot 3 \u25cb Unknown device (Unknown, wpid=?, battery=\u2014)\n");
}

TEST(PrintInventoryEntry, DirectDeviceEmptyEntryAndEscapedDeviceText) {
    auto direct = slot(0xFF, "G512\x1b[31m");
    direct.kind = hid::DeviceType::Keyboard;
    direct.model_info = model({}, std::nullopt);
    struct Case {
        InventoryEntry entry;
        std::string expected;
    };
    // In the first case the only slot is also the last, so its model line is indented by spaces
    // where the bar would be. Absent serial, transports and unique id each print a dash. An entry
    // without slots gets a line of its own.
    const Case cases[] = {
        {{"G512\n", {0x046d, 0x0c34, std::nullopt, {direct}}},
         "G512\\n (\u2014, vid=046d pid=0c34)\n"
         "  \u2514\u2500 slot 255 \u25cf G512\\u{1b}[31m (Keyboard, wpid=?, battery=\u2014)\n"
         "          model_ids=[b034,4082,0000] ext=0c serial=\u2014 unit_id=0ab100ff "
         "transports=\u2014\n"},
        {{"Unifying Receiver", {0x046d, 0xc52b, "1234ABCD", {}}},
         "Unifying Receiver (1234ABCD, vid=046d pid=c52b)\n  \u2514\u2500 no paired devices\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(printed(c.entry), c.expected);
}

// --- the command ---

TEST(ListCommand, EntriesAreSeparatedByOneEmptyLine) {
    // A receiver and a wired device give two entries, the least that can show a separator.
    World w(json::array({unifying(one_unifying_mouse(), 1),
                         direct_interface("g502", "G502 X", "0xc099", full_mouse_features(60))}));
    std::ostringstream out;
    auto listed = run(run_list(context_for(w), out));
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, ListOutcome::Listed);
    const auto text = out.str();
    EXPECT_TRUE(text.starts_with("Unifying Receiver (1234ABCD, vid=046d pid=c52b)\n")) << text;
    // Two newlines before the second entry are the end of the first tree and one empty line. The
    // checks after it rule out a second empty line and one after the last entry.
    EXPECT_NE(text.find("\n\nG502 X (\u2014, vid=046d pid=c099)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
    EXPECT_FALSE(text.ends_with("\n\n"));
}

TEST(ListCommand, NoDeviceAndScanFailure) {
    World w(json::array());
    std::ostringstream out;
    auto none = run(run_list(context_for(w), out));
    ASSERT_TRUE(none);
    // Finding no device is a value and not an error, so the caller can tell it from a failed scan.
    EXPECT_EQ(*none, ListOutcome::NoDevice);
    const std::string notes = out.str();
    EXPECT_TRUE(notes.starts_with("No Logitech HID++ devices found.\n\nNotes:\n  - On macOS"));
    // Fixes the length of the text: the heading, an empty line, "Notes:" and three further lines.
    EXPECT_EQ(std::ranges::count(notes, '\n'), 6);

    w.access.fail_enumeration = true;
    // A fresh stream, because the first one already holds the notes and could not show that a
    // failed scan prints nothing.
    std::ostringstream nothing;
    auto failed = run(run_list(context_for(w), nothing));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed to enumerate HID++ devices");
    // The command puts its own message on top and keeps the scan error and its cause beneath it,
    // outermost first.
    EXPECT_EQ(failed.error().causes(),
              (std::vector<std::string>{"HID transport error", "enumeration failed"}));
    EXPECT_EQ(nothing.str(), "");
}

// The simulated interfaces, of which the chosen ones refuse every open as the system does for
// lack of access rights.
class RefusingAccess final : public platform::HidAccess {
  public:
    // Keeps a reference to the inner access, which must outlive this object; the list of refused
    // ids is its own.
    RefusingAccess(platform::HidAccess& inner, std::vector<std::uint64_t> refused)
        : inner_(inner), refused_(std::move(refused)) {}
    // Refused nodes are still enumerated. The refusal has to come from `open`, otherwise the
    // inventory would just look empty.
    std::expected<std::vector<platform::HidDeviceInfo>, platform::HidError> enumerate() override {
        return inner_.enumerate();
    }
    std::expected<platform::HidOpened, platform::HidError> open(
        const platform::HidDeviceInfo& info) override {
        if (std::ranges::find(refused_, info.id) == refused_.end()) return inner_.open(info);
        // The path is built from the low byte of the id. The test builds its expected message in
        // the same way, so the two have to change together.
        return std::unexpected(platform::HidError::access_denied(
            "/dev/hidraw" + std::to_string(info.id & 0xFF), "Permission denied"));
    }
    base::QueueReceiver<platform::HotplugEvent> watch_hotplug() override {
        return inner_.watch_hotplug();
    }

  private:
    platform::HidAccess& inner_;
    std::vector<std::uint64_t> refused_;
};

TEST(ListCommand, NodesRefusedForLackOfAccessRightsAreNamedAsAnError) {
    World w(json::array({unifying(one_unifying_mouse(), 1),
                         direct_interface("g502", "G502 X", "0xc099", full_mouse_features(60))}));
    const auto receiver = w.id("unifying"), mouse = w.id("g502");
    struct Case {
        const char* name;
        std::vector<std::uint64_t> refused;
        std::optional<std::string> message;  // nullopt: listed as usual
    };
    // The error is due only when nothing at all could be opened. As soon as one node can be read,
    // the inventory is listed as usual and the refused node does not fail the command.
    const std::vector<Case> cases{
        {"all refused",
         {receiver, mouse},
         "no HID++ device could be opened: access to /dev/hidraw" +
             std::to_string(receiver & 0xFF) + ", /dev/hidraw" + std::to_string(mouse & 0xFF) +
             " was refused"},
        {"one refused, the other listed", {mouse}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RefusingAccess access(w.access, c.refused);
        auto context = context_for(w);
        // Puts the refusing wrapper in place of the world's own access, which `context_for` had
        // set.
        context.access = &access;
        std::ostringstream out;
        auto listed = run(run_list(context, out));
        if (!c.message) {
            ASSERT_TRUE(listed);
            EXPECT_EQ(*listed, ListOutcome::Listed);
            EXPECT_TRUE(out.str().starts_with("Unifying Receiver (")) << out.str();
            continue;
        }
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().message(), *c.message);
        // The cause tells the user what to do about it, while the message names the nodes in
        // question.
        EXPECT_EQ(listed.error().causes(),
                  (std::vector<std::string>{"read and write access to /dev/hidraw* is needed (the "
                                            "README says how to grant it)"}));
        EXPECT_EQ(out.str(), "");  // not the notes of an empty desk
    }
}

TEST(ListCommand, AnEmptyDeskStaysEmptyWhenANonAccessOpenFailureIsAllThereIs) {
    // Only refusals for lack of access rights turn "no device" into an error.
    World w(json::array({direct_interface("g502", "G502 X", "0xc099", full_mouse_features(60))}));
    // Every open of the only interface fails, but with "busy" instead of a refusal, so the outcome
    // stays NoDevice.
    w.set_faults("g502", std::nullopt, R"({"open_failures": "always", "open_error": "busy"})");
    std::ostringstream out;
    auto none = run(run_list(context_for(w), out));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, ListOutcome::NoDevice);
}

}  // namespace
}  // namespace velmora::cli
