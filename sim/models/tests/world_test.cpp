// Faults, hot-plug, the trace, fixtures and threading of the simulated world.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_util.hpp"

namespace velmora::sim::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Both devices list 0x0001 and then 0x2201. Root takes index 0 without being listed, so requests
// address 0x0001 as index 1 and 0x2201 as index 2. The hex strings and the features[1] lookups
// below rest on this order, so inserting or moving a feature here breaks them.
constexpr const char* kTwo = R"({"interfaces":[
  {"key":"bolt","product_id":"0xc548","receiver":{"uid":"U","slots":[
    {"slot":1,"wpid":"0xb034","kind":"mouse","device":{"features":[{"id":"0x0001"},{"id":"0x2201"}]}}]}},
  {"key":"dev","product_id":"0xc342","device":{"features":[{"id":"0x0001"},{"id":"0x2201"}]}}]})";

// A short HID++ request: report id 0x10, device index 1 (the slot), feature index 0 (Root), then
// 0x11, which packs function 1 and software id 1, and three parameter bytes. The reply repeats the
// device index, feature index and function byte, which is how it is matched to its request.
constexpr const char* kPing1 = "10010011000000";
// The same ping with device index 0xFF, which on "dev" is the directly attached device. On "bolt"
// that index addresses the receiver itself.
constexpr const char* kPingDirect = "10ff0011000000";
// A register read: 0x81 stands where a feature index would be and 0x02 is the register. The tests
// expect 10ff8102000100 from "bolt", whose 01 agrees with the single slot in kTwo.
constexpr const char* kCount = "10ff8102000000";

// Uses EXPECT because ASSERT needs a function returning void. A refused object therefore fails the
// test but lets it run on with default faults.
Faults faults(const char* text) {
    auto f = faults_from_json(json::parse(text));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(f) << f.error();
    return f.value_or(Faults{});
}

// One row of the table: faults put on one target, then requests written in turn, each with the
// exact replies it must cause.
struct FaultCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores only.
    const char* name;
    const char* key;
    // Without a value the faults apply to the whole interface. 0xFF selects the receiver itself or
    // the direct device, and 1 the device in that slot.
    std::optional<std::uint8_t> device_index;
    const char* faults;
    std::vector<const char*> requests;
    // Needs one entry for each request, because the test indexes both lists together. An empty
    // entry means the request must stay unanswered.
    std::vector<std::vector<std::string>> replies;  // per request
};

class FaultTable : public ::testing::TestWithParam<FaultCase> {};

// Installs the row's faults in a fresh world, so counters such as "times" and "skip" start anew in
// each case and run on across the requests of that case.
TEST_P(FaultTable, Replies) {
    const auto& c = GetParam();
    SimWorld sim(kTwo);
    ASSERT_TRUE(sim.world.set_faults(Target::by_key(c.key), c.device_index, faults(c.faults)));
    Recorder rec;
    auto handle = sim.open(c.key, rec);
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
        ASSERT_TRUE(handle->write(hex(c.requests[i])));
        // The manual clock is never advanced here, so a reply must have arrived by the time write
        // returns. Emptying the recorder after each write ties the replies to their own request.
        EXPECT_EQ(rec.take(), c.replies[i]) << c.requests[i];
    }
    EXPECT_EQ(sim.world.trace().size(), c.requests.size());  // silenced writes are traced too
}

// Ping replies are long reports of 20 bytes: 14 digits written out plus 26 zeros make 40 digits.
// The bytes 04 05 are protocol version 4.5.
const std::string kPingReply1 = "11010011040500" + std::string(26, '0');
const std::string kPingReplyDirect = "11ff0011040500" + std::string(26, '0');

