/*
 * Answers a client's requests on the posted events, the hot keys and the event taps, with state
 * held in one shared Impl. InputService::handle passes each call to Impl::handle, which replies at
 * once or keeps the reply, and turns the parameter errors thrown there into error answers. An
 * event fed by a test or posted at tap location 0 goes through offer, which picks one enabled tap,
 * sends it the event with a sequence number and stores a callback under that tap and number. The
 * client's tap.verdict finds the callback and runs it, which moves a feed on to its next event or
 * fills in the loopback of a posted record. Tests must have a tap installed and enabled before
 * events reach it; without one the verdict is "untapped" straight away.
 */
#include "input_service.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

namespace velmora::sim::server {

namespace {

using nlohmann::json;

// Thrown for a request that cannot be carried out; InputService::handle catches it and its text
// becomes the error answer as it stands.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Used by control.tap_feed when timeout_ms is missing or null; it covers the whole feed, not one
// event.
constexpr std::int64_t kDefaultFeedTimeoutMs = 5000;

// An explicit null counts as missing, so the callers' fallbacks apply to both. The pointer leads
// into `params` and is good only while that object lives unchanged.
const json* find(const json& params, const char* name) {
    auto it = params.find(name);
    return it == params.end() || it->is_null() ? nullptr : &*it;
}

// Reads an integer within min and max, both included; a float such as 3.0 is refused. The fallback
// is returned without a range check, and max must not be negative because it is cast to unsigned
// below.
std::int64_t int_param(const json& params, const char* name, std::int64_t min, std::int64_t max,
                       std::optional<std::int64_t> fallback = std::nullopt) {
    const json* v = find(params, name);
    if (!v) {
        if (fallback) return *fallback;
        throw InputError(std::string("params.") + name + ": missing");
    }
    // The unsigned comparison has to come before the signed ones: 18446744073709551615 read as
    // int64 becomes -1, which would pass for a range that starts at INT32_MIN.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(max)) ||
        v->get<std::int64_t>() < min || v->get<std::int64_t>() > max)
        throw InputError(std::string("params.") + name + ": expected a number from " +
                         std::to_string(min) + " to " + std::to_string(max));
    return v->get<std::int64_t>();
}

// nlohmann parses a non-negative integer from text as unsigned, but a json value built in C++ from
// a signed int is not, so in-process callers must pass an unsigned value here.
std::uint64_t u64_param(const json& params, const char* name) {
    const json* v = find(params, name);
    if (!v || !v->is_number_unsigned())
        throw InputError(std::string("params.") + name + ": expected a number from 0");
    return v->get<std::uint64_t>();
}

// With std::nullopt as the fallback the parameter is required; numbers such as 0 and 1 are not
// taken for booleans.
bool bool_param(const json& params, const char* name, std::optional<bool> fallback) {
    const json* v = find(params, name);
    if (!v) {
        if (fallback) return *fallback;
        throw InputError(std::string("params.") + name + ": missing");
    }
    if (!v->is_boolean())
        throw InputError(std::string("params.") + name + ": expected true or false");
    return v->get<bool>();
}

// A fed event: {"type": n, "fields": {"<number>": value}, "sender": n}.
json tap_event_param(const json& event, std::size_t index) {
    const std::string path = "params.events[" + std::to_string(index) + "]";
    if (!event.is_object()) throw InputError(path + ": expected an object");
    // Negative types are the notices a tap gets when it is disabled, -2 and -1 as
    // control.tap_disable sends them; a test may feed them too.
    const json* type = find(event, "type");
    if (!type || !type->is_number_integer() || type->get<std::int64_t>() < -2 ||
        type->get<std::int64_t>() > 0xFFFF)
        throw InputError(path + ".type: expected an event type number");
    json out = {{"type", type->get<std::int64_t>()}, {"fields", json::object()}};
    if (const json* fields = find(event, "fields")) {
        if (!fields->is_object()) throw InputError(path + ".fields: expected an object");
        for (const auto& [key, value] : fields->items()) {
            // Keys are one to four decimal digits, so "96" passes while "-1", "0x3" and "12345" do
            // not.
            if (key.empty() || key.size() > 4 ||
                key.find_first_not_of("0123456789") != std::string::npos)
                throw InputError(path + ".fields: keys are field numbers");
            if (!value.is_number())
                throw InputError(path + ".fields." + key + ": expected a number");
            out["fields"][key] = value;
        }
    }
    if (const json* sender = find(event, "sender")) {
        if (!sender->is_number_unsigned())
            throw InputError(path + ".sender: expected a number from 0");
        out["sender"] = *sender;
    }
    return out;
}

// The fields a tap sees on an event we were asked to post.
json looped_fields(const json& posted) {
    json fields = posted.value("fields", json::object());
    const std::string kind = posted.value("kind", "");
    if (kind == "Mouse" && !fields.contains("3")) fields["3"] = posted.value("button", 0);
    if (kind == "Scroll") {
        const json wheels = posted.value("wheels", json::array({0, 0, 0}));
        // The unit decides which pair of fields gets the first two wheels: [5, -2, 0] gives 96 = 5
        // and 97 = -2 in pixels, the default, and 11 = 5 and 12 = -2 in any other unit. The third
        // wheel is not passed on.
        const bool pixels = posted.value("unit", "pixel") == "pixel";
        const auto w1 = wheels.size() > 0 ? wheels[0] : json(0);
        const auto w2 = wheels.size() > 1 ? wheels[1] : json(0);
        fields[pixels ? "96" : "11"] = w1;
        fields[pixels ? "97" : "12"] = w2;
    }
    return fields;
}

}  // namespace

