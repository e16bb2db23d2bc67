// The event tap served by the simulator (velmora-sim): it feeds mouse events to the tap of
// this client and takes back each verdict; it also plays the registry above HID senders.

#include "velmora/platform/event_tap.hpp"

#if VELMORA_SIMULATOR

#include <map>
#include <mutex>

#include "event_record_json.hpp"
#include "sim_connection.hpp"
#include "tap_queue.hpp"
#include "velmora/base/log.hpp"

namespace velmora::platform {

namespace {

using detail::SimConnection;
using nlohmann::json;
constexpr std::string_view kLog = "velmora::platform::sim";
// Given to the connection as its timeout, in milliseconds.
constexpr std::chrono::milliseconds kTimeout{5000};

// Only a missing or non-integer type rejects the whole event; bad fields or a bad sender are left
// out and the rest is still delivered.
std::optional<TapInput> tap_input_from_json(const json& params) {
    auto type = params.find("type");
    if (type == params.end() || !type->is_number_integer()) return std::nullopt;
    TapInput input;
    input.type = static_cast<std::int32_t>(type->get<std::int64_t>());
    if (auto fields = params.find("fields"); fields != params.end() && fields->is_object()) {
        for (const auto& [key, value] : fields->items()) {
            if (!value.is_number()) continue;
            std::uint32_t number = 0;
            // Field numbers arrive as JSON member names. A key such as "abc" makes stoul throw,
            // which drops that one field instead of the event.
            try {
                number = static_cast<std::uint32_t>(std::stoul(key));
            } catch (const std::exception&) {
                continue;
            }
            input.fields[number] = value.get<double>();
        }
    }
    // A negative or fractional sender fails the unsigned test and leaves the sender empty, the
    // same as an event with none.
    if (auto sender = params.find("sender"); sender != params.end() && sender->is_number_unsigned())
        input.sender = sender->get<std::uint64_t>();
    return input;
}

class SimEventTapService final : public EventTapService {
  public:
    // The handlers capture state_, so it must be declared, and therefore built, before
    // connection_. They hold the State itself rather than this object.
    explicit SimEventTapService(std::string socket_path)
        : state_(std::make_shared<State>()),
          connection_(std::move(socket_path), kTimeout,
                      SimConnection::Handlers{[s = state_](std::uint64_t, const std::string& e,
                                                           const json& p) { s->on_event(e, p); },
                                              [s = state_](std::uint64_t) { s->on_lost(); }}) {
        state_->connection = &connection_;
    }
    std::expected<std::unique_ptr<EventTap>, TapCreateError> create_tap(
        std::uint64_t mask, TapCallback callback) override {
        // The simulator picks the tap id, so the install request has to be answered before a queue
        // can be registered under it.
        auto reply = connection_.call("tap.install", {{"mask", mask}});
        if (!reply) {
            VLOG_DEBUG(kLog, "simulator refused the event tap",
                       log::field("error", reply.error().text));
            return std::unexpected(TapCreateError::TapUnavailable);
        }
        auto id = reply->find("tap");
        if (id == reply->end() || !id->is_number_unsigned())
            return std::unexpected(TapCreateError::TapUnavailable);
        const std::uint64_t tap = id->get<std::uint64_t>();
        auto queue = std::make_shared<detail::TapQueue>();
        {
            // An event for this id handled before this insertion finds no queue and is answered as
            // untapped.
            std::lock_guard lock(state_->mutex);
            state_->taps[tap] = queue;
        }
        // The tap's callbacks hold the state weakly, so a tap that outlives the service does not
        // keep it alive; once the state is gone they do nothing.
        std::weak_ptr<State> weak = state_;
        auto on_enable = [weak, tap](bool enabled) {
            if (auto s = weak.lock()) s->send("tap.enable", {{"tap", tap}, {"enabled", enabled}});
        };
        // The queue is unregistered before the simulator is told, so events still on their way are
        // answered as untapped instead of being queued. The inner scope releases the mutex before
        // the request goes out. After a lost connection the id is already gone and the erase does
        // nothing.
        auto on_close = [weak, tap] {
            if (auto s = weak.lock()) {
                {
                    std::lock_guard lock(s->mutex);
                    s->taps.erase(tap);
                }
                s->send("tap.remove", {{"tap", tap}});
            }
        };
        return std::make_unique<detail::QueuedEventTap>(std::move(queue), std::move(callback),
                                                        std::move(on_enable), std::move(on_close));
    }

