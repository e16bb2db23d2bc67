/*
 * Tracks the innermost entered span of each thread and copies its chain into events. Span::make()
 * links a new span to the one entered at that moment, SpanGuard swaps the thread's pointer and
 * restores it on leaving, and current_records() follows the parent links. The chain thus reflects
 * where spans were made, not how guards are nested.
 */
#include <algorithm>
#include <mutex>

#include "velmora/base/log.hpp"

namespace velmora::log {

struct Span::State : std::enable_shared_from_this<Span::State> {
    std::string name;
    // An owning link, so the ancestors live as long as the span and can be walked by raw pointer.
    std::shared_ptr<State> parent;
    mutable std::mutex mutex;  // fields: recorded from any thread
    std::vector<std::pair<std::string, std::string>> fields;
};

thread_local Span::State* Span::entered_ = nullptr;

Span Span::make(std::string_view name, std::initializer_list<Field> fields) {
    auto state = std::make_shared<State>();
    state->name = std::string(name);
    if (entered_) state->parent = entered_->shared_from_this();
    state->fields.reserve(fields.size());
    for (const auto& f : fields) state->fields.emplace_back(std::string(f.name), f.value);
    return Span(std::move(state));
}

void Span::record(const Field& field) const {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    for (auto& [name, value] : state_->fields) {
        if (name == field.name) {
            value = field.value;
            return;
        }
    }
    state_->fields.emplace_back(std::string(field.name), field.value);
}

Span Span::current() {
    return entered_ ? Span(entered_->shared_from_this()) : Span{};
}

std::vector<SpanRecord> Span::current_records() {
    std::vector<SpanRecord> out;
    for (const State* s = entered_; s; s = s->parent.get()) {
        SpanRecord record{s->name, {}};
        {
            const std::lock_guard lock(s->mutex);
            // Empty values are left out, so a field can be named in make() and stay hidden until
            // record() fills it.
            for (const auto& [name, value] : s->fields)
                if (!value.empty()) record.fields.emplace_back(name, value);
        }
        out.push_back(std::move(record));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Sharing ownership keeps the thread's raw pointer valid while the guard lives. Guards must end in
// reverse order on the thread that made them.
SpanGuard::SpanGuard(const Span& span) : entered_(span.state_), previous_(Span::entered_) {
    Span::entered_ = entered_.get();
}

SpanGuard::~SpanGuard() {
    Span::entered_ = previous_;
}

std::optional<std::string> Event::span_field(std::string_view name) const {
    for (auto span = spans.rbegin(); span != spans.rend(); ++span)
        for (const auto& [n, v] : span->fields)
            if (n == name) return v;
    return std::nullopt;
}

}  // namespace velmora::log