// Held by a shared_ptr so that callbacks which may run later, from a verdict or a timer, can keep
// a weak_ptr and do nothing once the service is gone.
struct InputService::Impl : std::enable_shared_from_this<Impl> {
    // `send` is kept from the install call, as events go to this client long after that call has
    // returned. Bit n of `mask` asks for events of type n.
    struct Tap {
        std::uint64_t client;
        Send send;
        std::uint64_t mask;
        bool enabled = false;
    };
    // `status` is what post.hotkey reports and `set_status` what post.hotkey_enable reports; tests
    // set both through control.hotkey to play a failing system call.
    struct HotKey {
        std::int64_t key_equivalent = 0;
        std::int64_t virtual_key = 0;
        std::int64_t modifiers = 0;
        bool enabled = true;
        std::int64_t status = 0;
        std::int64_t set_status = 0;
    };
    // A verdict someone waits for: a feed's slot or a posted event's record.
    struct Waiter {
        std::function<void(const json& verdict)> done;
    };
    // Shared by the verdict callbacks and the timer of one control.tap_feed. Whichever ends the
    // feed first sets `answered`, and the other then leaves `reply` alone.
    struct Feed {
        std::vector<json> verdicts;
        std::size_t missing = 0;
        Reply reply;
        std::unique_ptr<asio::steady_timer> timer;
        bool answered = false;
    };

    // One record of the posted events with the length of its JSON text.
    struct Posted {
        json record;
        std::size_t bytes = 0;
    };

    asio::io_context& io;
    const PostedLimits limits;
    std::map<std::uint64_t, Tap> taps;
    std::uint64_t next_tap = 1;
    std::uint64_t next_seq = 1;
    // The sequence number is already unique across taps; the tap id in the key lets a verdict
    // match only the tap its event went to and lets remove_tap find what is pending.
    std::map<std::pair<std::uint64_t, std::uint64_t>, Waiter> waiting;  // (tap, seq)
    std::deque<Posted> posted;
    std::size_t posted_bytes = 0;  // JSON text held by `posted`
    // Counts records dropped or cleared, which makes it the sequence number of the front record:
    // the one at index i has number posted_dropped + i. Whatever takes records out of `posted`
    // must raise it by as many.
    std::uint64_t posted_dropped = 0;
    std::map<std::int64_t, HotKey> hotkeys;
    std::int64_t dock_status = 0;
    std::map<std::uint64_t, json> registry;
    // Replies held back by control.tap_wait_enabled until some tap is enabled.
    std::vector<Reply> enable_waiters;

