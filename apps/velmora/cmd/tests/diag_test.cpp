// Target selection, the feature-table and control dumps, and the `diag` dispatch, against the
// simulator's device models in process.

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/diag_bodies.hpp"
#include "cmd/diag_target.hpp"
#include "test_support.hpp"
#include "velmora/base/log.hpp"

namespace velmora::cli {
namespace {

using namespace hid::testing;
using hid::testing::run;  // not the program entry of this namespace

// The expected texts below spell this id out, so a change here has to be made there as well.
constexpr const char* kUid = "8C1D4B2A99E04F21";

// The context only points at the world's access object, so the world must outlive every command
// run with it. The fast scan options and the 1 ms pause keep repeated inventory passes short.
DeviceContext context_for(World& w) {
    DeviceContext c;
    c.access = &w.access;
    c.scan = fast_options();
    c.pass_pause = 1ms;
    return c;
}

// A feature table whose 0x1b04 entry carries the given controls, so that a test decides the exact
// rows and flags that the control dump reads.
json controls_features(json controls) {
    return json::array({feature("0x0001", 2), feature("0x0005", 3, {{"type", "mouse"}}),
                        feature("0x1004", 3, {{"percent", 50u}}),
                        feature("0x1b04", 5, {{"controls", std::move(controls)}})});
}

// Root only: no FeatureSet, so its table cannot be dumped.
json root_only() {
    return json::array();
}

json bolt(json slots) {
    return receiver_interface("bolt", "0xc548", kUid, std::move(slots));
}

// The unit id and name stay the same for every slot number, so tests tell these devices apart by
// slot or by the online flag.
json mx_master(unsigned slot = 1, bool online = true) {
    return bolt_slot(slot, "0xb034", "mouse", online, "a1b2c3d4", "MX Master 3S",
                     full_mouse_features());
}

// --- candidates and the selection error ---

TEST(DiagCandidates, OnlineSlotsInSnapshotOrderWithTheirRoutes) {
    // Seven devices go in and six candidates come out: only the offline one is dropped. The order
    // is that of the entries and of the slots within them, which matters because selection takes
    // the first match.
    hid::InventorySnapshot s;
    auto dev = [](std::uint8_t slot, std::optional<std::string> name, bool online) {
        hid::PairedDevice d;
        d.slot = slot;
        d.name = std::move(name);
        d.online = online;
        return d;
    };
    // The last entry has no unique id either, but its slot 0xFF marks a directly attached device,
    // which is addressed by vendor and product id and therefore still gets a route.
    s.entries = {
        {"Logi Bolt Receiver",
         {0x046d,
          0xc548,
          kUid,
          {dev(1, "MX Master 3S", true), dev(2, std::nullopt, true), dev(3, "Asleep", false)}}},
        // A receiver whose unique id could not be read: its slots have no route, but are
        // listed with the reason.
        {"Unifying Receiver", {0x046d, 0xc52b, std::nullopt, {dev(1, "Hidden", true)}}},
        // An empty name is a name; only an absent one reads "Slot N".
        {"Unifying Receiver",
         {0x046d, 0xc532, "1234ABCD", {dev(4, "M720", true), dev(5, "", true)}}},
        {"G512", {0x046d, 0xc342, std::nullopt, {dev(0xFF, "G512", true)}}},
    };
    const auto c = diag_candidates(s);
    // The third field is filled only where the route is absent; it says where the device sits, for
    // use in the listing and in the error.
    EXPECT_EQ(c, (std::vector<DiagCandidate>{
                     {"MX Master 3S", hid::DeviceRoute::bolt(1, kUid), ""},
                     {"Slot 2", hid::DeviceRoute::bolt(2, kUid), ""},
                     {"Hidden", std::nullopt, "slot 1 on Unifying Receiver"},
                     {"M720", hid::DeviceRoute::unifying(4, "1234ABCD"), ""},
                     {"", hid::DeviceRoute::unifying(5, "1234ABCD"), ""},
                     {"G512", hid::DeviceRoute::direct(0x046d, 0xc342), ""},
                 }));

    // Without candidates the device text plays no part: the message is that nothing is online, not
    // that "mx" failed to match.
    EXPECT_EQ(device_selection_error({}, "mx").message(), kNoOnlineDevice);
    // One named, one unnamed and one unreachable candidate, so that the listing shows each form of
    // line.
    const std::vector<DiagCandidate> three(c.begin(), c.begin() + 3);
    EXPECT_EQ(device_selection_error(three, "Keys").message(),
              "no online device matches `--device Keys`.\n  online devices:\n"
              "    - MX Master 3S (slot 1 on receiver 8C1D4B2A99E04F21)\n"
              "    - Slot 2 (slot 2 on receiver 8C1D4B2A99E04F21)\n"
              "    - Hidden (slot 1 on Unifying Receiver: unreachable, receiver unique id "
              "unreadable)");
    EXPECT_TRUE(device_selection_error(three, "Keys").causes().empty());
    // A direct device is shown by its vendor and product id in hex, a paired one by slot and
    // receiver id. The empty name in the next check leaves two spaces after the colon, since it is
    // not replaced by "Slot 5".
    EXPECT_EQ(device_line(c[5]), "device: G512 (direct 046d:c342)\n");
    EXPECT_EQ(device_line(c[4]), "device:  (slot 5 on receiver 1234ABCD)\n");
    EXPECT_EQ(c[2].unreachable().message(),
              "cannot reach Hidden (slot 1 on Unifying Receiver): the receiver's unique id could "
              "not be read, and a route cannot address a slot without it");
}

// --- selection ---

TEST(SelectDiagTarget, DeviceTextMatchesTheFirstNameIgnoringCaseWithoutProbing) {
    // Both names contain each of the texts tried below, so the result shows that the first
    // candidate wins and not the closest match.
    World w(json::array({bolt(
        json::array({mx_master(1), bolt_slot(2, "0xb035", "mouse", true, "a1b2c3d5",
                                             "MX Master 3S for Mac", full_mouse_features())}))}));
    for (const char* text : {"mx", "MASTER", "master 3s"}) {
        SCOPED_TRACE(text);
        // The counter runs on across iterations, so it is cleared to count only this selection.
        w.access.enumerations = 0;
        auto chosen = run(select_diag_target(std::string(text), {0x1B04}, context_for(w)));
        ASSERT_TRUE(chosen) << chosen.error().chained();
        EXPECT_EQ(chosen->name, "MX Master 3S");
        EXPECT_EQ(chosen->route, hid::DeviceRoute::bolt(1, kUid));
        EXPECT_EQ(w.access.enumerations.load(), 1);  // the scan; no probe resolved a route
    }
    // Text that matches nothing is an error; there is no fallback to the first device as there is
    // without `--device`.
    auto none = run(select_diag_target(std::string("Keys"), {0x1B04}, context_for(w)));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message().starts_with("no online device matches `--device Keys`."));
}

// Slot 1 cannot be probed because it lacks FeatureSet, slot 2 has only 0x1004 beyond that, and
// slot 3 is a full mouse.
TEST(SelectDiagTarget, WithoutDeviceTheFirstWithAWantedFeatureAfterSkippingFailedProbes) {
    World w(json::array(
        {bolt(json::array({bolt_slot(1, "0xb036", "mouse", true, "a1b2c3d6", "Plain", root_only()),
                           bolt_slot(2, "0xb035", "keyboard", true, "a1b2c3d5", "No Controls",
                                     json::array({feature("0x0001", 2), feature("0x1004", 3)})),
                           mx_master(3)}))}));
    struct Case {
        hidpp::FeatureId wanted;
        const char* chosen;
    };
    // 0x1B04 is first found on slot 3 and 0x1004 on slot 2. No device has 0x8070, so the choice
    // falls back to the first candidate, "Plain", even though its own probe failed.
    for (const auto& c :
         {Case{0x1B04, "MX Master 3S"}, Case{0x1004, "No Controls"}, Case{0x8070, "Plain"}}) {
        SCOPED_TRACE(c.wanted);
        // Made anew for each case, so the count below covers one selection only.
        log::CaptureSink capture("velmora_cli=warn");
        auto chosen = run(select_diag_target(std::nullopt, {c.wanted}, context_for(w)));
        ASSERT_TRUE(chosen) << chosen.error().chained();
        EXPECT_EQ(chosen->name, c.chosen);
        const auto events = capture.events();
        // A failed probe is logged and passed over instead of ending the selection. A device that
        // merely lacks the wanted feature is passed over silently.
        ASSERT_EQ(events.size(), 1u);  // the failed probe of "Plain", nothing for the others
        EXPECT_EQ(events[0].level, log::Level::Warn);
        EXPECT_EQ(events[0].target, "velmora_cli::cmd::diag");
        EXPECT_EQ(events[0].message,
                  "skipping Plain (slot 1 on receiver 8C1D4B2A99E04F21): feature probe failed: "
                  "device does not expose HID++ feature 0x0001");
    }
}

TEST(SelectDiagTarget, NoOnlineDeviceWithAndWithoutDeviceText) {
    // The offline mouse would match "mx" by name, yet both calls report that nothing is online:
    // offline devices are removed before the text is compared.
    World w(json::array({bolt(json::array({mx_master(1, false)}))}));
    for (const auto& device : {std::optional<std::string>{}, std::optional<std::string>{"mx"}}) {
        auto chosen = run(select_diag_target(device, {0x1B04}, context_for(w)));
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error().message(), kNoOnlineDevice);
    }
}

