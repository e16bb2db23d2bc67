// Synthetic input posted to the simulator (velmora-sim), which records every event with its
// fields and tap location, and plays the Dock and the symbolic hot keys.

#include "velmora/platform/synthetic_input.hpp"

#if VELMORA_SIMULATOR

#include "event_record_json.hpp"
#include "event_records.hpp"
#include "sim_connection.hpp"
#include "velmora/base/log.hpp"

namespace velmora::platform {

namespace {

using detail::SimConnection;
using nlohmann::json;
constexpr std::string_view kLog = "velmora::platform::sim";
constexpr std::chrono::milliseconds kTimeout{5000};

// A call whose failure is only logged: posting never reports back.
std::optional<json> call_logged(SimConnection& connection, const std::string& method, json params) {
    auto reply = connection.call(method, std::move(params));
    if (!reply) {
        VLOG_DEBUG(kLog, "simulator did not take synthetic input", log::field("method", method),
                   log::field("error", reply.error().text));
        return std::nullopt;
    }
    return *reply;
}

// A missing field and one that is not an integer both give the fallback; 1.0 counts as a fraction
// here, not as 1.
std::int64_t int_or(const json& object, const char* name, std::int64_t fallback) {
    auto it = object.find(name);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// Borrows the connection of the SimSyntheticInput that made it, so it must not outlive that
// object.
class SimPrivateFunctions final : public PrivateFunctions {
  public:
    explicit SimPrivateFunctions(SimConnection& connection) : connection_(connection) {}

    bool has_symbol(std::string_view) override { return true; }
    // A failed call and an answer without a status both give 0, whereas the hot key calls that
    // return a status give -1 on failure. Only the debug line tells a failed notification apart.
    std::int32_t dock_send_notification(std::string_view name) override {
        auto reply = call_logged(connection_, "post.dock", {{"name", std::string(name)}});
        return reply ? static_cast<std::int32_t>(int_or(*reply, "status", 0)) : 0;
    }
    // Status -1 marks a call that failed. An answer that arrives without some field has 0 in its
    // place, so a missing status reads as success.
    SymbolicHotKeyValue symbolic_hotkey_value(std::int32_t hotkey) override {
        auto reply = call_logged(connection_, "post.hotkey", {{"hotkey", hotkey}});
        if (!reply) return {.status = -1};
        return {.status = static_cast<std::int32_t>(int_or(*reply, "status", 0)),
                .key_equivalent = static_cast<std::uint16_t>(int_or(*reply, "key_equivalent", 0)),
                .virtual_key = static_cast<std::uint16_t>(int_or(*reply, "virtual_key", 0)),
                .modifiers = static_cast<std::uint32_t>(int_or(*reply, "modifiers", 0))};
    }
    // Sends the same request as symbolic_hotkey_value and reads another field of the answer. Only
    // a boolean true counts as enabled; a failed call, a missing field or another type gives
    // false.
    bool symbolic_hotkey_enabled(std::int32_t hotkey) override {
        auto reply = call_logged(connection_, "post.hotkey", {{"hotkey", hotkey}});
        if (!reply) return false;
        auto it = reply->find("enabled");
        return it != reply->end() && it->is_boolean() && it->get<bool>();
    }
    std::int32_t set_symbolic_hotkey_enabled(std::int32_t hotkey, bool enabled) override {
        auto reply = call_logged(connection_, "post.hotkey_enable",
                                 {{"hotkey", hotkey}, {"enabled", enabled}});
        return reply ? static_cast<std::int32_t>(int_or(*reply, "status", 0)) : -1;
    }

  private:
    SimConnection& connection_;
};

// Events and private functions share one connection. It is given empty handlers, because nothing
// here uses events pushed by the simulator.
class SimSyntheticInput final : public detail::RecordInput {
  public:
    explicit SimSyntheticInput(std::string socket_path)
        : connection_(std::move(socket_path), kTimeout, SimConnection::Handlers{}) {}

    // Waits for the simulator's answer and then discards it, so events posted from one thread are
    // handed over one after another. A failure is logged and the caller does not learn of it.
    void post(InputEvent& event, TapLocation location) override {
        call_logged(
            connection_, "post.event",
            {{"event", detail::to_json(event.record())}, {"tap", static_cast<int>(location)}});
    }
    // The returned object refers to connection_ and has to be destroyed before this one.
    std::unique_ptr<PrivateFunctions> open_application_services() override {
        return std::make_unique<SimPrivateFunctions>(connection_);
    }

  private:
    SimConnection connection_;
};

}  // namespace

std::unique_ptr<SyntheticInput> make_simulated_synthetic_input(std::string socket_path) {
    return std::make_unique<SimSyntheticInput>(std::move(socket_path));
}

}  // namespace velmora::platform

#else

namespace velmora::platform {
// Without simulator support the result is null, which the caller has to check.
std::unique_ptr<SyntheticInput> make_simulated_synthetic_input(std::string) {
    return nullptr;
}
}  // namespace velmora::platform

#endif
