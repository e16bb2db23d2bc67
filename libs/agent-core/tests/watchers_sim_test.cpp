// The capture and inventory watchers driven by real velmora-sim devices, reached through
// libs/platform's simulated HID access.

#include <gtest/gtest.h>

#include "sim_process.hpp"
#include "velmora/agent_core/watchers/capture_watcher.hpp"
#include "velmora/agent_core/watchers/inventory_watcher.hpp"
#include "velmora/hid/route.hpp"
#include "velmora/platform/hid_backends.hpp"
#include "velmora/sim/world.hpp"
#include "watcher_test_support.hpp"

#if VELMORA_SIMULATOR

namespace velmora::agent_core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::next;

// The receiver id is in upper case, as the simulator's scan reports it in the inventory test
// below.
const hid::DeviceRoute kMouse = hid::DeviceRoute::bolt(1, "5A3C9E17B2D04F68");

// The result is shared because the hooks below copy it into lambdas that the runtime thread uses.
std::shared_ptr<platform::HidAccess> access_to(const e2e::Simulator& sim) {
    return platform::make_simulated_hid_access({.socket_path = sim.socket().string()});
}

// Addresses the call to the mouse in slot 1 of the receiver. The tests read true as a control that
// is diverted to the session, and false as one that the device handles itself.
bool sent(e2e::Simulator& sim, const std::string& method, json params) {
    params["key"] = "bolt";
    params["device_index"] = 1;
    return sim.call(method, params)["sent"].get<bool>();
}

// The route written to the DPI cycle makes the watcher start a session, the session's events come
// back as actions or scrolled lines, and a pairing start ends it again.
TEST(WatchersWithSimulator, CaptureDivertsTheActiveMouseAndCarriesOutWhatItCaptures) {
    e2e::Simulator sim(sim::bundled_fixture("controls-mouse.json"));
    auto access = access_to(sim);
    OrchestratorHandles handles = testing::default_capture_handles();
    auto [acted_tx, acted] = base::make_unbounded_queue<core::Action>();
    auto [scroll_tx, scrolled] = base::make_unbounded_queue<std::int32_t>();
    // Both callbacks run away from the test's thread, so they only push into queues that the test
    // reads with a time limit.
    CaptureActions actions{
        [tx = acted_tx](const core::Action& a) { tx.send(core::clone_action(a)); },
        [tx = scroll_tx](std::int32_t lines) { tx.send(lines); }};
    CaptureWatcherOptions options;
    options.tick = 5ms;
    // Runs the real control capture, with the watcher still deciding about thumb wheel and
    // gestures; only the way a route is opened is replaced.
    options.run_session = [access](hid::DeviceRoute route, hid::CaptureStopReceiver stop,
                                   base::QueueSender<hid::CaptureEvent> events,
                                   TargetRouteHandle target, bool thumbwheel, bool gesture) {
        hid::CaptureOptions capture;
        capture.resolve = [access](const hid::DeviceRoute& r) {
            return hid::resolve_route(r, *access);
        };
        return hid::run_control_capture(std::move(route), std::move(stop), std::move(events),
                                        std::move(target), thumbwheel, gesture, std::move(capture));
    };
    // Declared after the handles, queues and actions, so it is destroyed before them and the loop
    // has ended by the time they go.
    testing::RuntimeThread runtime;
    runtime.spawn(capture_watch_loop(handles, actions, std::move(options)));
    handles.dpi_cycle->write([](DpiCycle& c) { c.route = kMouse; });

    // The session stores the captured route and its channel as the current target.
    ASSERT_TRUE(eventually([&] {
        // The snapshot has two layers: the outer one tells whether the slot could be read, the
        // inner one whether a target is stored in it.
        auto target = handles.target_route->snapshot();
        return target && *target && (*target)->route == kMouse;
    }));
    // The session listens only once the controls are diverted: the user retries until the
    // press is heard.
    const auto press_dpi = [&] {
        // The release is sent even when the press was not diverted, so the button is never left
        // down for the next try. The queue is read only after a diverted press.
        const bool diverted = sent(sim, "control.press", {{"cid", "0x00c4"}});
        sent(sim, "control.release", {{"cid", "0x00c4"}});
        return diverted && acted.blocking_receive_for(50ms) ==
                               core::Action::of(core::ActionKind::CycleDpiPresets);
    };
    EXPECT_TRUE(eventually(press_dpi));
    // Defaults at sensitivity 14: the thumb wheel stays native.
    EXPECT_FALSE(sent(sim, "control.thumbwheel", {{"rotation", 1}}));

    // The running watcher has to notice the new value by itself and divert the wheel, so the turn
    // below is retried until its lines arrive.
    handles.thumbwheel_sensitivity->store(28);
    const auto turn = [&] {
        return sent(sim, "control.thumbwheel", {{"rotation", 1}}) &&
               scrolled.blocking_receive_for(50ms) == 2;  // 28 / 14 lines per unit
    };
    EXPECT_TRUE(eventually(turn));

    // A pairing start takes the receiver: the controls go back to the device.
    testing::PairingStart pairing(handles.receiver_lease);
    // Waits for the permit. The next check does not retry, so the permit may come only after the
    // session has given the controls back.
    EXPECT_EQ(pairing.taken(), true);
    EXPECT_FALSE(sent(sim, "control.press", {{"cid", "0x00c4"}}));
    auto target = handles.target_route->snapshot();
    ASSERT_TRUE(target);
    // The slot is still readable but empty: the session removed its target, so no later write can
    // reuse a channel of the leased receiver.
    EXPECT_FALSE(*target);
}

TEST(WatchersWithSimulator, InventoryFollowsPlugAndUnplugThroughHotplug) {
    e2e::Simulator sim(sim::bundled_fixture("controls-mouse.json"));
    auto access = access_to(sim);
    InventoryWatcherOptions options;
    options.period = std::chrono::hours(1);  // every scan after the first answers a hot-plug event
    options.hotplug_settle = 10ms;
    // The scan state gets a bare pointer. The test's own access, declared before the runtime,
    // keeps it valid until the loop has ended.
    options.hooks.make_state = [access] {
        return std::make_unique<hid::ScanState>(hid::ScanOptions{}, access.get());
    };
    options.hooks.watch_hotplug = [access] { return hid::watch_hotplug(*access); };
    auto [tx, rx] = base::make_unbounded_queue<InventoryReport>();
    testing::RuntimeThread runtime;
    runtime.spawn(inventory_watch_loop(std::move(tx), std::move(options)));

    // No report within the patience gives an empty list, and a report that is not a snapshot makes
    // std::get throw.
    auto receivers = [](const std::optional<InventoryReport>& report) {
        std::vector<std::string> uids;
        if (!report) return uids;
        for (const auto& e : std::get<InventoryReport::Snapshot>(report->value).entries)
            if (e.receiver.receiver_uid) uids.push_back(*e.receiver.receiver_uid);
        return uids;
    };
    const std::vector<std::string> bolt{"5A3C9E17B2D04F68"};
    // Each report is read before the next plug event is sent, so it can be matched to the change
    // that caused it.
    EXPECT_EQ(receivers(next(rx)), bolt);
    sim.call("control.unplug", {{"key", "bolt"}});
    EXPECT_EQ(receivers(next(rx)), std::vector<std::string>{});
    sim.call("control.plug", {{"key", "bolt"}});
    EXPECT_EQ(receivers(next(rx)), bolt);
}

}  // namespace
}  // namespace velmora::agent_core

#endif
