/*
 * Checks the OS name given to a spawned thread and the fate of exceptions that leave its body.
 * Names are tested on the cutting function first, then on a live thread; exceptions are read back
 * as log events once both threads have been joined.
 */
#include "velmora/base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "thread_name.hpp"
#include "velmora/base/log.hpp"

namespace velmora::base {
namespace {

TEST(Thread, OsNameIsCutAtUtf8Boundary) {
    // The limit is 15 bytes and no character is split. "velmora-" takes 8, so three two-byte
    // characters reach 14 and a fourth would reach 16; the four-byte character after 12 bytes is
    // dropped whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"velmora-hook", "velmora-hook"},
        {"velmora-watcher", "velmora-watcher"},  // exactly 15 bytes
        {"velmora-app-watcher", "velmora-app-wat"},
        {"velmora-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "velmora-\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"velmora-ab\xE2\x82\xAC\xE2\x82\xAC", "velmora-ab\xE2\x82\xAC"},
        {"velmora-abcd\xF0\x9F\x98\x80", "velmora-abcd"},
    };
    for (const auto& [name, os] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(detail::os_thread_name(name), os);
    }
}

TEST(Thread, SpawnNamesTheThread) {
    std::string seen;
    auto t = spawn_thread("velmora-app-watcher", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
    });
    ASSERT_TRUE(t.has_value()) << t.error();
    // The body writes `seen` through a reference, so the join must come before the read.
    t->join();
    EXPECT_EQ(seen, "velmora-app-wat");
}

TEST(Thread, EscapingExceptionsAreLoggedNotFatal) {
    log::CaptureSink capture;
    auto a = spawn_thread("velmora-a", [] { throw std::runtime_error("boom\nagain"); });
    auto b = spawn_thread("", [] { throw 42; });
    ASSERT_TRUE(a && b);
    a->join();
    b->join();
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    // The two threads may log in either order; sorting by descending name puts "velmora-a" before
    // the empty name.
    std::sort(events.begin(), events.end(),
              [](const auto& x, const auto& y) { return *x.get("thread") > *y.get("thread"); });
    for (const auto& e : events) {
        EXPECT_EQ(e.level, log::Level::Error);
        EXPECT_EQ(e.target, "velmora::thread");
    }
    EXPECT_EQ(events[0].get("thread"), "velmora-a");
    EXPECT_EQ(events[0].get("error"), "boom\\nagain");
    EXPECT_EQ(events[1].get("thread"), "");
    EXPECT_EQ(events[1].get("error"), "unknown exception");
}

}  // namespace
}  // namespace velmora::base