    Impl(asio::io_context& io_, PostedLimits limits_) : io(io_), limits(limits_) {
        // The system's defaults for moving one space left and right: Control and the arrow
        // keys (which carry the numeric-pad flag).
        hotkeys[79] = HotKey{.key_equivalent = 0xFFFF, .virtual_key = 123, .modifiers = 0x840000};
        hotkeys[81] = HotKey{.key_equivalent = 0xFFFF, .virtual_key = 124, .modifiers = 0x840000};
    }

    // The newest enabled tap that takes this type.
    Tap* tap_for(std::int64_t type, std::uint64_t* id) {
        for (auto it = taps.rbegin(); it != taps.rend(); ++it) {
            const bool notice = type < 0;
            if (!it->second.enabled) continue;
            if (!notice && (type >= 64 || !(it->second.mask >> type & 1))) continue;
            *id = it->first;
            return &it->second;
        }
        return nullptr;
    }

    // Offers one event to the taps; `done` gets the verdict object.
    void offer(const json& event, std::function<void(const json&)> done) {
        std::uint64_t id = 0;
        Tap* tap = tap_for(event["type"].get<std::int64_t>(), &id);
        if (!tap) {
            done({{"verdict", "untapped"}, {"fields", json::object()}});
            return;
        }
        const std::uint64_t seq = next_seq++;
        json params = event;
        params["tap"] = id;
        params["seq"] = seq;
        // Entered before the event is sent, so that a verdict can be matched however soon it
        // comes.
        waiting[{id, seq}] = Waiter{std::move(done)};
        tap->send({{"event", "tap.event"}, {"params", std::move(params)}});
    }

    // The number is set before the text is measured, so its digits count in the size.
    void record(json entry) {
        entry["seq"] = posted_dropped + posted.size();
        const std::size_t bytes = entry.dump().size();
        posted.push_back({std::move(entry), bytes});
        posted_bytes += bytes;
        trim_posted();
    }
    // A record changed after it was made (its loop-back verdict came in).
    void remeasure(Posted& entry) {
        posted_bytes -= entry.bytes;
        entry.bytes = entry.record.dump().size();
        posted_bytes += entry.bytes;
        trim_posted();
    }
    void trim_posted() {
        // The size test keeps the newest record even when it alone is too large: under a limit of
        // 40 bytes a record of 47 stays until the next one arrives.
        while (posted.size() > 1 &&
               (posted.size() > limits.records || posted_bytes > limits.bytes)) {
            posted_bytes -= posted.front().bytes;
            posted.pop_front();
            ++posted_dropped;
        }
    }

