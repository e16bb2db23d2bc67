/*
 * Tests logging from the filter text to the finished line. A Filter decides by level and target
 * whether an event is admitted, fields become text when they are made, and a sink receives the
 * admitted events. The active filter and sink are shared by the whole process: a CaptureSink
 * replaces them for its scope and then puts back what it found, while the global subscriber can be
 * installed only once.
 */
#include "velmora/base/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "log_format.hpp"

namespace velmora::log {
namespace {

using enum Level;

struct FilterCase {
    const char* value;  // VELMORA_LOG; nullptr for unset
    Level level;
    const char* target;
    bool admitted;
};

// Two rows show rules that are easy to miss. With "hidpp=trace,hidpp::channel=warn" both
// directives match hidpp::channel, but the longer one decides, so Info is refused, and swapping
// the two changes nothing. With "debug,x=verbose" the one bad directive discards the whole value,
// so Debug is refused although "debug" alone would admit it.
TEST(LogFilter, EnvironmentValueTable) {
    const std::vector<FilterCase> cases = {
        // Unset or not UTF-8: "info".
        {nullptr, Info, "velmora_hid::inventory", true},
        {nullptr, Warn, "x", true},
        {nullptr, Debug, "velmora_hid::inventory", false},
        {"\xFF\xFE", Info, "x", true},
        {"\xFF\xFE", Debug, "x", false},
        // Set and empty, or only separators: nothing.
        {"", Error, "x", false},
        {",,", Error, "x", false},
        // Bare levels, any case, and digits.
        {"debug", Debug, "hidpp::channel", true},
        {"debug", Trace, "hidpp::channel", false},
        {"DeBuG", Debug, "x", true},
        {"warn", Info, "x", false},
        {"warn", Error, "x", true},
        {"off", Error, "x", false},
        {"0", Error, "x", false},
        {"1", Error, "x", true},
        {"1", Warn, "x", false},
        {"4", Debug, "x", true},
        {"5", Trace, "x", true},
        // A target replaces the default rather than adding to it.
        {"velmora_hid::inventory=debug", Debug, "velmora_hid::inventory", true},
        {"velmora_hid::inventory=debug", Debug, "velmora_hid::inventory::probe", true},
        {"velmora_hid::inventory=debug", Trace, "velmora_hid::inventory", false},
        {"velmora_hid::inventory=debug", Error, "hidpp::channel", false},
        {"velmora_hid::inventory=DEBUG", Debug, "velmora_hid::inventory", true},
        {"x-y=3", Info, "x-y", true},
        // A target without a level admits everything of it.
        {"hidpp::channel", Trace, "hidpp::channel", true},
        {"hidpp::channel", Error, "hidpp::device", false},
        // Unparsable values fall back to "info" silently.
        {"velmora_hid::inventory=debgu", Info, "hidpp::channel", true},
        {"velmora_hid::inventory=debgu", Debug, "velmora_hid::inventory", false},
        {"debug,x=verbose", Debug, "x", false},
        {"=debug", Debug, "x", false},
        {"x=", Debug, "x", false},
        {"a=b=c", Info, "a", true},
        {" debug", Debug, "x", false},
        {"hidpp channel", Info, "x", true},
        {"caf\xC3\xA9=trace", Trace, "caf\xC3\xA9", false},
        // A misspelt bare level is a target name: it admits only that target.
        {"debgu", Error, "velmora_hid::inventory", false},
        {"debgu", Trace, "debgu", true},
        {"6", Error, "x", false},
        // The longest matching target decides; a bare level is the fallback.
        {"info,hidpp::channel=trace", Trace, "hidpp::channel", true},
        {"info,hidpp::channel=trace", Trace, "hidpp::device", false},
        {"info,hidpp::channel=trace", Info, "hidpp::device", true},
        {"hidpp=trace,hidpp::channel=warn", Info, "hidpp::channel", false},
        {"hidpp::channel=warn,hidpp=trace", Info, "hidpp::channel", false},
        {"hidpp=trace,hidpp::channel=warn", Trace, "hidpp::device", true},
        {"trace,hidpp=off", Error, "hidpp::channel", false},
        {"trace,hidpp=off", Trace, "velmora", true},
        {"error,velmora_hid", Error, "hidpp", true},
        {"error,velmora_hid", Debug, "velmora_hid::route", true},
        // Of two equal directives the later one holds.
        {"x=debug,x=error", Info, "x", false},
        {"info,debug", Debug, "x", true},
        {"warn,,", Warn, "x", true},
        // Never admitted: the Off level itself.
        {"trace", Off, "x", false},
    };
    for (const auto& c : cases) {
        // Unset and empty values behave differently, "info" against nothing at all, so the trace
        // must tell them apart.
        SCOPED_TRACE(testing::Message() << (c.value ? c.value : "(unset)") << " "
                                        << level_name(c.level) << " " << c.target);
        EXPECT_EQ(Filter::from_env_value(c.value).admits(c.level, c.target), c.admitted);
    }
}

// parse() reports a bad value by returning no filter, where from_env_value() falls back to "info".
// One bad directive is enough: the space in "b c" also rejects the valid "a" before it.
TEST(LogFilter, ParseRejectsAndMaxLevel) {
    EXPECT_FALSE(Filter::parse("x=debgu"));
    EXPECT_FALSE(Filter::parse("a,b c"));
    // The maximum is the most verbose level that some directive admits. In "2,y=1" the bare 2
    // means Warn and outweighs Error for y, while a target without a level, such as "x", counts as
    // Trace.
    const std::vector<std::pair<const char*, Level>> max = {
        {"", Off},    {"off", Off},    {"info", Info}, {"warn,x=trace", Trace},
        {"x", Trace}, {"2,y=1", Warn}, {"x=off", Off},
    };
    for (const auto& [text, level] : max) {
        SCOPED_TRACE(text);
        const auto f = Filter::parse(text);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->max_level(), level);
    }
    // A default-constructed filter refuses even Error, the most severe level.
    EXPECT_FALSE(Filter().admits(Error, "x"));
}

TEST(LogFields, Rendering) {
    const std::vector<std::pair<Field, std::string>> cases = {
        {field("name", "MX\nMaster"), "MX\\nMaster"},
        {field("name", std::string("\x1b]0;x")), "\\u{1b}]0;x"},
        {debug_field("name", "say \"hi\""), "\"say \\\"hi\\\"\""},
        {field("ok", true), "true"},
        {field("ok", false), "false"},
        {field("n", -5), "-5"},
        {field("n", std::uint8_t{200}), "200"},
        {field("n", std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {field("ratio", 1.5), "1.5"},
        {hex4_field("vid", 0x046d), "046d"},
        {hex4_field("pid", 0xC548), "c548"},
        {hex_id_field("feature", 0x2201), "0x2201"},
        {hex_id_field("usage", 0x1), "0x0001"},
        {hex_id_field("page", 0xFF43), "0xff43"},
    };
    for (const auto& [f, text] : cases) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.value, text);
    }
}

TEST(LogCapture, RecordsEventsWithFieldsInOrder) {
    CaptureSink capture;
    VLOG_INFO("velmora_hid::inventory", "scan done", field("count", 2), hex4_field("vid", 0x046d),
              field("name", "a\tb"));
    // A capture made without a filter admits Trace as well.
    VLOG_TRACE("hidpp::channel", "no fields");

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, Info);
    EXPECT_EQ(events[0].target, "velmora_hid::inventory");
    EXPECT_EQ(events[0].message, "scan done");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(events[0].fields, (Fields{{"count", "2"}, {"vid", "046d"}, {"name", "a\\tb"}}));
    EXPECT_EQ(events[0].get("vid"), "046d");
    // A field that was not logged gives nullopt, which keeps it distinct from an empty value.
    EXPECT_EQ(events[0].get("pid"), std::nullopt);
    EXPECT_TRUE(events[1].fields.empty());

