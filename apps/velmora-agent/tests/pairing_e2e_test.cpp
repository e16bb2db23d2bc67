// Pairing through the agent's socket: a whole Bolt session against a simulated receiver, and
// the RPC side's own rules with a scripted watcher (the counter, the lease, the event queue).

#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include "service_fixture.hpp"
#include "velmora/base/log.hpp"
#include "velmora/sim/world.hpp"

namespace velmora::agent {
namespace {

using namespace testing;
using ipc::AgentPairingEvent;
using ipc::PairingRequestError;

ipc::AgentRequest req(auto value) {
    return ipc::AgentRequest{std::move(value)};
}

// The same address as the discoverable keyboard in default_world, a1a2a3a4a5a6.
const ipc::DeviceAddress kKeyboard{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};

// There are two layers of failure. No answer at all is a test failure, and Reserved then merely
// fills the return type; otherwise the service's own verdict comes back for the test to judge.
std::expected<void, PairingRequestError> start(RawClient& c, std::uint64_t id,
                                               std::optional<std::string> receiver = {}) {
    auto answer = c.call(req(ipc::Request::StartPairing{std::move(receiver)}), id);
    EXPECT_TRUE(answer);
    if (!answer) return std::unexpected(PairingRequestError::Reserved);
    return std::get<ipc::Response::StartPairing>(*answer).result;
}

// Nothing comes back both when the call got no answer, which also fails the test, and when the
// service's wait ran out with no event to hand over.
std::optional<AgentPairingEvent> next(RawClient& c, std::uint64_t id) {
    auto answer = c.call(req(ipc::Request::NextPairing{}), id);
    EXPECT_TRUE(answer);
    if (!answer) return std::nullopt;
    return std::get<ipc::Response::NextPairing>(*answer).event;
}

// The pointer leads into the event passed in, so keep that event in a variable to read its fields.
// Passing a temporary works just for a null check within the same expression.
template <class V>
const V* as(const std::optional<AgentPairingEvent>& e) {
    return e ? std::get_if<V>(&e->value) : nullptr;
}

TEST(PairingE2e, ABoltSessionFromStartToPaired) {
    log::CaptureSink logs("warn");
    AgentOptions options;
    // The last request of this test finds an empty queue and is answered once this wait has run
    // out, so a short wait keeps the test quick.
    options.pairing.next_wait = 300ms;
    TestAgent agent(options);
    ASSERT_TRUE(wait_listening(agent));
    RawClient client(agent.socket_path);
    std::uint64_t id = 0;

    EXPECT_TRUE(start(client, id++));
    // A refused start leaves the running session untouched: its Started event is still the first
    // one delivered below.
    EXPECT_EQ(start(client, id++), std::unexpected(PairingRequestError::AlreadyActive));
    EXPECT_EQ(logs.find("pairing start requested while a session is already active").size(), 1u);
    EXPECT_TRUE(as<AgentPairingEvent::Started>(next(client, id++)));
    auto discovered = next(client, id++);
    ASSERT_TRUE(as<AgentPairingEvent::Discovered>(discovered));
    EXPECT_EQ(as<AgentPairingEvent::Discovered>(discovered)->address, kKeyboard);
    EXPECT_EQ(as<AgentPairingEvent::Discovered>(discovered)->name, "MX Keys S");

    // This address was never announced by the receiver. The refusal does not end the session
    // either, since pairing the real keyboard works right after it.
    auto unknown = client.call(req(ipc::Request::PairDevice{{1, 2, 3, 4, 5, 6}}), id++);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(std::get<ipc::Response::PairDevice>(*unknown).result,
              std::unexpected(PairingRequestError::UnknownDevice));
    EXPECT_EQ(logs.find("pair requested for an unknown device").size(), 1u);
    auto pair = client.call(req(ipc::Request::PairDevice{kKeyboard}), id++);
    ASSERT_TRUE(pair);
    EXPECT_TRUE(std::get<ipc::Response::PairDevice>(*pair).result);

    auto passkey = next(client, id++);
    ASSERT_TRUE(as<AgentPairingEvent::Passkey>(passkey));
    const auto& prompt = as<AgentPairingEvent::Passkey>(passkey)->prompt.value;
    // The prompt is a variant of several kinds, and the generic visitor relies on every kind
    // carrying its digits under the same name.
    const std::string digits = std::visit([](const auto& p) { return p.digits; }, prompt);
    // Plays the person at the keyboard: the simulated receiver is given the digits from the
    // prompt, and the session can then go on to Paired.
    auto typed = agent.world().world.enter_passkey(sim::Target::by_key("bolt"), digits);
    ASSERT_TRUE(typed) << typed.error();
    auto paired = next(client, id++);
    ASSERT_TRUE(as<AgentPairingEvent::Paired>(paired));

    // The session is over: the lease is back, and nothing more comes.
    EXPECT_TRUE(eventually([&] { return !agent.state.receiver_lease->in_use(); }));
    EXPECT_EQ(agent.pairing->session_counter.load(), 0u);
    client.send(req(ipc::Request::NextPairing{}), id);
    auto idle = client.read_body();
    ASSERT_TRUE(idle);
    // Method index 13 and then 00 for no event: an idle poll is a normal success, not an error.
    EXPECT_EQ(payload_of(*idle), (Bytes{0x0d, 0x00}));
}

TEST(PairingE2e, AMalformedPasskeyEndsTheSessionAsAHidFailure) {
    auto world = default_world();
    // Entry 1 of default_world is the receiver. With nothing to discover, no Discovered event can
    // slip in between Started and the failure this test waits for.
    world[1]["receiver"]["discoverable"] = json::array();
    TestAgent agent({}, world);
    ASSERT_TRUE(wait_listening(agent));
    RawClient client(agent.socket_path);
    ASSERT_TRUE(start(client, 0));
    // Waiting for Started makes sure the session is running before the report is injected; an
    // earlier report could be missed.
    ASSERT_TRUE(as<AgentPairingEvent::Started>(next(client, 1)));
    std::vector<std::uint8_t> report(20, 0);
    report[0] = 0x11;
    report[1] = 0xFF;
    report[2] = 0x4D;
    const std::string bad = "12a456";
    // The digits start at byte 4 of the report, one character per byte, so the letter of 12a456
    // lands in byte 6, where the session expects a digit.
    for (std::size_t i = 0; i < bad.size(); ++i) report[4 + i] = static_cast<std::uint8_t>(bad[i]);
    ASSERT_TRUE(agent.world().world.inject(sim::Target::by_key("bolt"), report));
    auto failed = next(client, 2);
    ASSERT_TRUE(as<AgentPairingEvent::Failed>(failed));
    EXPECT_EQ(as<AgentPairingEvent::Failed>(failed)->error,
              (ipc::AgentPairingError{
                  ipc::AgentPairingError::Hid{"malformed pairing notification (passkey digits)"}}));
}

// The RPC side against a scripted watcher: what it is sent, and what it reports.
struct ScriptedWatcher : ::testing::Test {
    TestAgent agent{[] {
        AgentOptions o;
        o.real_pairing_watcher = false;
        o.pairing.lease_wait = 5s;
        o.pairing.next_wait = 300ms;
        return o;
    }()};
    void SetUp() override { ASSERT_TRUE(wait_listening(agent)); }

