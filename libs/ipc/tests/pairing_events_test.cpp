/*
 * Checks how pairing events and errors of the hid layer are translated into the agent's client
 * types, with tables of inputs and expected values compared by ==. Each error goes through both
 * functions, alone and wrapped in a Failed event, so the two translations have to agree.
 */
#include "velmora/ipc/pairing_events.hpp"

#include <gtest/gtest.h>

namespace velmora::ipc {
namespace {

using A = AgentPairingEvent;

TEST(PairingEvents, SessionEventsBecomeClientEvents) {
    hid::DiscoveredDevice device;
    device.name = "MX Keys";
    device.address = {1, 2, 3, 4, 5, 6};
    // Set although the expected Discovered event names only the address and the name.
    device.auth = 0x07;
    // The pattern is 515 in ten bits, and the expected clicks list them from the highest down: 1,
    // seven zeros, 1, 1 gives true, seven times false, true, true.
    const auto clicks = hid::passkey_click_pattern(0b10'0000'0011);
    const struct {
        hid::PairingEvent event;
        AgentPairingEvent expected;
    } cases[] = {
        {hid::PairingEvent::Started{}, {A::Started{}}},
        {hid::PairingEvent::Discovered{device}, {A::Discovered{{1, 2, 3, 4, 5, 6}, "MX Keys"}}},
        {hid::PairingEvent::Passkey{"123456", std::nullopt},
         {A::Passkey{PasskeyPrompt{PasskeyPrompt::Digits{"123456"}}}}},
        {hid::PairingEvent::Passkey{"515", clicks},
         {A::Passkey{PasskeyPrompt{PasskeyPrompt::Clicks{
             "515", {true, false, false, false, false, false, false, false, true, true}}}}}},
        {hid::PairingEvent::Paired{3}, {A::Paired{3}}},
    };
    for (const auto& c : cases) EXPECT_EQ(to_agent_pairing_event(c.event), c.expected);
}

TEST(PairingEvents, SessionErrorsBecomeClientErrors) {
    using P = hid::PairingError;
    using E = AgentPairingError;
    const struct {
        hid::PairingError error;
        AgentPairingError expected;
    } cases[] = {
        {P::Hid{"gone"}, {E::Hid{"gone"}}},
        {P::ReceiverNotFound{}, {E::ReceiverNotFound{}}},
        {P::Register{"busy"}, {E::Register{"busy"}}},
        {P::Timeout{}, {E::Timeout{}}},
        {P::Device{0x05}, {E::Device{0x05}}},
        {P::Cancelled{}, {E::Cancelled{}}},
        {P::MalformedNotification{"passkey digits"},
         {E::Hid{"malformed pairing notification (passkey digits)"}}},
    };
    // MalformedNotification has no client counterpart in this table: it arrives as a Hid error
    // whose text carries the detail in parentheses.
    for (const auto& c : cases) {
        EXPECT_EQ(to_agent_pairing_error(c.error), c.expected);
        EXPECT_EQ(to_agent_pairing_event(hid::PairingEvent::Failed{c.error}),
                  AgentPairingEvent{A::Failed{c.expected}});
    }
}

}  // namespace
}  // namespace velmora::ipc