    // Forgets a tap: its pending verdicts count as passed untapped.
    void remove_tap(std::uint64_t id) {
        // Erased before the callbacks run: one of them may offer a feed's next event, which must
        // not pick this tap again.
        taps.erase(id);
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->first.first == id) {
                // The entry leaves the map before its callback is called, because the callback may
                // add a new entry for another tap; insertion leaves a std::map iterator valid.
                auto done = std::move(it->second.done);
                it = waiting.erase(it);
                done({{"verdict", "untapped"}, {"fields", json::object()}});
            } else {
                ++it;
            }
        }
    }

    // Records the event, then answers without waiting for the tap; `loopback` stays null until the
    // verdict is in, and for good at location 1, which is not looped back.
    json post_event(const json& params) {
        const json* event = find(params, "event");
        if (!event || !event->is_object()) throw InputError("params.event: expected an object");
        const std::int64_t location = int_param(params, "tap", 0, 1);
        const json* type = find(*event, "type");
        if (!type || !type->is_number_integer())
            throw InputError("params.event.type: expected an event type number");
        json entry = {
            {"what", "event"}, {"tap", location}, {"event", *event}, {"loopback", nullptr}};
        record(std::move(entry));
        // Events posted at the HID level pass through the HID-level taps, ours included.
        if (location == 0) {
            // The record just made is surely at the back, since trimming never takes the newest.
            // Its number is kept instead of a pointer because records may be dropped before the
            // verdict arrives.
            const std::uint64_t seq = posted.back().record["seq"].get<std::uint64_t>();
            json looped = {{"type", *type}, {"fields", looped_fields(*event)}};
            std::weak_ptr<Impl> weak = weak_from_this();
            offer(looped, [weak, seq](const json& verdict) {
                auto self = weak.lock();
                if (!self || self->posted.empty()) return;
                const auto first = self->posted.front().record["seq"].get<std::uint64_t>();
                // Turns the number into an index: with first 5 and three records held, 6 is index
                // 1, while 4 has been dropped. The first test also keeps the unsigned subtraction
                // from wrapping.
                if (seq < first || seq - first >= self->posted.size()) return;
                auto& entry = self->posted[seq - first];
                entry.record["loopback"] = verdict["verdict"];
                self->remeasure(entry);
            });
        }
        return json::object();
    }

    void feed(const json& params, Reply reply) {
        const json* events = find(params, "events");
        if (!events || !events->is_array()) throw InputError("params.events: expected an array");
        std::vector<json> checked;
        // All events are checked before the first is offered, so a bad one fails the request
        // without any tap having seen part of the feed.
        for (std::size_t i = 0; i < events->size(); ++i)
            checked.push_back(tap_event_param((*events)[i], i));
        const auto timeout = int_param(params, "timeout_ms", 1, 600000, kDefaultFeedTimeoutMs);
        auto state = std::make_shared<Feed>();
        state->verdicts.resize(checked.size());
        state->missing = checked.size();
        state->reply = std::move(reply);
        auto finish = [state] {
            if (state->answered || state->missing != 0) return;
            state->answered = true;
            if (state->timer) state->timer->cancel();
            state->reply(json{{"verdicts", state->verdicts}});
        };
        // Events are offered one after the other: the next only once the verdict of the one
        // before is in, as the system delivers them.
        auto step = std::make_shared<std::function<void(std::size_t)>>();
        // A weak pointer, so a feed still under way does not keep the service alive.
        std::weak_ptr<Impl> weak = weak_from_this();
        *step = [weak, state, checked, finish, step](std::size_t i) {
            auto self = weak.lock();
            if (!self || state->answered) return;
            // Reached after the last verdict, or at once for an empty array, which is answered
            // with an empty verdict list.
            if (i == checked.size()) {
                finish();
                *step = nullptr;  // breaks the cycle
                return;
            }
            // After a timeout the entry in `waiting` remains, so a late verdict is still accepted
            // from the client and then ignored here.
            self->offer(checked[i], [state, i, step](const json& verdict) {
                if (state->answered) return;
                state->verdicts[i] = verdict;
                --state->missing;
                if (*step) (*step)(i + 1);
            });
        };
        // Created before the first step, because without a matching tap the whole feed ends inside
        // that step and finish has to find the timer to cancel it.
        state->timer = std::make_unique<asio::steady_timer>(io, std::chrono::milliseconds(timeout));
        state->timer->async_wait([state, step](std::error_code ec) {
            // Cancelling sets `ec`, but a timer that had already expired still arrives without an
            // error, hence the second test.
            if (ec || state->answered) return;
            state->answered = true;
            *step = nullptr;
            // Verdicts collected so far are not reported; a timed-out feed gives just the error.
            state->reply(std::unexpected(std::string("the tap did not answer in time")));
        });
        (*step)(0);
    }

    json tap_state() const {
        json list = json::array();
        for (const auto& [id, tap] : taps)
            list.push_back({{"tap", id}, {"mask", tap.mask}, {"enabled", tap.enabled}});
        return {{"taps", list}};
    }

    void handle(std::uint64_t client, const Send& send, const std::string& method,
                const json& params, Reply reply) {
        if (method == "post.event") return reply(post_event(params));
        if (method == "post.dock") {
            const json* name = find(params, "name");
            if (!name || !name->is_string()) throw InputError("params.name: expected a text");
            record({{"what", "dock"}, {"name", *name}});
            return reply(json{{"status", dock_status}});
        }
        if (method == "post.hotkey") {
            const auto number = int_param(params, "hotkey", INT32_MIN, INT32_MAX);
            auto it = hotkeys.find(number);
            // An unknown hot key is an answer with status -1, not an error, and carries no key
            // fields.
            if (it == hotkeys.end()) return reply(json{{"status", -1}, {"enabled", false}});
            const HotKey& k = it->second;
            return reply(json{{"status", k.status},
                              {"key_equivalent", k.key_equivalent},
                              {"virtual_key", k.virtual_key},
                              {"modifiers", k.modifiers},
                              {"enabled", k.enabled}});
        }
        if (method == "post.hotkey_enable") {
            const auto number = int_param(params, "hotkey", INT32_MIN, INT32_MAX);
            const bool enabled = bool_param(params, "enabled", std::nullopt);
            // Creates an unknown hot key with the HotKey defaults. The attempt is recorded even
            // when a non-zero set_status makes it fail and leaves `enabled` as it was.
            auto& k = hotkeys[number];
            record({{"what", "hotkey_enable"}, {"hotkey", number}, {"enabled", enabled}});
            if (k.set_status == 0) k.enabled = enabled;
            return reply(json{{"status", k.set_status}});
        }
        if (method == "tap.install") {
            const std::uint64_t id = next_tap++;
            // A new tap gets no events until tap.enable. The right side is evaluated first, so a
            // bad mask throws before any entry is made.
            taps[id] = Tap{client, send, u64_param(params, "mask"), false};
            return reply(json{{"tap", id}});
        }
        if (method == "tap.enable" || method == "tap.remove" || method == "tap.verdict") {
            const std::uint64_t id = u64_param(params, "tap");
            auto it = taps.find(id);
            // A tap of another client is reported just like one that does not exist, so clients
            // can act on their own taps alone.
            if (it == taps.end() || it->second.client != client)
                throw InputError("params.tap: no such tap of this client");
            if (method == "tap.remove") {
                remove_tap(id);
                return reply(json::object());
            }
            if (method == "tap.enable") {
                it->second.enabled = bool_param(params, "enabled", std::nullopt);
                if (it->second.enabled) {
                    // Taken out of the member before any is called, so a wait that is registered
                    // from within a reply lands in the emptied list and is not lost.
                    auto waiters = std::move(enable_waiters);
                    enable_waiters.clear();
                    for (auto& w : waiters) w(json::object());
                }
                return reply(json::object());
            }
            const std::uint64_t seq = u64_param(params, "seq");
            auto w = waiting.find({id, seq});
            if (w == waiting.end()) throw InputError("params.seq: no event waits for a verdict");
            json verdict = {{"verdict", params.value("verdict", "passed")},
                            {"fields", params.value("fields", json::object())}};
            // Erased before the call, so each event takes one verdict and a repeat gets an error.
            // In a feed of two events the callback sends the second one, with a new number, before
            // this verdict is answered.
            auto done = std::move(w->second.done);
            waiting.erase(w);
            done(verdict);
            return reply(json::object());
        }
        if (method == "tap.registry") {
            auto it = registry.find(u64_param(params, "sender"));
            return reply(it == registry.end() ? json::object() : json{{"entry", it->second}});
        }
        if (method == "control.posted") {
            json records = json::array();
            for (const auto& entry : posted) records.push_back(entry.record);
            return reply(json{{"posted", std::move(records)}});
        }
        if (method == "control.clear_posted") {
            // Clearing counts as dropping: with 3 dropped and 5 held, the next record gets number
            // 8. A verdict still due for a cleared event then falls below the front number and is
            // ignored.
            posted_dropped += posted.size();
            posted.clear();
            posted_bytes = 0;
            return reply(json::object());
        }
        if (method == "control.tap_feed") return feed(params, std::move(reply));
        if (method == "control.tap_state") return reply(tap_state());
        if (method == "control.tap_disable") {
            const json* reason = find(params, "reason");
            if (!reason || !reason->is_string() ||
                (*reason != "timeout" && *reason != "user_input"))
                throw InputError("params.reason: expected \"timeout\" or \"user_input\"");
            std::uint64_t id = 0;
            // Type -1 skips the mask, so this finds the newest enabled tap whichever events it
            // asked for, and for either reason.
            Tap* tap = tap_for(-1, &id);
            if (!tap) throw InputError("no enabled tap");
            tap->enabled = false;
            const std::int64_t type = *reason == "timeout" ? -2 : -1;
            const std::uint64_t seq = next_seq++;
            // The client may answer the notice with tap.verdict like any other event; the empty
            // callback lets that succeed and discards it.
            waiting[{id, seq}] = Waiter{[](const json&) {}};
            tap->send({{"event", "tap.event"},
                       {"params",
                        {{"tap", id}, {"seq", seq}, {"type", type}, {"fields", json::object()}}}});
            return reply(json::object());
        }
        if (method == "control.tap_wait_enabled") {
            std::uint64_t id = 0;
            // Answers at once if any tap is enabled already; otherwise the reply is kept and this
            // call returns without one.
            if (tap_for(-1, &id)) return reply(json::object());
            enable_waiters.push_back(std::move(reply));
            return;
        }
        if (method == "control.hotkey") {
            // Parameters left out keep their current value, as each is its own fallback; an
            // unknown number starts from the HotKey defaults.
            auto& k = hotkeys[int_param(params, "hotkey", INT32_MIN, INT32_MAX)];
            k.key_equivalent = int_param(params, "key_equivalent", 0, 0xFFFF, k.key_equivalent);
            k.virtual_key = int_param(params, "virtual_key", 0, 0xFFFF, k.virtual_key);
            k.modifiers = int_param(params, "modifiers", 0, 0xFFFFFFFF, k.modifiers);
            k.enabled = bool_param(params, "enabled", k.enabled);
            k.status = int_param(params, "status", INT32_MIN, INT32_MAX, k.status);
            k.set_status = int_param(params, "set_status", INT32_MIN, INT32_MAX, k.set_status);
            return reply(json::object());
        }
        if (method == "control.dock_status") {
            dock_status = int_param(params, "status", INT32_MIN, INT32_MAX);
            return reply(json::object());
        }
        if (method == "control.registry") {
            const std::uint64_t sender = u64_param(params, "sender");
            const json* entry = find(params, "entry");
            // A missing or null entry removes the sender, after which tap.registry answers with an
            // empty object.
            if (!entry) {
                registry.erase(sender);
            } else {
                if (!entry->is_object()) throw InputError("params.entry: expected an object");
                registry[sender] = *entry;
            }
            return reply(json::object());
        }
        throw InputError("unknown method: " + method);
    }
};

