/*
 * Routes log events to one subscriber at a time, a filter paired with a sink. A registry holds the
 * global subscriber and a list of captures; the newest capture, or else the global one, is
 * published through an atomic pointer that enabled_slow() and emit() read without the registry
 * mutex. Installing a subscriber and starting or ending a capture republish that pointer and the
 * filter's highest level. The field helpers turn values into text before an event is built, so
 * sinks handle only strings.
 */
#include "velmora/base/log.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

#include "log_format.hpp"
#include "velmora/base/text.hpp"

namespace velmora::log {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Off:
            return "OFF";
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "OFF";
}

// Text is escaped at this point because format_line() writes field values as they are.
Field field(std::string_view name, std::string_view text) {
    return {name, base::escape_control(text)};
}
Field field(std::string_view name, bool value) {
    return {name, value ? "true" : "false"};
}
Field field(std::string_view name, std::int64_t value) {
    return {name, fmt::format("{}", value)};
}
Field field(std::string_view name, std::uint64_t value) {
    return {name, fmt::format("{}", value)};
}
Field field(std::string_view name, double value) {
    return {name, fmt::format("{}", value)};
}
Field debug_field(std::string_view name, std::string_view text) {
    return {name, base::debug_quoted(text)};
}
Field hex4_field(std::string_view name, std::uint16_t value) {
    return {name, fmt::format("{:04x}", value)};
}
// The width of 6 includes the 0x prefix: 26 becomes 0x001a here and 001a in hex4_field().
Field hex_id_field(std::string_view name, std::uint16_t value) {
    return {name, fmt::format("{:#06x}", value)};
}
Field time_field(std::string_view name, std::chrono::system_clock::time_point when) {
    return {name, detail::format_timestamp(when)};
}

// The first field of that name wins. Fields of the surrounding spans are not searched;
// span_field() does that.
std::optional<std::string> Event::get(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return std::nullopt;
}

namespace {

struct Subscriber {
    Filter filter;
    std::shared_ptr<Sink> sink;
};

// The process-wide log state. Never destroyed: threads that outlive main may still log.
struct Registry {
    std::mutex mutex;  // guards global, captures and the publication of current
    std::shared_ptr<const Subscriber> global;
    // Keyed by the address of the capture's state, so captures may end in any order. The last
    // entry is the active one.
    std::vector<std::pair<const void*, std::shared_ptr<const Subscriber>>> captures;
    std::atomic<std::shared_ptr<const Subscriber>> current;

    // The caller must hold the mutex. A capture replaces the global subscriber instead of adding
    // to it: with captures A and then B, only B gets events, A takes over when B ends, and the
    // global one follows after A.
    void publish_locked() {
        auto top = captures.empty() ? global : captures.back().second;
        const auto max = top ? top->filter.max_level() : Level::Off;
        current.store(std::move(top), std::memory_order_release);
        // Stored apart from the subscriber, so the two can disagree for a moment; emit() goes by
        // the subscriber's own filter.
        detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
    }
};

Registry& registry() {
    // Built on first use, which C++ makes thread-safe, so static initialisers elsewhere can
    // already log.
    static auto* r = new Registry;
    return *r;
}

}  // namespace

namespace detail {

std::atomic<std::uint8_t> g_max_level{0};

bool enabled_slow(Level level, std::string_view target) {
    // The local shared pointer keeps the subscriber alive while its filter is read, even if
    // another thread publishes a new one meanwhile.
    const auto sub = registry().current.load(std::memory_order_acquire);
    return sub && sub->filter.admits(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    // Checked again: the subscriber may have changed since `enabled`.
    const auto sub = registry().current.load(std::memory_order_acquire);
    if (!sub || !sub->filter.admits(level, target)) return;
    try {
        // The event owns copies of its strings, so a sink may keep it after the caller's views are
        // gone, as CaptureSink does. The spans are those entered on the calling thread.
        Event event{level, std::string(target), std::string(message), {}, Span::current_records()};
        event.fields.reserve(fields.size());
        for (const auto& f : fields) event.fields.emplace_back(std::string(f.name), f.value);
        sub->sink->write(event);
    } catch (...) {
        // Logging never throws into its caller; a lost line is the lesser harm.
    }
}

}  // namespace detail

bool try_install_global(Filter filter, std::shared_ptr<Sink> sink) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    // The first install wins; a later one changes nothing and its filter and sink are dropped.
    if (r.global) return false;
    r.global = std::make_shared<const Subscriber>(Subscriber{std::move(filter), std::move(sink)});
    r.publish_locked();
    return true;
}

// Owned by the CaptureSink and by its subscriber, so a thread that loaded the subscriber just
// before the capture ended can still write into it.
struct CaptureSink::State final : Sink {
    mutable std::mutex mutex;
    std::vector<Event> events;

    void write(const Event& event) override {
        const std::lock_guard lock(mutex);
        events.push_back(event);
    }
};

CaptureSink::CaptureSink(std::string_view directives) : state_(std::make_shared<State>()) {
    // A capture with a mistyped filter would silently record nothing: treat it as a bug.
    auto filter = Filter::parse(directives);
    if (!filter) throw std::invalid_argument("CaptureSink: unparsable filter directives");
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.captures.emplace_back(state_.get(),
                            std::make_shared<const Subscriber>(Subscriber{*filter, state_}));
    r.publish_locked();
}

CaptureSink::~CaptureSink() {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    std::erase_if(r.captures, [this](const auto& c) { return c.first == state_.get(); });
    // Ending a capture that is not the newest publishes the same top again; ending the newest
    // brings back the one before it.
    r.publish_locked();
}

std::vector<Event> CaptureSink::events() const {
    const std::lock_guard lock(state_->mutex);
    return state_->events;
}

// An empty target matches every event with that message. The result holds copies, so later writes
// and clear() do not touch it.
std::vector<Event> CaptureSink::find(std::string_view message, std::string_view target) const {
    const std::lock_guard lock(state_->mutex);
    std::vector<Event> out;
    for (const auto& e : state_->events)
        if (e.message == message && (target.empty() || e.target == target)) out.push_back(e);
    return out;
}

void CaptureSink::clear() {
    const std::lock_guard lock(state_->mutex);
    state_->events.clear();
}

}  // namespace velmora::log