// In "feature_error_once", 10ff0231000320 calls function 3 of index 2, that is 0x2201, with 0x0320
// = 800 DPI. The first call uses up "times":1 and gets 11ffff023103: the error marker ff, the
// echoed 02 31 and code 03. The second succeeds, and function 2 then reads 0320 back. Register
// errors have their own form: 10ff8f83b50b00 is marker 8f, the echoed 83 b5 and code 0b. Their
// "param" narrows the rule, so parameter 0x51 fails while 0x61 is answered.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTable,
    ::testing::Values(
        FaultCase{
            "silent_interface", "dev", std::nullopt, R"({"silent":true})", {kPingDirect}, {{}}},
        FaultCase{"silent_slot_only",
                  "bolt",
                  1,
                  R"({"silent":true})",
                  {kPing1, kCount},
                  {{}, {"10ff8102000100"}}},
        FaultCase{"feature_error_once",
                  "dev",
                  0xFF,
                  R"({"errors":[{"feature":"0x2201","function":3,"code":3,"times":1}]})",
                  {"10ff0231000320", "10ff0231000320", "10ff0221000000"},
                  {{"11ffff023103" + std::string(28, '0')},
                   {"11ff0231000320" + std::string(26, '0')},
                   {"11ff0221000320" + std::string(26, '0')}}},
        FaultCase{"feature_error_other_function_untouched",
                  "dev",
                  0xFF,
                  R"({"errors":[{"feature":"0x2201","function":3,"code":3}]})",
                  {"10ff0201000000"},
                  {{"11ff020101" + std::string(30, '0')}}},
        FaultCase{"register_error_by_param",
                  "bolt",
                  0xFF,
                  R"({"errors":[{"register":"0xb5","param":"0x51","code":"0x0b"}]})",
                  {"10ff83b5510000", "10ff83b5610100"},
                  {{"10ff8f83b50b00"}, {"11ff83b56101" + std::string(28, '0')}}},
        FaultCase{"silent_register_page",
                  "bolt",
                  0xFF,
                  R"({"errors":[{"register":"0xb5","param":"0x51","silent":true}]})",
                  {"10ff83b5510000", kCount},
                  {{}, {"10ff8102000100"}}},
        FaultCase{
            "feature_error_after_skip",
            "dev",
            0xFF,
            R"({"errors":[{"feature":"0x2201","function":3,"code":3,"skip":1}]})",
            {"10ff0231000320", "10ff0231000320"},
            {{"11ff0231000320" + std::string(26, '0')}, {"11ffff023103" + std::string(28, '0')}}},
        FaultCase{"catch_all_rule",
                  "dev",
                  std::nullopt,
                  R"({"errors":[{"code":4}]})",
                  {kPingDirect},
                  {{"11ffff001104" + std::string(28, '0')}}},
        FaultCase{"wrong_report_id",
                  "dev",
                  std::nullopt,
                  R"({"report_id":"0x20"})",
                  {kPingDirect},
                  {{"20ff0011040500" + std::string(26, '0')}}},
        FaultCase{"wrong_length", "bolt", 0xFF, R"({"length":5})", {kCount}, {{"10ff810200"}}},
        FaultCase{"device_id_wins_over_interface",
                  "bolt",
                  1,
                  R"({"report_id":"0x10","length":7})",
                  {kPing1},
                  {{"10010011040500"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Delays of the interface and of the device index add up. The count request goes to 0xFF and waits
// 30 + 20 = 50 ms, while the ping to slot 1 waits 30 ms, so the request written second is answered
// first.
TEST(Faults, DelayHoldsRepliesUntilTheClockPasses) {
    SimWorld sim(kTwo);
    ASSERT_TRUE(
        sim.world.set_faults(Target::by_key("bolt"), std::nullopt, faults(R"({"delay_ms":30})")));
    ASSERT_TRUE(sim.world.set_faults(Target::by_key("bolt"), 0xFF, faults(R"({"delay_ms":20})")));
    Recorder rec;
    auto handle = sim.open("bolt", rec);
    ASSERT_TRUE(handle->write(hex(kCount)));
    ASSERT_TRUE(handle->write(hex(kPing1)));  // slot 1: only the interface's 30 ms
    // One millisecond short of the smaller delay, to prove that nothing arrives early. The next
    // step lands exactly on 30 ms, where the reply is already due.
    sim.clock->advance(29ms);
    EXPECT_TRUE(rec.take().empty());
    sim.clock->advance(1ms);
    EXPECT_EQ(rec.take(), std::vector<std::string>{kPingReply1});
    // Brings the clock to 29 + 1 + 20 = 50 ms, the sum of both delays.
    sim.clock->advance(20ms);
    EXPECT_EQ(rec.take(), std::vector<std::string>{"10ff8102000100"});
}

// A number in "open_failures" is used up by failed opens, so with 2 the third open succeeds.
// "always" lasts until the faults are cleared.
TEST(Faults, OpenFailuresCountDownOrLast) {
    SimWorld sim(kTwo);
    ASSERT_TRUE(sim.world.set_faults(Target::by_key("dev"), std::nullopt,
                                     faults(R"({"open_failures":2,"open_error":"device busy"})")));
    auto iface = sim.world.find_key("dev");
    for (int i = 0; i < 2; ++i) {
        auto h = iface->open({});
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().display(), "device busy");
    }
    EXPECT_TRUE(iface->open({}));

    // The new faults replace the old ones instead of merging with them: "device busy" is gone and
    // the default text "open failed" is back.
    ASSERT_TRUE(sim.world.set_faults(Target::by_key("dev"), std::nullopt,
                                     faults(R"({"open_failures":"always"})")));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(iface->open({}).error().display(), "open failed");
    sim.world.clear_faults();
    EXPECT_TRUE(iface->open({}));
}

// Checks the full error text, including the path to the offending field with its array index, so
// rewording a message or renaming a field means changing this table too.
TEST(Faults, BadFaultObjectsAreRefusedWithTheField) {
    struct Case {
        const char* json;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"silent":1})", "faults.silent: expected true or false"},
             {R"({"delay":5})", "faults.delay: unknown field"},
             {R"({"errors":[{"feature":1,"register":2,"code":1}]})",
              "faults.errors[0]: give \"feature\" or \"register\", not both"},
             {R"({"errors":[{"function":3,"code":1}]})",
              "faults.errors[0].function: needs \"feature\""},
             {R"({"errors":[{"feature":"0x2201"}]})", "faults.errors[0].code: missing"},
             {R"({"errors":[{"code":1,"times":0}]})", "faults.errors[0].times: must be at least 1"},
             {R"({"report_id":-1})", "faults.report_id: must not be negative"},
             {R"([])", "faults: expected an object"},
             // A NUL in a name or value is kept, escaped, with what follows it.
             {R"({"de\u0000lay":5})", "faults.de\\0lay: unknown field"},
             {R"({"errors":[{"feature":"0x22\u000001","code":1}]})",
              "faults.errors[0].feature: expected a number, got \"0x22\\001\""},
             {R"({"errors":[{"code":1,"skip":-1}]})",
              "faults.errors[0].skip: must not be negative"},
         }) {
        auto f = faults_from_json(json::parse(c.json));
        ASSERT_FALSE(f) << c.json;
        EXPECT_EQ(f.error(), c.error);
    }
}

