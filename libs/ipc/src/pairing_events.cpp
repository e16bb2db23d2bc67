/*
 * Translates the pairing errors and events of the hid namespace into the agent's own variants.
 * Each visitor picks its branch at compile time, so a branch may use members that only its own
 * alternative has. An event that carries an error passes it through to_agent_pairing_error().
 */
#include "velmora/ipc/pairing_events.hpp"

#include <fmt/format.h>

namespace velmora::ipc {

AgentPairingError to_agent_pairing_error(const hid::PairingError& error) {
    using P = hid::PairingError;
    using A = AgentPairingError;
    return std::visit(
        [](const auto& e) -> AgentPairingError {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, P::Hid>) {
                return {A::Hid{e.text}};
            } else if constexpr (std::is_same_v<E, P::ReceiverNotFound>) {
                return {A::ReceiverNotFound{}};
            } else if constexpr (std::is_same_v<E, P::Register>) {
                return {A::Register{e.text}};
            } else if constexpr (std::is_same_v<E, P::Timeout>) {
                return {A::Timeout{}};
            } else if constexpr (std::is_same_v<E, P::Device>) {
                return {A::Device{e.code}};
            } else if constexpr (std::is_same_v<E, P::Cancelled>) {
                return {A::Cancelled{}};
            } else {
                // Reached by the remaining alternative, which must have a member named part; a new
                // one without it would fail to compile here. It becomes a Hid error, and the part
                // survives only in the text.
                return {A::Hid{fmt::format("malformed pairing notification ({})", e.part)}};
            }
        },
        error.value());
}

AgentPairingEvent to_agent_pairing_event(const hid::PairingEvent& event) {
    using P = hid::PairingEvent;
    using A = AgentPairingEvent;
    return std::visit(
        [](const auto& e) -> AgentPairingEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, P::Started>) {
                return {A::Started{}};
            } else if constexpr (std::is_same_v<E, P::Discovered>) {
                return {A::Discovered{e.device.address, e.device.name}};
            } else if constexpr (std::is_same_v<E, P::Passkey>) {
                // Without clicks the prompt holds just the digits; with them it holds the digits
                // and one bool per click, in the same order.
                if (!e.clicks) return {A::Passkey{PasskeyPrompt{PasskeyPrompt::Digits{e.digits}}}};
                PasskeyPrompt::Clicks clicks{e.digits,
                                             std::vector<bool>(e.clicks->begin(), e.clicks->end())};
                return {A::Passkey{PasskeyPrompt{std::move(clicks)}}};
            } else if constexpr (std::is_same_v<E, P::Paired>) {
                return {A::Paired{e.device_index}};
            } else {
                // Takes whatever was not matched above, so a new alternative needs its own branch
                // before this one.
                return {A::Failed{to_agent_pairing_error(e.error)}};
            }
        },
        event.value);
}

}  // namespace velmora::ipc
