/*
 * Keeps a local copy of the simulator's trust flag and frontmost application, so that most reads
 * need no request. The first read sends desktop.watch, whose answer fills the copy; events on the
 * same connection then update it, and a lost connection or an unreadable change clears it. The
 * copy counts only together with the generation it came from. Answers and events are applied on
 * the connection's reader thread, while reads and calls wait on the threads of their callers.
 */
#if VELMORA_SIMULATOR

#include "sim_desktop.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace velmora::platform::detail {

namespace {

using nlohmann::json;

// A bundle id: a text, or null for none; nothing when the value is neither.
std::optional<std::optional<std::string>> bundle_id_of(const json& params, const char* name) {
    const auto it = params.find(name);
    // A missing name counts as null, so it means no application. A number such as 7 is neither
    // text nor null and gives the empty outer value.
    if (it == params.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::nullopt;
    return std::optional<std::string>(it->get<std::string>());
}

std::optional<bool> trusted_of(const json& params) {
    const auto it = params.find("trusted");
    if (it == params.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

SimFailure lost() {
    return SimFailure{SimFailure::Kind::Connection, "the simulator connection was lost"};
}

SimFailure malformed() {
    return SimFailure{SimFailure::Kind::Remote, "malformed desktop state from the simulator"};
}

}  // namespace

// The handlers capture an object still being built. They cannot run yet, because the reader thread
// starts only with the first connect.
SimDesktop::SimDesktop(std::string socket_path, std::chrono::milliseconds timeout)
    : timeout_(timeout), connection_(std::move(socket_path), timeout, handlers()) {}

std::shared_ptr<SimDesktop> SimDesktop::shared(const std::string& socket_path,
                                               std::chrono::milliseconds timeout) {
    struct Registry {
        std::mutex mutex;
        std::map<std::pair<std::string, std::chrono::milliseconds>, std::weak_ptr<SimDesktop>> live;
    };
    static auto* const registry = new Registry;  // never destroyed: usable until the very end
    std::lock_guard lock(registry->mutex);
    // The registry holds weak pointers and so keeps no desktop alive; entries whose last user is
    // gone are removed here, or they would pile up.
    std::erase_if(registry->live, [](const auto& entry) { return entry.second.expired(); });
    // A new key gets an empty weak pointer, whose lock() gives null, so new and ended desktops
    // take the same path below.
    auto& slot = registry->live[{socket_path, timeout}];
    auto desktop = slot.lock();
    if (!desktop) {
        desktop = std::make_shared<SimDesktop>(socket_path, timeout);
        slot = desktop;
    }
    return desktop;
}

SimConnection::Handlers SimDesktop::handlers() {
    SimConnection::Handlers h;
    h.on_event = [this](std::uint64_t generation, const std::string& event, const json& params) {
        on_event(generation, event, params);
    };
    h.on_lost = [this](std::uint64_t generation) { on_lost(generation); };
    return h;
}

std::expected<SimDesktop::State, SimFailure> SimDesktop::read() {
    {
        std::lock_guard lock(mutex_);
        // The socket is asked even when a copy exists, or the state of a simulator that just
        // closed would still be returned. The connection's own lock is taken inside mutex_ here;
        // it calls the handlers without holding that lock, so the two cannot block each other.
        if (copy_ && !connection_.hung_up(generation_)) return *copy_;
    }
    // Readers that find no copy queue here: the first one watches, and the others then find its
    // copy in the check below.
    std::lock_guard one(watching_);
    auto generation = live_connection();
    if (!generation) return std::unexpected(std::move(generation.error()));
    {
        std::lock_guard lock(mutex_);
        if (copy_ && generation_ == *generation) return *copy_;  // watched meanwhile
    }
    // mutex_ must be free during this wait, since the reader thread needs it to store the copy.
    if (auto watched = watch(*generation); !watched)
        return std::unexpected(std::move(watched.error()));
    std::lock_guard lock(mutex_);
    // Between the answer and this lock, a loss or an unreadable event may have cleared the copy
    // again.
    if (!copy_ || generation_ != *generation) return std::unexpected(lost());
    return *copy_;
}

std::expected<std::uint64_t, SimFailure> SimDesktop::live_connection() {
    auto generation = connection_.ensure_connected();
    if (!generation || !connection_.hung_up(*generation)) return generation;
    // The simulator went away and the reader has not seen it yet. It will at once; the
    // connection made after that is a new one.
    {
        std::unique_lock lock(mutex_);
        // Compares with >= because lost_ holds the highest generation lost so far. If the wait
        // runs out, the check after the next connect still catches a dead connection.
        dropped_.wait_for(lock, timeout_, [&] { return lost_ >= *generation; });
    }
    generation = connection_.ensure_connected();
    if (generation && connection_.hung_up(*generation)) return std::unexpected(lost());
    return generation;
}

std::expected<void, SimFailure> SimDesktop::watch(std::uint64_t generation) {
    auto reply = exchange("desktop.watch", json::object(), generation,
                          [this](std::uint64_t answered_on, SimReply& state) {
                              if (!state) return;
                              if (auto kept = keep(answered_on, *state); !kept)
                                  state = std::unexpected(std::move(kept.error()));
                          });
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

SimReply SimDesktop::exchange(const std::string& method, json params, std::uint64_t generation,
                              std::function<void(std::uint64_t, SimReply&)> take) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<SimReply> reply;
    };
    auto slot = std::make_shared<Slot>();
    connection_.request(
        method, std::move(params),
        [slot, take = std::move(take)](std::uint64_t answered_on, SimReply reply) {
            // Runs before the reply is handed over, so the waiting caller wakes to a copy already
            // stored, or to the failure that replaced the reply.
            if (take) take(answered_on, reply);
            std::lock_guard lock(slot->mutex);
            slot->reply = std::move(reply);
            slot->done.notify_all();
        },
        generation);
    std::unique_lock lock(slot->mutex);
    // The request expires at its deadline; the margin only guards against a reader that is gone.
    if (!slot->done.wait_for(lock, timeout_ + std::chrono::seconds(2),
                             [&] { return slot->reply.has_value(); }))
        return std::unexpected(
            SimFailure{SimFailure::Kind::Timeout, "the simulator did not answer " + method});
    return std::move(*slot->reply);
}

std::expected<void, SimFailure> SimDesktop::keep(std::uint64_t generation, SimReply state) {
    if (!state) return std::unexpected(std::move(state.error()));
    const auto trusted = trusted_of(*state);
    auto frontmost = bundle_id_of(*state, "frontmost");
    // Both values must be readable before either is stored, so a bad answer leaves the copy as it
    // was.
    if (!trusted || !frontmost) return std::unexpected(malformed());
    std::lock_guard lock(mutex_);
    copy_ = State{*trusted, std::move(*frontmost)};
    generation_ = generation;
    return {};
}

void SimDesktop::on_event(std::uint64_t generation, const std::string& event, const json& params) {
    if (event != "ax.trust" && event != "app.frontmost") return;
    std::lock_guard lock(mutex_);
    // Without a copy there is nothing to update, as the next watch brings the whole state. Events
    // of another generation say nothing about this copy.
    if (!copy_ || generation != generation_) return;
    if (event == "ax.trust") {
        if (auto trusted = trusted_of(params)) {
            copy_->trusted = *trusted;
            return;
        }
    } else if (auto frontmost = bundle_id_of(params, "bundle_id")) {
        copy_->frontmost = std::move(*frontmost);
        return;
    }
    // A change that cannot be read leaves the copy unknown: the next read watches again.
    copy_.reset();
}

void SimDesktop::on_lost(std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        lost_ = std::max(lost_, generation);
        // A late report about an older connection must not clear a copy made on a newer one.
        if (generation == generation_) copy_.reset();
    }
    // Wakes live_connection, which may be waiting for this loss before it connects again.
    dropped_.notify_all();
}

SimReply SimDesktop::call(const std::string& method, json params) {
    auto generation = live_connection();
    if (!generation) return std::unexpected(std::move(generation.error()));
    // Bound to the connection just checked: if it breaks first, the call fails and is not sent
    // again on a new one.
    return exchange(method, std::move(params), *generation);
}

}  // namespace velmora::platform::detail

#endif  // VELMORA_SIMULATOR