// --- dumps ---

TEST(DumpFeatures, RowsFromRootOnwardsOrFeatureSetMissing) {
    World w(json::array({direct_interface("g502", "G502 X", "0xc099", full_mouse_features()),
                         direct_interface("plain", "Plain", "0xc098", root_only())}));
    auto rows = run(dump_features(hid::DeviceRoute::direct(0x046d, 0xc099), context_for(w)));
    ASSERT_TRUE(rows) << rows.error().debug();
    // The size is asserted before indexing. FeatureSet does not count Root, so the dump adds it as
    // row 0 and the last of the seven counted features is row 7.
    ASSERT_EQ(rows->size(), 8u);  // FeatureSet count 7, plus Root
    EXPECT_EQ((*rows)[0].id, 0x0000);
    EXPECT_EQ((*rows)[1].id, 0x0001);
    EXPECT_EQ((*rows)[7].id, 0x2201);

    // Two different failures: this product is attached but has no FeatureSet to read the table
    // from, while no interface has product id 0x1234, so that route leads to no device.
    auto none = run(dump_features(hid::DeviceRoute::direct(0x046d, 0xc098), context_for(w)));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), hid::HidError::feature_unsupported(0x0001));
    auto absent = run(dump_features(hid::DeviceRoute::direct(0x046d, 0x1234), context_for(w)));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), hid::HidError::device_not_found());
}

