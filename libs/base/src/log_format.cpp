/*
 * Renders an event as one line of text and writes it to stderr. The sink stamps an event with the
 * time of writing, lets format_line() build the complete line and passes it on in a single call.
 * make_stderr_sink() hands the same sink to every caller.
 */
#include "log_format.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "velmora/base/text.hpp"

namespace velmora::log {
namespace detail {

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounding down also holds before 1970 and keeps the fraction from going negative: a quarter
    // second before the epoch gives second -1 and 750000 microseconds.
    const auto micros = floor<microseconds>(when);
    const auto secs = floor<seconds>(micros);
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       (micros - secs).count());
}

std::string format_line(const Event& event, std::chrono::system_clock::time_point when) {
    std::string line = format_timestamp(when);
    fmt::format_to(std::back_inserter(line), " {:>5} ", level_name(event.level));
    for (const auto& span : event.spans) {
        line += base::escape_control(span.name);
        line += '{';
        bool first = true;
        for (const auto& [name, value] : span.fields) {
            if (!first) line += ' ';
            first = false;
            line += name;
            line += '=';
            // Written unescaped, since field() and debug_field() have already escaped text values.
            line += value;
        }
        line += "}: ";
    }
    fmt::format_to(std::back_inserter(line), "{}: {}", base::escape_control(event.target),
                   base::escape_control(event.message));
    for (const auto& [name, value] : event.fields) {
        line += ' ';
        line += name;
        line += '=';
        line += value;
    }
    line += '\n';
    return line;
}

}  // namespace detail

namespace {

class StderrSink final : public Sink {
  public:
    void write(const Event& event) override {
        // Formatting before taking the lock keeps the locked part short; in return, lines from
        // different threads can come out slightly out of time order.
        const std::string line = detail::format_line(event, std::chrono::system_clock::now());
        // One write per line under one lock: lines from several threads never interleave.
        const std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

  private:
    std::mutex mutex_;
};

}  // namespace

// The heap-held pointer is never deleted, so the sink stays usable while static objects are
// destroyed at exit.
std::shared_ptr<Sink> make_stderr_sink() {
    // One sink for the process, so that every subscriber writing to stderr shares its lock.
    static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
    return *sink;
}

}  // namespace velmora::log