// Follows one interface out and back in. An unplug is final for the handles and the interface
// object obtained before it; plugging the same key in again creates a new identity, which has to
// be looked up and opened afresh.
TEST(Hotplug, UnplugStopsInputFailsWritesAndReplugGetsANewId) {
    SimWorld sim(kTwo);
    std::vector<std::string> events;
    auto sub = sim.world.subscribe_hotplug([&](const HotplugEvent& e) {
        events.push_back((e.kind == HotplugEvent::Kind::Added ? "+" : "-") + e.info.key + ":" +
                         std::to_string(e.info.id));
    });
    // Held across the unplug so that the stale object can still be questioned after the world has
    // stopped listing it.
    auto old_iface = sim.world.find_key("dev");
    std::uint64_t old_id = old_iface->info().id;
    // The delay keeps the ping's reply waiting on the clock while the interface is unplugged.
    // Without it the reply would be delivered during the write and the test would not cover
    // dropped replies.
    ASSERT_TRUE(
        sim.world.set_faults(Target::by_key("dev"), std::nullopt, faults(R"({"delay_ms":10})")));
    Recorder rec;
    auto handle = sim.open("dev", rec);
    ASSERT_TRUE(handle->write(hex(kPingDirect)));  // reply pending when the cable goes

    ASSERT_TRUE(sim.world.unplug(Target::by_id(old_id)));
    // Runs whatever is still scheduled, so an empty recorder means the reply was dropped, not that
    // it is merely late.
    sim.clock->run_all();
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(handle->write(hex(kPingDirect)).error(), HidError::disconnected());
    EXPECT_FALSE(old_iface->plugged());
    EXPECT_EQ(old_iface->open({}).error(), HidError::not_connected());
    EXPECT_FALSE(sim.world.find(old_id));
    EXPECT_FALSE(sim.world.unplug(Target::by_key("dev")));  // already out

    auto new_id = sim.world.plug("dev");
    ASSERT_TRUE(new_id);
    EXPECT_NE(*new_id, old_id);
    EXPECT_EQ(handle->write(hex(kPingDirect)).error(),
              HidError::disconnected());  // old handle stays dead
    // The key is plugged in again by now, so a second plug is refused. The event list below also
    // shows that refused calls announce nothing.
    EXPECT_FALSE(sim.world.plug("dev"));
    EXPECT_EQ(events, (std::vector<std::string>{"-dev:" + std::to_string(old_id),
                                                "+dev:" + std::to_string(*new_id)}));
    EXPECT_EQ(sim.world.interfaces().size(), 2u);
}

