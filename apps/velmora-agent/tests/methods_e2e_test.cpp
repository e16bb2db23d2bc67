// The agent's methods over a real socket: the bytes a client reads, the device work they do
// (or refuse to do) on a simulated mouse, and the agent state they read and change.

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "service_fixture.hpp"
#include "velmora/agent/device_methods.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

using namespace testing;
using ipc::test::hex;

// Taken by value and moved in, so a call site can name just the request struct it wants to send.
ipc::AgentRequest req(auto value) {
    return ipc::AgentRequest{std::move(value)};
}

// Each test gets an agent of its own, so counters and state start fresh. The constructor returns
// before the listener has bound its socket, because that happens on the runtime's threads; a
// client made without the wait in SetUp could fail to connect.
struct MethodsE2e : ::testing::Test {
    TestAgent agent;
    void SetUp() override { ASSERT_TRUE(wait_listening(agent)); }
};

TEST_F(MethodsE2e, ProtocolVersionAndStatusBytes) {
    RawClient client(agent.socket_path);
    ASSERT_TRUE(client.connected());
    // Sent and read as raw frames rather than through call(), since a round trip through the codec
    // would not notice a change in the bytes themselves.
    client.send(req(ipc::Request::ProtocolVersion{}), 0);
    auto body = client.read_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, hex("00 00 00 0a"));  // id 0, success, method 0, 10

    // Trusted, hook installed, launch_at_login off, inventory enumerated.
    agent.accessibility.trusted = true;
    // These are written straight into the agent's shared state, and the same connection then asks
    // again: Status has to report the state at the time of the request, not at the time of
    // connecting.
    agent.state.hook_active->store(true);
    agent.with_state([](agent_core::AgentState& s) {
        s.inventory.status = agent_core::InventoryStatus::Enumerated;
    });
    client.send(req(ipc::Request::Status{}), 1);
    body = client.read_body();
    ASSERT_TRUE(body);
    // payload_of has already cut off the request id and the success byte, so the first byte here
    // is the method's index and the status fields follow it.
    EXPECT_EQ(payload_of(*body), hex("01 01 01 00 01 0a 06 30 2e 36 2e 32 32"));

    // Before any scan: not enumerated, and the snapshot's list is empty.
    agent.with_state([](agent_core::AgentState& s) {
        s.inventory.status = agent_core::InventoryStatus::NotEnumerated;
    });
    auto snapshot = client.call(req(ipc::Request::Snapshot{}), 2);
    ASSERT_TRUE(snapshot);
    const auto& snap = std::get<ipc::Response::Snapshot>(*snapshot).snapshot;
    EXPECT_EQ(snap.status.inventory_state, ipc::InventoryState::NotEnumerated);
    EXPECT_TRUE(snap.inventory.empty());
}

TEST_F(MethodsE2e, ReadDpiAndSetDpiWithItsRangeCheck) {
    RawClient client(agent.socket_path);
    client.send(req(ipc::Request::ReadDpi{mouse_route()}), 0);
    auto body = client.read_body();
    ASSERT_TRUE(body);
    // After the method byte comes 00 for success, then the current DPI, the length of the list and
    // its entries. A value such as 800 (0x0320) is written as fb and then 20 03, low byte first;
    // the list is 400, 800 and 1600 as default_world sets it.
    EXPECT_EQ(payload_of(*body), hex("07 00 fb 20 03 03 fb 90 01 fb 20 03 fb 40 06"));

    // Above 65535: refused before any device is looked at.
    const auto requests = agent.world().request_count();
    const int enumerations = agent.world().access.enumerations.load();
    // 65536 is the first value that does not fit in 16 bits. The route is a valid one, so the
    // refusal can come only from the number.
    auto refused = client.call(req(ipc::Request::SetDpi{mouse_route(), 65536}), 1);
    ASSERT_TRUE(refused);
    // The refusal has the same form as an out-of-range answer from the DPI feature, although the
    // mouse was never asked; a client handles both in one way.
    EXPECT_EQ(std::get<ipc::Response::SetDpi>(*refused).result,
              std::unexpected(hid::HidError::hidpp_feature(hid::HidOperation::WriteDpi, 0x2201,
                                                           hidpp::Hidpp20ErrorCode::OutOfRange)));
    EXPECT_EQ(agent.world().request_count(), requests);
    EXPECT_EQ(agent.world().access.enumerations.load(), enumerations);

    // 1600 is in the simulated mouse's DPI list, and the read that follows goes back to the mouse,
    // so it shows that the write arrived and was not merely acknowledged.
    auto written = client.call(req(ipc::Request::SetDpi{mouse_route(), 1600}), 2);
    ASSERT_TRUE(written);
    EXPECT_TRUE(std::get<ipc::Response::SetDpi>(*written).result);
    auto read = client.call(req(ipc::Request::ReadDpi{mouse_route()}), 3);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<ipc::Response::ReadDpi>(*read).result->current, 1600);

    // No device in the simulated world has product id 1. The value 800 passes the range check, so
    // this call gets as far as the device search and fails there.
    auto missing =
        client.call(req(ipc::Request::SetDpi{hid::DeviceRoute::direct(0x046d, 1), 800}), 4);
    ASSERT_TRUE(missing);
    EXPECT_EQ(std::get<ipc::Response::SetDpi>(*missing).result,
              std::unexpected(hid::HidError::device_not_found()));
}

