#pragma once
// Structured logging facade: events with a level, a target (a module path such as
// "hidpp::channel"), a message and named fields. The filter is ours (VELMORA_LOG
// directives); the process-wide subscriber writes admitted events to standard error.
//
// Use the VLOG_* macros: they test the filter before the fields are built, so a filtered-out
// TRACE or DEBUG costs one relaxed load and a compare.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// One named field. The value is rendered to text when the event is built; text that comes
// from a device or the network is escaped (control characters) by the constructors below.
struct Field {
    std::string_view name;
    std::string value;
};

Field field(std::string_view name, std::string_view text);  // display form, escaped
inline Field field(std::string_view name, const char* text) {
    return field(name, std::string_view(text));
}
inline Field field(std::string_view name, const std::string& text) {
    return field(name, std::string_view(text));
}
Field field(std::string_view name, bool value);           // "true" / "false"
Field field(std::string_view name, std::int64_t value);   // decimal
Field field(std::string_view name, std::uint64_t value);  // decimal
Field field(std::string_view name, double value);         // shortest round-trip form
template <std::integral I>
requires(!std::same_as<I, bool>) Field field(std::string_view name, I value) {
    if constexpr (std::is_signed_v<I>)
        return field(name, static_cast<std::int64_t>(value));
    else
        return field(name, static_cast<std::uint64_t>(value));
}
Field debug_field(std::string_view name, std::string_view text);  // quoted, escaped: "abc"
Field hex4_field(std::string_view name, std::uint16_t value);     // "046d"
Field hex_id_field(std::string_view name, std::uint16_t value);   // "0x2201"
// UTC, RFC 3339 with microseconds, as the line time stamps: "2026-12-21T18:39:34.123456Z".
Field time_field(std::string_view name, std::chrono::system_clock::time_point when);

// A span an event was logged in, as it stood when the event was built.
struct SpanRecord {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;  // recorded ones, in declared order
};

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // in the order given
    std::vector<SpanRecord> spans{};                          // outermost first

    // The value of the first field named `name`, if any.
    std::optional<std::string> get(std::string_view name) const;
    // The value of `name` in the innermost span that has it, if any.
    std::optional<std::string> span_field(std::string_view name) const;
};

// A named context, such as one RPC request, that events can be logged in: every event logged
// while it is entered on the thread (SpanGuard) carries its fields. Copies share one span.
// A default-constructed span is none; so is one made while its level is filtered out, which
// costs only the filter check (use VLOG_SPAN).
class Span {
  public:
    Span() = default;
    // The span whose parent is the one entered on this thread, if any. Fields declared with an
    // empty value are not shown until recorded.
    static Span make(std::string_view name, std::initializer_list<Field> fields);

    // Sets a declared field, or adds it. Safe from any thread.
    void record(const Field& field) const;

    explicit operator bool() const { return state_ != nullptr; }

    // The span entered on this thread, or none.
    static Span current();
    // The entered span and its parents as they stand now, outermost first.
    static std::vector<SpanRecord> current_records();

  private:
    friend class SpanGuard;
    struct State;
    explicit Span(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    static thread_local State* entered_;  // raw: the guard that entered it keeps it alive
};

// Enters a span on this thread for its lifetime; guards nest. Entering none leaves every
// span until the guard goes (for lines of something shared, such as a connection).
class SpanGuard {
  public:
    explicit SpanGuard(const Span& span);
    ~SpanGuard();
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;

  private:
    std::shared_ptr<Span::State> entered_;
    Span::State* previous_;
};

// A parsed set of VELMORA_LOG directives.
class Filter {
  public:
    // No directives: admits nothing.
    Filter() = default;
    // The comma-separated directive grammar; nullopt when any non-empty piece does not parse.
    static std::optional<Filter> parse(std::string_view directives);
    // The program rule: unset or not valid UTF-8 -> "info"; set and empty -> nothing;
    // unparsable -> "info", silently.
    static Filter from_env_value(const char* value);
    static Filter from_env();  // from_env_value(getenv("VELMORA_LOG"))

    bool admits(Level level, std::string_view target) const;
    // The most verbose level any directive admits (for the fast path).
    Level max_level() const { return max_level_; }

  private:
    struct Directive {
        std::optional<std::string> target;  // none: a bare level
        Level level;
    };
    std::vector<Directive> directives_;
    Level max_level_ = Level::Off;
};

// Receives admitted events. Called from any thread; implementations synchronise themselves.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Event& event) = 0;
};

// The line formatter on standard error: time stamp, level, target, message, fields.
std::shared_ptr<Sink> make_stderr_sink();

// Installs the process-wide subscriber once; false if one is already installed. The
// subscriber lives until the process ends (detached threads may log at any time).
bool try_install_global(Filter filter, std::shared_ptr<Sink> sink);

// Test support: captures every admitted event (from any thread) while alive, replacing any
// subscriber; restores the previous one when destroyed. Captures may nest. Unparsable
// directives throw std::invalid_argument (a test bug, not a silent empty capture).
class CaptureSink {
  public:
    explicit CaptureSink(std::string_view directives = "trace");
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Event> events() const;
    // Events whose message equals `message` (optionally also of `target`).
    std::vector<Event> find(std::string_view message, std::string_view target = {}) const;
    void clear();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

namespace detail {
bool enabled_slow(Level level, std::string_view target);
extern std::atomic<std::uint8_t> g_max_level;
inline bool enabled(Level level, std::string_view target) {
    return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed) &&
           enabled_slow(level, target);
}
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    return detail::enabled(level, target);
}

}  // namespace velmora::log

#define VLOG_EVENT(lvl, target, message, ...)                                        \
    do {                                                                             \
        if (::velmora::log::detail::enabled((lvl), (target)))                        \
            ::velmora::log::detail::emit((lvl), (target), (message), {__VA_ARGS__}); \
    } while (0)
// A span at `lvl` for `target`; none, with no field built, when that level is filtered out.
#define VLOG_SPAN(lvl, target, name, ...)                    \
    (::velmora::log::detail::enabled((lvl), (target))        \
         ? ::velmora::log::Span::make((name), {__VA_ARGS__}) \
         : ::velmora::log::Span{})
#define VLOG_ERROR(target, message, ...) \
    VLOG_EVENT(::velmora::log::Level::Error, target, message, __VA_ARGS__)
#define VLOG_WARN(target, message, ...) \
    VLOG_EVENT(::velmora::log::Level::Warn, target, message, __VA_ARGS__)
#define VLOG_INFO(target, message, ...) \
    VLOG_EVENT(::velmora::log::Level::Info, target, message, __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) \
    VLOG_EVENT(::velmora::log::Level::Debug, target, message, __VA_ARGS__)
#define VLOG_TRACE(target, message, ...) \
    VLOG_EVENT(::velmora::log::Level::Trace, target, message, __VA_ARGS__)