    // A failed call, a missing "entry" and an entry that is not an object all give the same empty
    // result, so callers cannot tell a lost simulator from an unknown sender.
    std::optional<RegistryProperties> find_registry_entry(std::uint64_t sender_id) override {
        auto reply = connection_.call("tap.registry", {{"sender", sender_id}});
        if (!reply) return std::nullopt;
        auto entry = reply->find("entry");
        if (entry == reply->end()) return std::nullopt;
        return detail::registry_properties_from_json(*entry);
    }

  private:
    // Shared by the connection's handlers and, weakly, by the taps and pending answers. The mutex
    // guards taps.
    struct State : std::enable_shared_from_this<State> {
        std::mutex mutex;
        std::map<std::uint64_t, std::shared_ptr<detail::TapQueue>> taps;
        SimConnection* connection = nullptr;  // set once, before any event can arrive

        // Does not wait: the reply, or its failure, is dropped by the empty handler.
        void send(const std::string& method, json params) {
            connection->request(method, std::move(params), [](std::uint64_t, detail::SimReply) {});
        }

        // Routes one simulator event to its tap's queue; the verdict goes back later through the
        // answer callback. An event without a usable tap id, seq or type gets no verdict at all.
        void on_event(const std::string& event, const json& params) {
            if (event != "tap.event") return;
            auto tap = params.find("tap");
            auto seq = params.find("seq");
            auto input = tap_input_from_json(params);
            if (tap == params.end() || !tap->is_number_unsigned() || seq == params.end() || !input)
                return;
            std::shared_ptr<detail::TapQueue> queue;
            {
                // Only the lookup is locked. The copied shared_ptr keeps the queue alive if the
                // tap is closed before the push.
                std::lock_guard lock(mutex);
                auto it = taps.find(tap->get<std::uint64_t>());
                if (it != taps.end()) queue = it->second;
            }
            // Tap and seq are echoed exactly as received, so the simulator can match the verdict
            // to its event even when several are pending.
            json where = {{"tap", *tap}, {"seq", *seq}};
            // A weak capture is needed because the state owns the queues and a queued event holds
            // this callback; a strong one would form a cycle.
            auto answer = [weak = weak_from_this(), where](TapOutcome outcome) {
                auto self = weak.lock();
                if (!self) return;
                json params = where;
                params["verdict"] = tap_verdict_name(outcome.verdict);
                json changed = json::object();
                for (const auto& [field, value] : outcome.changed)
                    changed[std::to_string(field)] = value;
                params["fields"] = std::move(changed);
                self->send("tap.verdict", std::move(params));
            };
            // A default TapOutcome carries Untapped, so the simulator gets "untapped" with no
            // changed fields rather than waiting for a tap that does not exist.
            if (!queue) {
                answer({});
                return;
            }
            queue->push({std::move(*input), std::move(answer)});
        }

        // The simulator went away: every tap's run loop has finished.
        void on_lost() {
            // Swapping empties the map under the lock, and finish() then runs without it, leaving
            // the mutex free for on_close, which takes it too.
            std::map<std::uint64_t, std::shared_ptr<detail::TapQueue>> lost;
            {
                std::lock_guard lock(mutex);
                lost.swap(taps);
            }
            for (auto& [id, queue] : lost) queue->finish();
        }
    };

    std::shared_ptr<State> state_;
    SimConnection connection_;
};

}  // namespace

std::unique_ptr<EventTapService> make_simulated_event_tap_service(std::string socket_path) {
    return std::make_unique<SimEventTapService>(std::move(socket_path));
}

}  // namespace velmora::platform

#else

namespace velmora::platform {
// The null result tells the caller that no simulator is available in this build.
std::unique_ptr<EventTapService> make_simulated_event_tap_service(std::string) {
    return nullptr;
}
}  // namespace velmora::platform

#endif