TEST_F(MethodsE2e, SetDpiOnTheTargetUsesItsOpenChannel) {
    auto opened = agent.world().open("mouse");
    ASSERT_TRUE(opened.channel);
    // Puts an already open channel in the agent's target slot. A write whose route equals the
    // target's can then use that channel instead of enumerating devices to open one.
    agent.state.target_route->write([&](std::optional<hid::CaptureTarget>& t) {
        t = hid::CaptureTarget{mouse_route(), opened.channel};
    });
    // Counted after the channel was opened, so whatever the opening itself enumerated is not
    // charged to the writes below.
    const int enumerations = agent.world().access.enumerations.load();
    RawClient client(agent.socket_path);
    auto written = client.call(req(ipc::Request::SetDpi{mouse_route(), 400}), 0);
    ASSERT_TRUE(written);
    EXPECT_TRUE(std::get<ipc::Response::SetDpi>(*written).result);
    EXPECT_EQ(agent.world().access.enumerations.load(), enumerations);
    // The second write takes the same shortcut: the enumeration count is still the one noted
    // before the first write.
    auto smartshift = client.call(
        req(ipc::Request::SetSmartshift{mouse_route(), hidpp::SmartShiftMode::Free, 10, 20}), 1);
    ASSERT_TRUE(smartshift);
    EXPECT_TRUE(std::get<ipc::Response::SetSmartshift>(*smartshift).result);
    EXPECT_EQ(agent.world().access.enumerations.load(), enumerations);

    // The reads resolve the route themselves.
    auto read = client.call(req(ipc::Request::ReadSmartshift{mouse_route()}), 2);
    ASSERT_TRUE(read);
    // Reading back the mode and both numbers also proves that the write over the borrowed channel
    // reached the same simulated mouse that the read finds by its route.
    EXPECT_EQ(std::get<ipc::Response::ReadSmartshift>(*read).result,
              (hid::SmartShiftSettings{hidpp::SmartShiftMode::Free, 10, 20}));
    EXPECT_GT(agent.world().access.enumerations.load(), enumerations);
}

TEST_F(MethodsE2e, LightingOnADeviceWithoutEitherFeatureNamesThePerKeyOne) {
    // The sink has to exist before the call, because the fallback line looked for below is logged
    // while the request is being served.
    log::CaptureSink logs("debug");
    RawClient client(agent.socket_path);
    core::Lighting lighting;
    lighting.color = {0xFF, 0x80, 0x00};
    lighting.brightness = 50;
    // The simulated mouse lists neither lighting feature. The write looks for 0x8070 first and
    // then falls back to 0x8080, so the error names the last one tried.
    auto answer = client.call(req(ipc::Request::SetLighting{mouse_route(), lighting}), 0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<ipc::Response::SetLighting>(*answer).result,
              std::unexpected(hid::HidError::feature_unsupported(0x8080)));
    EXPECT_EQ(logs.find("no 0x8070 effect engine — falling back to 0x8080 per-key",
                        "velmora_hid::write::lighting")
                  .size(),
              1u);
}

TEST(LightingColour, OffIsBlackOnIsScaledByBrightness) {
    core::Lighting l;
    l.color = {0xFF, 0x80, 0x00};
    l.brightness = 50;
    // Scaling rounds down: 255 * 50 / 100 is 127.5 and gives 0x7F, while 128 * 50 / 100 is exactly
    // 64, or 0x40.
    EXPECT_EQ(lighting_colour(l), (hid::Rgb{0x7F, 0x40, 0x00}));
    l.brightness = 100;
    EXPECT_EQ(lighting_colour(l), (hid::Rgb{0xFF, 0x80, 0x00}));
    l.brightness = 0;
    EXPECT_EQ(lighting_colour(l), (hid::Rgb{0, 0, 0}));
    // Brightness goes back to 100 first, so the black result can only come from the light being
    // switched off.
    l.brightness = 100;
    l.enabled = false;
    EXPECT_EQ(lighting_colour(l), (hid::Rgb{0, 0, 0}));
}