// Returns the result together with the printed text, because several commands write their device
// line before they fail and the tests check both.
std::pair<base::Result<void>, std::string> diag(World& w, DiagCommand command) {
    std::ostringstream out;
    auto done = run(run_diag(std::move(command), context_for(w), out));
    return {std::move(done), out.str()};
}

TEST(DiagControls, TableWithCapabilityWords) {
    // The flags show which bits have a word. 0x0011 prints "-", so bits 0x0010 and 0x0001 have
    // none. 0x0330 adds 0x0020, 0x0100 and 0x0200 and gets three words; 0x0c20 is 0x0020, 0x0400
    // and 0x0800 and also gets three. Their common bit 0x0020 is the common word "divertable".
    World w(json::array({bolt(json::array(
        {bolt_slot(1, "0xb034", "mouse", true, "a1b2c3d4", "MX Master 3S",
                   controls_features(json::array(
                       {{{"cid", "0x00c3"}, {"tid", "0x00a9"}, {"flags", "0x0330"}},
                        {{"cid", "0x0050"}, {"tid", "0x0038"}, {"flags", "0x0011"}},
                        {{"cid", "0x00c4"}, {"tid", "0x00ad"}, {"flags", "0x0c20"}}})))}))}));
    auto [done, out] = diag(w, ControlsArgs{});
    ASSERT_TRUE(done) << done.error().chained();
    EXPECT_EQ(out,
              "device: MX Master 3S (slot 1 on receiver 8C1D4B2A99E04F21)\n"
              "     cid    task   flags  capabilities\n"
              "  0x00c3  0x00a9  0x0330  divertable, raw-xy, force-raw-xy\n"
              "  0x0050  0x0038  0x0011  -\n"
              "  0x00c4  0x00ad  0x0c20  divertable, analytics-events, raw-wheel\n");
}