// Loading a fixture replaces the whole set: each interface that was plugged in is announced as
// removed, in its order, including the one added at run time.
TEST(Hotplug, PlugNewAndLoadAnnounceEveryChange) {
    SimWorld sim(kTwo);
    std::vector<std::string> events;
    auto sub = sim.world.subscribe_hotplug([&](const HotplugEvent& e) {
        events.push_back((e.kind == HotplugEvent::Kind::Added ? "+" : "-") + e.info.key);
    });
    auto added = sim.world.plug_new(
        json::parse(R"({"key":"extra","product_id":"0xc52b","usage_page":1,"usage":2})"));
    ASSERT_TRUE(added);
    EXPECT_EQ(sim.world.find(*added)->info().usage_page, 1);
    // Refused because the key "extra" is taken, even though the product id differs.
    EXPECT_FALSE(sim.world.plug_new(json::parse(R"({"key":"extra","product_id":1})")));
    ASSERT_TRUE(
        sim.world.load_text(R"({"interfaces":[{"key":"solo","product_id":1,"plugged":false}]})"));
    // "solo" is loaded with "plugged":false, so it causes no event and is missing from
    // interfaces(), which lists only what is plugged in. describe() still shows it, with a null
    // id.
    EXPECT_EQ(events, (std::vector<std::string>{"+extra", "-bolt", "-dev", "-extra"}));
    EXPECT_TRUE(sim.world.interfaces().empty());
    EXPECT_EQ(sim.world.describe(),
              json::parse(R"([{"key":"solo","name":"","plugged":false,"id":null}])"));
}