TEST_F(MethodsE2e, EventMonitorAndAccessibilityPrompt) {
    RawClient client(agent.socket_path);
    client.send(req(ipc::Request::PollEventMonitor{}), 0);
    auto first = client.read_body();
    ASSERT_TRUE(first);
    EXPECT_EQ(payload_of(*first), hex("0f 00"));  // nothing yet; the monitor is on now
    // Recorded after the first poll on purpose: that poll is what turns the monitor on, and the
    // second one collects what has come in since.
    agent_core::record_monitor_scroll(*agent.monitor, 0.0f, -1.5f);
    client.send(req(ipc::Request::PollEventMonitor{}), 1);
    auto second = client.read_body();
    ASSERT_TRUE(second);
    // One event, then its kind, then the two scroll amounts as 32-bit floats, low byte first. 0.0f
    // gives four zero bytes and -1.5f, which is 0xBFC00000, gives 00 00 c0 bf.
    EXPECT_EQ(payload_of(*second), hex("0f 01 01 00 00 00 00 00 00 c0 bf"));

    // The fake counts just the trust checks that ask for a prompt, so exactly one means the
    // request prompted once and the earlier polls did not prompt at all.
    EXPECT_TRUE(client.call(req(ipc::Request::RequestAccessibilityPrompt{}), 2));
    EXPECT_EQ(agent.accessibility.prompts.load(), 1);
}

TEST_F(MethodsE2e, ReloadConfigAppliesOrKeepsTheConfiguration) {
    log::CaptureSink logs("warn");
    RawClient client(agent.socket_path);
    core::Config on;
    on.app_settings.launch_at_login = true;
    // The loader stands in for reading the file and runs on a runtime thread. It refers to the
    // local `on`, and is replaced further down while that is still alive.
    agent.set_load_config([&] { return std::expected<core::Config, core::ConfigError>(on); });
    ASSERT_TRUE(client.call(req(ipc::Request::ReloadConfig{}), 0));
    auto status = client.call(req(ipc::Request::Status{}), 1);
    ASSERT_TRUE(status);
    EXPECT_TRUE(std::get<ipc::Response::Status>(*status).status.launch_at_login);
    // A successful reload also passes the new launch_at_login value to the launch agent hook,
    // once.
    EXPECT_EQ(agent.reconcile_calls(), std::vector<bool>{true});

    // The array is never closed, so the text fails to parse and the loader returns an error
    // instead of a configuration.
    agent.set_load_config(
        [] { return core::load_config_text("schema_version = [", "/tmp/config.toml"); });
    auto answer = client.call(req(ipc::Request::ReloadConfig{}), 2);
    ASSERT_TRUE(answer);
    // The client gets the ordinary ReloadConfig answer, index 3, even though parsing failed; the
    // failure shows in the log and not in the response.
    EXPECT_EQ(answer->index(), 3u);
    EXPECT_EQ(
        logs.find("reload_config: parse failed; keeping current config", "velmora_agent::server")
            .size(),
        1u);
    status = client.call(req(ipc::Request::Status{}), 3);
    ASSERT_TRUE(status);
    EXPECT_TRUE(std::get<ipc::Response::Status>(*status).status.launch_at_login);
    // Still the single call from the first reload: a failed one must not touch the launch agent,
    // just as it leaves the configuration alone.
    EXPECT_EQ(agent.reconcile_calls(), std::vector<bool>{true});
}

}  // namespace
}  // namespace velmora::agent

namespace velmora::agent {
namespace {

using namespace testing;

TEST(ReloadE2e, TwoQuickReloadsRunOneAfterTheOther) {
    TestAgent agent;
    ASSERT_TRUE(wait_listening(agent));
    std::atomic<int> loads{0};
    std::atomic<bool> first_in_load{false};
    agent.set_load_config([&]() -> std::expected<core::Config, core::ConfigError> {
        core::Config config;
        // The first load to run takes the slow branch and returns launch_at_login on; the later
        // one returns the default, which is off. The final value therefore tells which load was
        // applied last.
        if (loads.fetch_add(1) == 0) {
            // The older file: read first, and slowly, while the second reload arrives.
            first_in_load = true;
            // Holds the first reload inside its load until the second is queued behind it. This
            // blocks one runtime thread, so the agent needs at least one more to receive the
            // second request.
            EXPECT_TRUE(eventually([&] { return agent.state.shared->reload.waiters() >= 1; }));
            config.app_settings.launch_at_login = true;
        }
        return config;
    });
    RawClient first(agent.socket_path);
    RawClient second(agent.socket_path);
    first.send(ipc::AgentRequest{ipc::Request::ReloadConfig{}}, 1);
    // The second reload is sent only once the first is known to be loading, which fixes their
    // order; without this wait either could come first.
    ASSERT_TRUE(eventually([&] { return first_in_load.load(); }));
    second.send(ipc::AgentRequest{ipc::Request::ReloadConfig{}}, 2);
    EXPECT_TRUE(first.read_response());
    EXPECT_TRUE(second.read_response());
    // The newer file is the one in force, and the LaunchAgent agrees with it.
    auto status = first.call(ipc::AgentRequest{ipc::Request::Status{}}, 3);
    ASSERT_TRUE(status);
    EXPECT_FALSE(std::get<ipc::Response::Status>(*status).status.launch_at_login);
    // True before false shows that each reload finishes its launch agent step before the next one
    // loads. If the two overlapped, the older value could be written last.
    EXPECT_EQ(agent.reconcile_calls(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velmora::agent