// An empty control list is a normal answer and ends in success with a note. A missing 0x1b04
// feature is an error that names the failed step and carries the HID++ reason as its cause.
TEST(DiagControls, NoControlsAndNoReprogControls) {
    World w(json::array({bolt(
        json::array({bolt_slot(1, "0xb034", "mouse", true, "a1b2c3d4", "Empty",
                               controls_features(json::array())),
                     bolt_slot(2, "0xb035", "mouse", true, "a1b2c3d5", "Lacking",
                               json::array({feature("0x0001", 2), feature("0x1004", 3)}))}))}));
    auto [empty, out] = diag(w, ControlsArgs{"empty"});
    ASSERT_TRUE(empty) << empty.error().chained();
    EXPECT_EQ(out,
              "device: Empty (slot 1 on receiver 8C1D4B2A99E04F21)\n"
              "  no reprogrammable controls reported\n");

    // Choosing by name does not probe, so a device without the feature can be selected and the
    // dump itself finds out. The device line is already printed by then and stays in the output.
    auto [lacking, out2] = diag(w, ControlsArgs{"lack"});
    ASSERT_FALSE(lacking);
    EXPECT_EQ(out2, "device: Lacking (slot 2 on receiver 8C1D4B2A99E04F21)\n");
    EXPECT_EQ(lacking.error().message(), "dump HID++ 0x1b04 reprogrammable controls");
    EXPECT_EQ(lacking.error().causes(),
              (std::vector<std::string>{"device does not expose HID++ feature 0x1b04"}));
}

TEST(DiagFeatures, EveryOnlineDeviceIsDumpedAndAFailedDumpIsReported) {
    // FeatureSet, then 18 made-up features, then 0x1004 make 20 entries; with Root the dump has 21
    // rows, numbered 0 to 20. Two-digit indexes also test the column alignment.
    json twenty = json::array({feature("0x0001", 1)});
    for (unsigned i = 1; i < 19; ++i) {
        char id[8];
        // The id takes six characters and the terminator, which fits the buffer of eight. The
        // entry for i lands on row i + 1 with version i % 4: i = 18 gives row 19, id 0x4012, v2.
        std::snprintf(id, sizeof id, "0x%04x", 0x4000 + i);
        twenty.push_back(feature(id, i % 4));
    }
    twenty.push_back(feature("0x1004", 2));  // recognised as a device by its battery
    World w(json::array(
        {bolt(json::array({bolt_slot(1, "0xb036", "mouse", true, "a1b2c3d6", "Plain", root_only()),
                           mx_master(2, false)})),
         direct_interface("wide", "Wide", "0xc099", twenty)}));
    auto [done, out] = diag(w, FeaturesArgs{});
    // The command succeeds although the dump of "Plain" failed: the failure is printed under that
    // device and the loop goes on to the next one.
    ASSERT_TRUE(done) << done.error().chained();
    EXPECT_TRUE(
        out.starts_with("device: Plain (slot 1 on receiver 8C1D4B2A99E04F21)\n"
                        "  dump failed: device does not expose HID++ feature 0x0001\n\n"
                        "device: Wide (direct 046d:c099)\n"
                        "   idx      id  ver    \n"
                        "     0  0x0000  v0\n"
                        "     1  0x0001  v1\n"
                        "     2  0x4001  v1\n"))
        << out;
    EXPECT_TRUE(out.ends_with("    19  0x4012  v2\n    20  0x1004  v2\n  (21 feature entries)\n\n"))
        << out;
    EXPECT_EQ(out.find("MX Master"), std::string::npos);  // offline
}

// Having nothing to dump is a message and a success here, whereas the subcommands that need one
// target end with an error.
TEST(DiagFeatures, OnlyOfflineDevices) {
    World w(json::array({bolt(json::array({mx_master(1, false)}))}));
    auto [done, out] = diag(w, FeaturesArgs{});
    ASSERT_TRUE(done);
    EXPECT_EQ(out, "no online HID++ devices found\n");
}