    EXPECT_EQ(capture.find("scan done").size(), 1u);
    // The message was logged, but under another target, so the second argument rules it out.
    EXPECT_EQ(capture.find("scan done", "hidpp::channel").size(), 0u);
    capture.clear();
    EXPECT_TRUE(capture.events().empty());
}

TEST(LogCapture, FiltersSkipFieldWorkAndNestedCapturesRestore) {
    // Whatever level is in force is saved and compared at the end, so the test does not depend on
    // the state it starts in.
    const auto before = detail::g_max_level.load();
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return field("x", 1);
    };
    {
        CaptureSink outer("info,hidpp=debug");
        // The shared level is the most verbose one in the filter: Debug, because of hidpp,
        // although the bare level is only info.
        EXPECT_EQ(detail::g_max_level.load(), static_cast<std::uint8_t>(Debug));
        // These two calls are refused for different reasons. Trace is beyond the shared maximum,
        // while Debug is within it but exceeds the info level that applies to the target velmora.
        // In both cases costly() must not run.
        VLOG_TRACE("hidpp::channel", "filtered", costly());
        VLOG_DEBUG("velmora", "filtered", costly());
        EXPECT_EQ(evaluated, 0);
        VLOG_DEBUG("hidpp::channel", "kept", costly());
        EXPECT_EQ(evaluated, 1);
        {
            // The inner capture takes the place of the outer one and does not add to it, so its
            // message is missing from the outer list checked below.
            CaptureSink inner("warn");
            EXPECT_FALSE(enabled(Info, "velmora"));
            VLOG_WARN("velmora", "inner only");
        }
        // Info is enabled again because the end of the inner capture restored the outer filter.
        EXPECT_TRUE(enabled(Info, "velmora"));
        VLOG_INFO("velmora", "outer again");
        std::vector<std::string> messages;
        for (const auto& e : outer.events()) messages.push_back(e.message);
        EXPECT_EQ(messages, (std::vector<std::string>{"kept", "outer again"}));
    }
    EXPECT_EQ(detail::g_max_level.load(), before);
    // Unlike an environment value, a bad filter text given to a capture is an error and does not
    // fall back to "info".
    EXPECT_THROW(CaptureSink("x=verbose"), std::invalid_argument);
}