// One trace serves all interfaces of a world, so writes through different handles appear in the
// order they were made, each with the id of its interface.
TEST(Trace, RecordsEveryWriteInOrderAndKeepsItsLimit) {
    auto clock = std::make_shared<ManualScheduler>();
    // The second option is the number of entries the trace keeps, set low so that the fourth write
    // overflows it.
    World world(WorldOptions{clock, 3});
    ASSERT_TRUE(world.load_text(kTwo));
    auto bolt = world.find_key("bolt")->open({});
    auto dev = world.find_key("dev")->open({});
    std::uint64_t bolt_id = world.find_key("bolt")->info().id,
                  dev_id = world.find_key("dev")->info().id;
    ASSERT_TRUE((*bolt)->write(hex(kCount)));
    ASSERT_TRUE((*dev)->write(hex("01")));  // malformed reports are traced as written
    ASSERT_TRUE((*bolt)->write(hex(kPing1)));
    EXPECT_EQ(world.trace(),
              (std::vector<TraceEntry>{
                  {bolt_id, hex(kCount)}, {dev_id, hex("01")}, {bolt_id, hex(kPing1)}}));
    ASSERT_TRUE((*dev)->write(hex(kPingDirect)));
    EXPECT_EQ(world.trace().size(), 3u);
    // The fourth write pushed out the oldest entry, the count request, which leaves the malformed
    // 01 in front.
    EXPECT_EQ(world.trace().front().data, hex("01"));
    world.clear_trace();
    EXPECT_TRUE(world.trace().empty());
}

// Here the byte limit of 40 decides, as the limit of 100 entries is never reached. Three reports
// of 20 bytes make 60, so the oldest is dropped and two remain.
TEST(Trace, KeepsItsByteLimitWhateverTheReportsLength) {
    auto clock = std::make_shared<ManualScheduler>();
    World world(WorldOptions{clock, 100, 40});
    ASSERT_TRUE(world.load_text(kTwo));
    auto dev = world.find_key("dev")->open({});
    // Parentheses give twenty bytes of 0x11. Braces would give a list of the two bytes 20 and
    // 0x11.
    const Bytes twenty(20, 0x11);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*dev)->write(twenty));
    EXPECT_EQ(world.trace().size(), 2u);
    const Bytes huge(100, 0x11);
    ASSERT_TRUE((*dev)->write(huge));  // over the limit on its own: only it stays
    ASSERT_EQ(world.trace().size(), 1u);
    EXPECT_EQ(world.trace().front().data, huge);
    // Clearing must also reset the byte total. If the 100 bytes still counted, the two reports
    // that follow, exactly 40 bytes together, would not both stay.
    world.clear_trace();
    ASSERT_TRUE((*dev)->write(twenty));
    ASSERT_TRUE((*dev)->write(twenty));
    EXPECT_EQ(world.trace().size(), 2u);
}

// Replies, injected reports and link notices all go to every open of the interface, whichever
// handle caused them. The second open writes nothing and still receives the same list.
TEST(World, EveryOpenGetsEveryInputInOrder) {
    SimWorld sim(kTwo);
    // Declared before the handles so that they are destroyed after them: each sink holds a pointer
    // to its recorder.
    Recorder a, b;
    auto ha = sim.open("bolt", a);
    auto hb = sim.open("bolt", b);
    ASSERT_TRUE(ha->write(hex(kCount)));
    ASSERT_TRUE(sim.world.inject(Target::by_key("bolt"), hex("10014100024abc")));
    ASSERT_TRUE(sim.world.set_link(Target::by_key("bolt"), 1, false));
    // The last report is the notice that slot 1 lost its link. It ends in 34b0, the fixture's wpid
    // 0xb034 with the low byte first.
    std::vector<std::string> want{"10ff8102000100", "10014100024abc", "100141004234b0"};
    EXPECT_EQ(a.take(), want);
    EXPECT_EQ(b.take(), want);
    // A ping to a slot without a link is answered with an error, not silence: marker 8f, the
    // echoed 00 11 and code 09.
    ASSERT_TRUE(ha->write(hex(kPing1)));  // offline now
    EXPECT_EQ(a.take(), std::vector<std::string>{"10018f00110900"});
    // Discards the second open's copy of that error, so that the last check sees only what arrives
    // after its handle is closed.
    b.take();
    // Slot 4 is not in the fixture, and "dev" is no receiver and so has no slots. Both calls are
    // refused.
    EXPECT_FALSE(sim.world.set_link(Target::by_key("bolt"), 4, true));
    EXPECT_FALSE(sim.world.set_link(Target::by_key("dev"), 1, true));
    hb.reset();
    ASSERT_TRUE(sim.world.inject(Target::by_key("bolt"), hex("aa")));
    EXPECT_EQ(a.take(), std::vector<std::string>{"aa"});
    EXPECT_TRUE(b.take().empty());
}