// A receiver whose unique id cannot be read: `list` shows its devices online, so no diag
// subcommand may drop them without a word.
TEST(DiagDispatch, SlotsBehindAReceiverWithoutUniqueIdAreNamedWithTheReason) {
    World w(json::array({bolt(json::array({mx_master(1)}))}));
    // This fault leaves the receiver and its slot visible but makes the unique id unreadable, so
    // the device is online and has no route.
    w.set_faults("bolt", 0xFF, R"({"errors":[{"register":"0xfb","code":2}]})");
    const std::string where =
        "MX Master 3S (slot 1 on Logi Bolt Receiver: unreachable, receiver unique id unreadable)";
    const std::string reason =
        "cannot reach MX Master 3S (slot 1 on Logi Bolt Receiver): the receiver's unique id could "
        "not be read, and a route cannot address a slot without it";

    auto [dumped, listing] = diag(w, FeaturesArgs{});
    // The feature dump covers all devices, so the reason appears as that device's failed dump and
    // the command still succeeds.
    ASSERT_TRUE(dumped) << dumped.error().chained();
    EXPECT_EQ(listing, "device: " + where + "\n  dump failed: " + reason + "\n\n");

    // The same four subcommands with and without a device text. Named, the unreachable device is
    // matched and refused; unnamed, it is skipped first and then reported as the only candidate.
    // Both ways must end in the same error.
    const std::optional<std::string> mx{"mx"};
    const DiagCommand named[] = {ControlsArgs{mx}, DpiArgs{std::nullopt, mx},
                                 SmartshiftArgs{false, std::nullopt, mx},
                                 WheelArgs{std::nullopt, mx}};
    const DiagCommand unnamed[] = {ControlsArgs{}, DpiArgs{}, SmartshiftArgs{}, WheelArgs{}};
    for (const auto* commands : {named, unnamed}) {
        // The arrays have decayed to pointers in the outer loop and lost their size, so this 4
        // must be kept equal to the length of both.
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            log::CaptureSink capture("velmora_cli=warn");
            auto [done, out] = diag(w, commands[i]);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), reason);
            // No device line is printed for a target that cannot be reached.
            EXPECT_EQ(out, "");
            // Compares the array addresses to tell the two ways apart. The skip is logged only
            // when the command goes through the candidates itself.
            if (commands == unnamed) {
                ASSERT_EQ(capture.events().size(), 1u);
                EXPECT_EQ(capture.events()[0].message, "skipping " + where);
            }
        }
    }
    // Not a wired device either: lighting never takes the receiver for one.
    auto [lit, out] = diag(w, LightingArgs{"ff0000", mx, LightingMethod::Auto});
    // Lighting looks among wired devices only, so its error speaks of those even though a paired
    // device matches the text.
    ASSERT_FALSE(lit);
    EXPECT_EQ(lit.error().message(), "no wired device matches `--device mx`");

    // A text that matches nothing still lists the unreachable device with its reason, so the user
    // learns that it was seen.
    auto [wrong, none] = diag(w, DpiArgs{std::nullopt, "keys"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "no online device matches `--device keys`.\n  online devices:\n    - " + where);
}

TEST(DiagDispatch, SnapshotFailureEndsEverySubcommand) {
    World w(json::array());
    // Stays set for the rest of the test, so each later command meets the same failed scan.
    w.access.fail_enumeration = true;
    auto [failed, out] = diag(w, FeaturesArgs{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "HID transport error");
    EXPECT_EQ(failed.error().causes(), (std::vector<std::string>{"enumeration failed"}));
    // The scan comes before any output, so a failure leaves the stream empty and not half written.
    EXPECT_EQ(out, "");

    // The lighting command carries a valid colour, so a colour error cannot take the place of the
    // scan error.
    const DiagCommand commands[] = {ControlsArgs{}, DpiArgs{}, SmartshiftArgs{}, WheelArgs{},
                                    LightingArgs{"ff0000", {}, LightingMethod::Auto}};
    for (const auto& command : commands) {
        auto [done, text] = diag(w, command);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "HID transport error");
        EXPECT_EQ(text, "");
    }
}

}  // namespace
}  // namespace velmora::cli