InputService::InputService(asio::io_context& io, PostedLimits limits)
    : impl_(std::make_shared<Impl>(io, limits)) {}
InputService::~InputService() = default;

// Any name with the post. or tap. prefix is claimed, and an unknown one then fails in
// Impl::handle. Control methods are matched by full name, so a new one must be added both here and
// there.
bool InputService::handles(std::string_view method) {
    static constexpr std::string_view kControl[] = {
        "control.posted",    "control.clear_posted", "control.tap_feed",
        "control.tap_state", "control.tap_disable",  "control.tap_wait_enabled",
        "control.hotkey",    "control.dock_status",  "control.registry"};
    if (method.starts_with("post.") || method.starts_with("tap.")) return true;
    for (auto name : kControl)
        if (method == name) return true;
    return false;
}

void InputService::handle(std::uint64_t client, const Send& send, const std::string& method,
                          const json& params, Reply reply) {
    // A reply may be called once only; an error thrown after a deferred reply is ours.
    try {
        // `reply` is passed as a copy, which leaves this one usable in the handlers below even if
        // Impl::handle has moved its own into a feed.
        impl_->handle(client, send, method, params, reply);
    } catch (const InputError& e) {
        reply(std::unexpected(std::string(e.what())));
    } catch (const json::exception& e) {
        reply(std::unexpected(std::string("bad parameters: ") + e.what()));
    }
}

void InputService::client_gone(std::uint64_t client) {
    // Ids are collected first because remove_tap erases from the map being walked. Removing a tap
    // also settles its pending events, so a feed waiting on this client goes on instead of running
    // into its timeout.
    std::vector<std::uint64_t> gone;
    for (const auto& [id, tap] : impl_->taps)
        if (tap.client == client) gone.push_back(id);
    for (auto id : gone) impl_->remove_tap(id);
}

}  // namespace velmora::sim::server