// Covers a sink that writes and one that closes its own handle. The injected 01 makes the sink
// write a ping, the reply calls the sink a second time, and that call closes the handle, so the
// later 02 is not seen.
TEST(World, SinksMayCallBackIntoTheWorld) {
    SimWorld sim(kTwo);
    auto iface = sim.world.find_key("dev");
    std::unique_ptr<Handle> handle;
    std::vector<std::string> seen;
    // The reply must wait until this call returns. If it were delivered inside write, the nested
    // call would destroy the handle while its write was still running.
    auto opened = iface->open([&](Bytes b) {
        seen.push_back(to_hex(b));
        if (seen.size() == 1)
            (void)handle->write(hex(kPingDirect));  // answered after this sink returns
        else
            handle.reset();  // closing from inside the sink
    });
    ASSERT_TRUE(opened);
    // Has to happen before the first inject, since the sink writes through this variable and not
    // through the result of open.
    handle = std::move(*opened);
    ASSERT_TRUE(sim.world.inject(Target::by_key("dev"), hex("01")));
    EXPECT_EQ(seen, (std::vector<std::string>{"01", kPingReplyDirect}));
    EXPECT_FALSE(handle);
    ASSERT_TRUE(sim.world.inject(Target::by_key("dev"), hex("02")));
    EXPECT_EQ(seen.size(), 2u);
}

// Several threads open and write to the same interface against the real clock, with half of the
// replies coming from the timer.
TEST(World, ConcurrentWritersEachGetTheirReplies) {
    World world;  // real timer thread
    ASSERT_TRUE(world.load_text(kTwo));
    // Delays only slot 1, so pings are answered 1 ms later by the timer while count requests are
    // answered without delay. Both delivery paths then run at the same time.
    ASSERT_TRUE(world.set_faults(Target::by_key("bolt"), 1, faults(R"({"delay_ms":1})")));
    constexpr int kThreads = 4, kWrites = 50;
    std::vector<std::unique_ptr<Recorder>> recs;
    std::vector<std::thread> threads;
    // The list is complete before any thread starts, so it does not grow while threads read it.
    // The recorders sit behind pointers because a mutex cannot be moved.
    for (int t = 0; t < kThreads; ++t) recs.push_back(std::make_unique<Recorder>());
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while the threads run. A
        // failing ASSERT in here ends only this thread's function, not the test.
        threads.emplace_back([&, t] {
            auto h = world.find_key("bolt")->open(recs[t]->sink());
            ASSERT_TRUE(h);
            for (int i = 0; i < kWrites; ++i) {
                ASSERT_TRUE((*h)->write(hex(i % 2 ? kPing1 : kCount)));
            }
            // Every open sees every reply of the interface; this one must see at least all of its
            // own.
            EXPECT_TRUE(recs[t]->wait_for(kWrites));
        });
    }
    // Joining comes first because the threads use the recorders and the world by reference, and
    // because the trace is complete only then: 4 * 50 = 200 writes.
    for (auto& t : threads) t.join();
    EXPECT_EQ(world.trace().size(), std::size_t(kThreads * kWrites));
}