    // Gives up after the common patience, so a command that was never sent fails the test instead
    // of hanging it.
    std::optional<agent_core::PairingCommand> command() {
        auto c = agent.commands.blocking_receive_for(kPatience);
        if (!c) return std::nullopt;
        return *c;
    }
    // The event passes through the bridge on the agent's runtime, so its effect on the queue and
    // the counter comes a little later; tests wait for that effect instead of checking at once.
    void report(hid::PairingEvent e) { ASSERT_TRUE(agent.watcher_events.send(std::move(e))); }
};

TEST_F(ScriptedWatcher, AnEndSeenAfterAFailedStartNeverWrapsTheCounter) {
    RawClient client(agent.socket_path);
    report(hid::PairingEvent::Failed{hid::PairingError::Timeout{}});
    // The queued event shows that the bridge has handled the failure, so the counter can now be
    // judged.
    ASSERT_TRUE(eventually([&] { return agent.pairing->client_events.size() == 1; }));
    // No session was counted, so the counter was already 0. It is unsigned: taking one off would
    // give a huge value, and the start below would then be refused as already active.
    EXPECT_EQ(agent.pairing->session_counter.load(), 0u);
    EXPECT_TRUE(start(client, 0));
}

TEST_F(ScriptedWatcher, ACancelWhileTheStartWaitsForTheLeaseKeepsTheReceiverOutOfPairing) {
    // Holding the receiver for capture makes the start below wait, which opens the window in which
    // the cancel arrives.
    auto capture = agent.state.receiver_lease->try_take_for_capture();
    ASSERT_TRUE(capture);
    RawClient client(agent.socket_path);
    client.send(req(ipc::Request::StartPairing{}), 1);
    // in_use() turns true as soon as the start has made its claim, even though capture still holds
    // the receiver, so this marks the moment the start is waiting.
    ASSERT_TRUE(eventually([&] { return agent.state.receiver_lease->in_use(); }));
    // The start is still unanswered on this connection, so the cancel's answer has to overtake it;
    // call() accepts just a response with its own id.
    auto cancelled = client.call(req(ipc::Request::CancelPairing{}), 2);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(std::get<ipc::Response::CancelPairing>(*cancelled).result);
    capture.reset();  // capture lets go
    auto started = client.read_response();
    ASSERT_TRUE(started && started->outcome);
    EXPECT_EQ(started->request_id, 1u);
    // The start itself reports success, and the client learns of the cancel from the event queue.
    // The empty command queue shows that the watcher was never told to begin.
    EXPECT_TRUE(std::get<ipc::Response::StartPairing>(*started->outcome).result);
    EXPECT_EQ(agent.commands.try_receive(), std::unexpected(base::RecvError::Empty));
    auto failed = next(client, 3);
    ASSERT_TRUE(as<AgentPairingEvent::Failed>(failed));
    EXPECT_TRUE(std::holds_alternative<ipc::AgentPairingError::Cancelled>(
        as<AgentPairingEvent::Failed>(failed)->error.value));
    EXPECT_FALSE(agent.state.receiver_lease->in_use());
    EXPECT_EQ(agent.pairing->session_counter.load(), 0u);
}

TEST_F(ScriptedWatcher, AStartWithdrawnWhileWaitingForTheLeaseGivesEverythingBack) {
    auto capture = agent.state.receiver_lease->try_take_for_capture();
    ASSERT_TRUE(capture);
    log::CaptureSink logs("info");
    RawClient client(agent.socket_path);
    client.send(req(ipc::Request::StartPairing{}), 1);
    ASSERT_TRUE(eventually([&] { return agent.state.receiver_lease->in_use(); }));
    // Withdraws the request itself, unlike CancelPairing above, which is a request of its own that
    // cancels the pairing session.
    client.cancel(1);
    ASSERT_TRUE(eventually([&] { return logs.find("ReceiveCancel").size() == 1; }));
    // Capture is still held at this point, so the claim and the counter are given back because the
    // waiting start was dropped, not because it got its turn.
    EXPECT_TRUE(eventually([&] {
        return !agent.state.receiver_lease->in_use() && agent.pairing->session_counter.load() == 0;
    }));
    capture.reset();
    // A new start that succeeds and reaches the watcher shows that nothing of the withdrawn one is
    // left in the way.
    EXPECT_TRUE(start(client, 2));
    EXPECT_TRUE(command());
}

TEST_F(ScriptedWatcher, CaptureThatHoldsOnAndAWatcherThatIsGone) {
    log::CaptureSink logs("warn");
    // The options belong to the context shared with the service, so a change made before the start
    // takes effect without a new agent.
    agent.pairing->options.lease_wait = 50ms;
    auto capture = agent.state.receiver_lease->try_take_for_capture();
    RawClient client(agent.socket_path);
    EXPECT_EQ(start(client, 0), std::unexpected(PairingRequestError::CaptureBusy));
    EXPECT_EQ(
        logs.find("timed out waiting for receiver capture to stop; pairing not started").size(),
        1u);
    // Capture still has the receiver here; the failed start must have taken back its own claim, or
    // in_use() would stay true.
    EXPECT_FALSE(agent.state.receiver_lease->in_use());
    capture.reset();

    // Assigning an empty receiver destroys the old one and so closes the command channel, which is
    // how the service finds out that the watcher is gone.
    agent.commands = base::QueueReceiver<agent_core::PairingCommand>{};
    EXPECT_EQ(start(client, 1), std::unexpected(PairingRequestError::WatcherUnavailable));
    EXPECT_EQ(logs.find("could not start pairing session; pairing watcher is unavailable").size(),
              1u);
    // The send fails after the session was counted and the lease taken, so both have to be undone
    // for a later start to be possible.
    EXPECT_EQ(agent.pairing->session_counter.load(), 0u);
    EXPECT_FALSE(agent.state.receiver_lease->in_use());
}

TEST_F(ScriptedWatcher, AnEarlierSessionsEventsNeverReachANewClient) {
    RawClient client(agent.socket_path);
    ASSERT_TRUE(start(client, 0));
    ASSERT_TRUE(command());
    report(hid::PairingEvent::Started{});
    report(hid::PairingEvent::Failed{hid::PairingError::Timeout{}});
    // A counter of 0 means the bridge has handled the failure. Both events of the first session
    // now sit in the queue, unread.
    ASSERT_TRUE(eventually([&] { return agent.pairing->session_counter.load() == 0; }));
    ASSERT_TRUE(start(client, 1));
    ASSERT_TRUE(command());
    report(hid::PairingEvent::Paired{3});
    // Had the second start not emptied the queue, this call would return the first session's
    // Started instead of Paired with slot 3.
    auto paired = next(client, 2);
    ASSERT_TRUE(as<AgentPairingEvent::Paired>(paired));
    EXPECT_EQ(as<AgentPairingEvent::Paired>(paired)->slot, 3);
}

TEST_F(ScriptedWatcher, NextPairingAnswersBeforeTheRequestsDeadline) {
    agent.pairing->options.next_wait = 20s;
    agent.pairing->options.deadline_margin = 100ms;
    RawClient client(agent.socket_path);
    // The request allows 400 ms and the margin takes off 100, so the service should answer after
    // about 300 ms. Its own wait of 20 s is longer than the client's 10 s patience, so an answer
    // here can only come from the deadline.
    client.send(req(ipc::Request::NextPairing{}), 0, 400ms);
    auto answer = client.read_body();
    ASSERT_TRUE(answer);
    EXPECT_EQ(payload_of(*answer), (Bytes{0x0d, 0x00}));
}

TEST_F(ScriptedWatcher, AnEventWhoseAnswerIsDroppedGoesBackToTheHead) {
    RawClient client(agent.socket_path);
    ASSERT_TRUE(start(client, 0));
    ASSERT_TRUE(command());
    report(hid::PairingEvent::Started{});
    report(hid::PairingEvent::Paired{2});
    ASSERT_TRUE(eventually([&] { return agent.pairing->client_events.size() == 2; }));
    // Taken, then its answer is dropped.
    auto taken = asio::co_spawn(agent.io(), next_pairing(agent.pairing, ipc::Clock::now() + 10s),
                                asio::use_future)
                     .get();
    ASSERT_TRUE(taken.event);
    EXPECT_EQ(agent.pairing->client_events.size(), 1u);
    { auto dropped = std::move(taken); }
    // Destroying the result without delivering it returns its event. The reads below get Started
    // before Paired, so it went back to the front and not to the end.
    EXPECT_EQ(agent.pairing->client_events.size(), 2u);
    EXPECT_TRUE(as<AgentPairingEvent::Started>(next(client, 1)));
    EXPECT_TRUE(as<AgentPairingEvent::Paired>(next(client, 2)));
}

}  // namespace
}  // namespace velmora::agent