TEST(LogCapture, ManyThreads) {
    CaptureSink capture;
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                VLOG_DEBUG("velmora::test", "tick", field("thread", t), field("i", i));
        });
    for (auto& th : threads) th.join();
    const auto events = capture.events();
    ASSERT_EQ(events.size(), std::size_t{kThreads * kEach});
    // Holds the value of i expected next from each thread. Events of different threads may
    // interleave freely, but those of one thread must keep their order.
    std::vector<int> next(kThreads, 0);
    for (const auto& e : events) {
        const int t = std::stoi(*e.get("thread"));
        // Compares first and advances afterwards: a thread's first event must carry 0, its second
        // 1. Together with the total of 800 checked above, this leaves no room for a lost or
        // repeated event.
        EXPECT_EQ(std::stoi(*e.get("i")), next[t]++);
    }
}

// Keeps messages in a list that outlives the write() calls. A sink can be called from several
// threads, so the mutex guards the list, and the test takes the same lock to read it.
struct Recorder final : Sink {
    std::mutex mutex;
    std::vector<std::string> messages;
    void write(const Event& e) override {
        const std::lock_guard lock(mutex);
        messages.push_back(e.message);
    }
};

// The only test that installs the process-wide subscriber (once per process).
TEST(LogGlobal, InstallOnceAndCaptureRestoresIt) {
    // Without a subscriber not even Error is enabled. This holds only while nothing in the process
    // has installed one yet.
    EXPECT_FALSE(enabled(Error, "velmora"));
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(try_install_global(*Filter::parse("warn"), recorder));
    // A refused install must leave the first one untouched. Had this trace filter taken effect,
    // Info would be enabled below.
    EXPECT_FALSE(try_install_global(Filter::from_env_value("trace"), make_stderr_sink()));
    EXPECT_TRUE(enabled(Warn, "velmora"));
    EXPECT_FALSE(enabled(Info, "velmora"));
    {
        // While this capture lives, events go to it and not to the recorder, which is why
        // "captured" is absent from the final list.
        CaptureSink capture;
        VLOG_WARN("velmora", "captured");
        EXPECT_EQ(capture.events().size(), 1u);
    }
    VLOG_WARN("velmora", "global");
    VLOG_INFO("velmora", "filtered");
    const std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->messages, (std::vector<std::string>{"global"}));
}

TEST(LogFormat, LineLayout) {
    using namespace std::chrono;
    // The fraction has six digits even when it is zero, as the second timestamp shows; that one
    // also checks that month and day are padded.
    const auto when = sys_days{2026y / 12 / 21} + 18h + 39min + 34s + 123456us;
    EXPECT_EQ(detail::format_timestamp(when), "2026-12-21T18:39:34.123456Z");
    EXPECT_EQ(detail::format_timestamp(sys_days{2027y / 1 / 2}), "2027-01-02T00:00:00.000000Z");

    // Labels are right-aligned to five columns, so the four-letter names get a leading space and
    // the targets line up.
    const std::vector<std::pair<Level, std::string>> levels = {
        {Error, "ERROR"}, {Warn, " WARN"}, {Info, " INFO"}, {Debug, "DEBUG"}, {Trace, "TRACE"}};
    for (const auto& [level, label] : levels) {
        const Event e{level, "hidpp::channel", "sent", {{"len", "7"}, {"id", "0x2201"}}};
        EXPECT_EQ(detail::format_line(e, when), "2026-12-21T18:39:34.123456Z " + label +
                                                    " hidpp::channel: sent len=7 id=0x2201\n");
    }
    // A newline in the message is escaped, so an event stays on one line and only the final
    // newline is real.
    const Event multi{Info, "t", "two\nlines", {}};
    EXPECT_EQ(detail::format_line(multi, when),
              "2026-12-21T18:39:34.123456Z  INFO t: two\\nlines\n");
}

// Four threads share one sink and write long lines at the same time. If a line were written in
// pieces, text from two threads could mix and the pattern below would not match.
TEST(LogFormat, StderrSinkWritesWholeLinesToStderrOnly) {
    auto sink = make_stderr_sink();
    // Stdout is captured as well, to show that nothing is written there.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&sink, t] {
            for (int i = 0; i < 50; ++i)
                sink->write(Event{Info,
                                  "velmora::test",
                                  "line",
                                  {{"thread", std::to_string(t)}, {"pad", std::string(300, 'x')}}});
        });
    // The writers must be finished before the captured text is fetched, since fetching it ends the
    // capture.
    for (auto& th : threads) th.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The time of writing is not known in advance, so only its shape is matched. The two spaces
    // before INFO are the separator and the label's padding.
    const std::regex line_re(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velmora::test: line thread=[0-3] pad=x{300})");
    std::istringstream in(err);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines)
        EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    // Four threads with 50 lines each make 200; a lost or split line would change the count.
    EXPECT_EQ(lines, 200);
}

}  // namespace
}  // namespace velmora::log