TEST(World, DeviceStateFollowsWritesAndConfiguration) {
    SimWorld sim(kTwo);
    Recorder rec;
    auto h = sim.open("dev", rec);
    // Function 3 of index 2 with sensor 0 and 0x0640 = 1600 DPI.
    ASSERT_TRUE(h->write(hex("10ff0231000640")));  // 1600
    auto state = sim.world.device_state(Target::by_key("dev"), 0xFF);
    ASSERT_TRUE(state);
    // The state lists features as the fixture does, without Root, so position 1 here is feature
    // index 2 in the request.
    EXPECT_EQ((*state)["features"][1]["dpi"], 1600);

    ASSERT_TRUE(sim.world.configure_feature(Target::by_key("bolt"), 1, 0x2201,
                                            json::parse(R"({"dpi":400})")));
    EXPECT_EQ((*sim.world.device_state(Target::by_key("bolt"), 1))["features"][1]["dpi"], 400);
    // A bad value changes nothing, not even the fields before it.
    auto bad = sim.world.configure_feature(Target::by_key("bolt"), 1, 0x2201,
                                           json::parse(R"({"dpi":800,"sensors":"many"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "values.sensors: expected a number, got \"many\"");
    EXPECT_EQ((*sim.world.device_state(Target::by_key("bolt"), 1))["features"][1]["dpi"], 400);
    // Refused because the device in slot 1 has no 0x1004; the next call is refused because slot 2
    // is not in the fixture.
    EXPECT_FALSE(sim.world.configure_feature(Target::by_key("bolt"), 1, 0x1004, json::object()));
    EXPECT_FALSE(sim.world.configure_feature(Target::by_key("bolt"), 2, 0x2201, json::object()));
    EXPECT_FALSE(sim.world.device_state(Target::by_key("nope"), 0xFF));
    // Index 0xFF on a receiver gives the receiver's own state. The fixture names no kind, so it
    // comes from the product id 0xc548.
    EXPECT_EQ((*sim.world.device_state(Target::by_key("bolt"), 0xFF))["kind"], "bolt");
}

// A load is all or nothing. Each case starts with the two interfaces of kTwo, and both must still
// be there after the refusal.
TEST(Fixtures, BadFixturesAreRefusedAndChangeNothing) {
    struct Case {
        const char* fixture;
        const char* error;
    };
    // Some limits are easier to see with numbers. Ids may be numbers or hex texts and are compared
    // by value, so 1 and "0x0001" are the same feature listed twice. Eight DPI values of two bytes
    // take 16 bytes, which is already more than the 15 the list reply holds. Product id 1 belongs
    // to no receiver family, so such a receiver must state its kind.
    for (
        const Case& c : std::vector<Case>{
            {"{", "the fixture is not valid JSON"},
            {R"({"interfaces":{}})", "interfaces: expected an array"},
            {R"({"interfaces":[{"product_id":1}]})", "interfaces[0].key: missing"},
            {R"({"interfaces":[{"key":"a","product_id":"0x1g"}]})",
             "interfaces[0].product_id: expected a number, got \"0x1g\""},
            {R"({"interfaces":[{"key":"a","product_id":70000}]})",
             "interfaces[0].product_id: must be at most 65535"},
            {R"({"interfaces":[{"key":"a","product_id":1,"colour":1}]})",
             "interfaces[0].colour: unknown field"},
            {R"({"interfaces":[{"key":"a","product_id":1},{"key":"a","product_id":2}]})",
             "interfaces[1].key: \"a\" is used twice"},
            {R"({"interfaces":[{"key":"a","product_id":1,"receiver":{}}]})",
             "interfaces[0].receiver.kind: missing (the product id names no receiver family)"},
            {R"({"interfaces":[{"key":"a","product_id":"0xc548","receiver":{"slots":[{"slot":1},{"slot":1}]}}]})",
             "interfaces[0].receiver.slots[1].slot: listed twice"},
            {R"({"interfaces":[{"key":"a","product_id":"0xc548","receiver":{"slots":[{"slot":7}]}}]})",
             "interfaces[0].receiver.slots[0].slot: must be at most 6"},
            {R"({"interfaces":[{"key":"a","product_id":"0xc52b","receiver":{"slots":[{"slot":1,"kind":"tablet"}]}}]})",
             "interfaces[0].receiver.slots[0].kind: not a device kind of this receiver: tablet"},
            {R"({"interfaces":[{"key":"a","product_id":"0xc52b","receiver":{"uid":"12"}}]})",
             "interfaces[0].receiver.uid: expected 4 bytes (8 hex digits)"},
            {R"({"interfaces":[{"key":"a","product_id":1,"device":{"protocol":"four"}}]})",
             "interfaces[0].device.protocol: expected a version such as \"4.5\""},
            {R"({"interfaces":[{"key":"a","product_id":1,"device":{"features":[{"id":0}]}}]})",
             "interfaces[0].device.features[0].id: Root is always at index 0; do not list it"},
            {R"({"interfaces":[{"key":"a","product_id":1,"device":{"features":[{"id":1},{"id":"0x0001"}]}}]})",
             "interfaces[0].device.features[1].id: listed twice"},
            {R"({"interfaces":[{"key":"a","product_id":1,"device":{"features":[{"id":"0x1b04","cids":[]}]}}]})",
             "interfaces[0].device.features[0].cids: unknown field"},
            {R"({"interfaces":[{"key":"a","product_id":1,"device":{"features":[{"id":"0x2201","dpi_list":[100,200,300,400,500,600,700,800]}]}}]})",
             "interfaces[0].device.features[0].dpi_list: does not fit the 15-byte list reply"},
            {R"({"interfaces":[{"key":"a","product_id":1,"device":{"features":[{"id":"0x1004","level":"half"}]}}]})",
             "interfaces[0].device.features[0].level: expected one of critical, low, good, full or "
             "a code"},
            {R"({"interfaces":[{"key":"a","product_id":1,"device":{},"receiver":{}}]})",
             "interfaces[0]: give either \"receiver\" or \"device\", not both"},
        }) {
        SimWorld sim(kTwo);
        auto result = sim.world.load_text(c.fixture);
        ASSERT_FALSE(result) << c.fixture;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(sim.world.interfaces().size(), 2u);
    }
}

// Loads each fixture into its own world, so no interface can carry over from the one before. The
// key lists are compared in order, so reordering interfaces in a fixture fails here as well as
// adding or removing one.
TEST(Fixtures, BundledFixturesLoad) {
    struct Case {
        const char* file;
        std::vector<std::string> plugged_keys;
    };
    for (const Case& c : std::vector<Case>{
             {"bolt-mouse-keyboard.json", {"bolt", "bolt-mouse-if"}},
             {"unifying.json", {"unifying"}},
             {"wired-keyboard.json", {"wired-keyboard", "wired-keyboard-kbd-if"}},
             {"bluetooth-mouse.json", {"bt-mouse"}},
             {"demo.json",
              {"bolt", "bolt-mouse-if", "unifying", "wired-keyboard", "wired-keyboard-kbd-if"}},
             {"controls-mouse.json", {"bolt", "bolt-mouse-if"}},
             {"rgb-keyboard.json", {"rgb-keyboard", "rgb-keyboard-kbd-if"}},
             {"perkey-keyboard.json", {"rgb-keyboard", "rgb-keyboard-kbd-if"}},
         }) {
        World world(WorldOptions{std::make_shared<ManualScheduler>(), 10});
        auto loaded = world.load_file(bundled_fixture(c.file));
        ASSERT_TRUE(loaded) << loaded.error();
        std::vector<std::string> keys;
        for (const auto& i : world.interfaces()) keys.push_back(i->info().key);
        EXPECT_EQ(keys, c.plugged_keys) << c.file;
    }
    World world;
    auto missing = world.load_file("/nonexistent/fixture.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot read /nonexistent/fixture.json");
}

// Digits are read in either case and written in lower case, so expected replies in the tests must
// be lower case. An odd number of digits is refused, not padded.
TEST(Hex, RoundTripAndRefusals) {
    EXPECT_EQ(to_hex(Bytes{0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(from_hex("00AB10"), (Bytes{0x00, 0xAB, 0x10}));
    EXPECT_EQ(from_hex(""), Bytes{});
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
}

}  // namespace
}  // namespace velmora::sim::testing
