// The Accessibility and frontmost-application watchers, against in-test fakes of the
// platform services.

#include <gtest/gtest.h>

#include <mutex>

#include "velmora/agent_core/watchers/accessibility_watcher.hpp"
#include "velmora/agent_core/watchers/app_watcher.hpp"
#include "velmora/base/log.hpp"
#include "watcher_test_support.hpp"

namespace velmora::agent_core {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::next;

// The watcher's thread calls is_trusted while the test sets trusted and reads the counters, hence
// the atomics. Prompts are counted apart from checks so that a test can prove the watcher never
// asked for one.
class FakeAccessibility final : public platform::Accessibility {
  public:
    std::atomic<bool> trusted{false};
    std::atomic<int> checks{0};
    std::atomic<int> prompts{0};
    bool is_trusted(bool prompt) override {
        if (prompt) ++prompts;
        ++checks;
        return trusted;
    }
};

// A string cannot be atomic, so a mutex guards the identifier. The poll counter is an atomic of
// its own because expect_quiet reads it without that lock.
class FakeApplications final : public platform::Applications {
  public:
    std::atomic<int> polls{0};
    void set(std::optional<std::string> id) {
        std::lock_guard lock(mutex_);
        frontmost_ = std::move(id);
    }
    std::optional<std::string> frontmost_bundle_id() override {
        std::lock_guard lock(mutex_);
        ++polls;
        return frontmost_;
    }
    std::size_t running_count(std::string_view) override { return 0; }

  private:
    std::mutex mutex_;
    std::optional<std::string> frontmost_;
};

// Lets the watcher poll a few more times and checks that it sent nothing meanwhile.
template <class T, class Fake>
void expect_quiet(base::QueueReceiver<T>& rx, const Fake& fake, const std::atomic<int>& counter) {
    // The counter goes up inside the fake, before the watcher has compared or sent that reading.
    // One more poll would therefore prove little; after five, the earlier ones have been handled
    // completely.
    const int seen = counter.load();
    ASSERT_TRUE(eventually([&] { return counter.load() >= seen + 5; }));
    // Empty means that nothing was sent and the watcher still holds its sender. A watcher that had
    // ended would give Closed.
    EXPECT_EQ(rx.try_receive().error(), base::RecvError::Empty);
    (void)fake;
}

TEST(AccessibilityWatcher, SendsTheFirstReadingAndEveryChangeNeverPrompting) {
    log::CaptureSink logs;
    auto fake = std::make_shared<FakeAccessibility>();
    auto [tx, rx] = base::make_unbounded_queue<bool>();
    // The sender is moved into the thread, which leaves the watcher as its holder.
    std::thread watcher(accessibility_watcher, std::move(tx),
                        AccessibilityWatcherOptions{1ms, fake});

    EXPECT_EQ(next(rx), false);  // not trusted is a first reading like any other
    expect_quiet(rx, *fake, fake->checks);
    fake->trusted = true;
    EXPECT_EQ(next(rx), true);
    fake->trusted = false;
    EXPECT_EQ(next(rx), false);
    expect_quiet(rx, *fake, fake->checks);

    // Gone: noticed only at the next change.
    rx = {};
    // Needed before the join: the watcher notices a dropped receiver only when it sends, and it
    // sends only on a change. With the value left alone, join would never return.
    fake->trusted = true;
    watcher.join();
    EXPECT_EQ(fake->prompts.load(), 0);
    auto changed =
        logs.find("accessibility trust changed", "velmora_agent_core::watchers::accessibility");
    // The four readings are false, true, false and true. The last is logged although its send
    // finds no receiver.
    ASSERT_EQ(changed.size(), 4u);
    EXPECT_EQ(changed[0].get("granted"), "false");
    EXPECT_EQ(changed[1].get("granted"), "true");
    EXPECT_EQ(logs.find("accessibility watcher receiver dropped — exiting").size(), 1u);
}

TEST(AppWatcher, SendsNoneFirstThenEveryChangeByteForByte) {
    log::CaptureSink logs;
    auto fake = std::make_shared<FakeApplications>();
    auto [tx, rx] = base::make_unbounded_queue<std::optional<std::string>>();
    std::thread watcher(foreground_app_watcher, std::move(tx), AppWatcherOptions{1ms, fake});

    using Reading = std::optional<std::string>;
    // The outer optional says whether a message came, the inner one is the reading. A bare
    // std::nullopt would mean no message at all, so std::in_place builds a message that holds
    // none.
    EXPECT_EQ(next(rx), std::optional<Reading>(std::in_place, std::nullopt));
    expect_quiet(rx, *fake, fake->polls);
    // Bytes outside ASCII, so that any conversion or normalisation on the way would show up as a
    // difference.
    const std::string accented = "com.exämple.\xe6\x97\xa5";
    for (const std::optional<std::string>& id :
         {std::optional<std::string>("com.apple.Safari"), std::optional<std::string>(accented),
          std::optional<std::string>(""), std::optional<std::string>()}) {
        fake->set(id);
        // The next identifier is set only after this one has arrived. Setting them back to back
        // could let one replace another between two polls.
        EXPECT_EQ(next(rx), std::optional<Reading>(id));
    }
    expect_quiet(rx, *fake, fake->polls);

    rx = {};
    fake->set("org.velmora.velmora");
    watcher.join();
    auto changed =
        logs.find("frontmost app changed", "velmora_agent_core::watchers::foreground_app");
    // Six readings: none, Safari, the accented one, the empty string, none again and the one set
    // after the receiver was dropped. The empty string is a reading of its own, logged as Some("")
    // and not as None.
    ASSERT_EQ(changed.size(), 6u);
    EXPECT_EQ(changed[0].get("current"), "None");
    EXPECT_EQ(changed[0].get("last"), "None");
    EXPECT_EQ(changed[1].get("current"), "Some(\"com.apple.Safari\")");
    EXPECT_EQ(changed[3].get("current"), "Some(\"\")");
    EXPECT_EQ(changed[3].get("last"), "Some(\"" + accented + "\")");
    EXPECT_EQ(logs.find("app watcher receiver dropped — exiting").size(), 1u);
}

// Fails without ever calling the function it is handed. The function is destroyed with the call,
// and a sender held by it goes too.
ThreadSpawner failing_spawner() {
    return [](std::string, std::function<void()>) -> std::expected<std::thread, std::string> {
        return std::unexpected(std::string("Resource temporarily unavailable"));
    };
}

TEST(DesktopWatchers, AThreadThatCannotStartWarnsAndClosesTheChannel) {
    log::CaptureSink logs;
    auto [ax_tx, ax_rx] = base::make_unbounded_queue<bool>();
    spawn_accessibility_watcher(std::move(ax_tx), {}, failing_spawner());
    // Closed tells the receiving side that no reading will ever come, so it need not wait for one.
    EXPECT_EQ(ax_rx.try_receive().error(), base::RecvError::Closed);
    auto [app_tx, app_rx] = base::make_unbounded_queue<std::optional<std::string>>();
    spawn_app_watcher(std::move(app_tx), {}, failing_spawner());
    EXPECT_EQ(app_rx.try_receive().error(), base::RecvError::Closed);

    auto ax = logs.find("could not spawn accessibility watcher — gate won't auto-dismiss",
                        "velmora_agent_core::watchers::accessibility");
    ASSERT_EQ(ax.size(), 1u);
    EXPECT_EQ(ax[0].level, log::Level::Warn);
    EXPECT_EQ(ax[0].get("error"), "Resource temporarily unavailable");
    EXPECT_EQ(logs.find("could not spawn app watcher — per-app profiles disabled",
                        "velmora_agent_core::watchers::foreground_app")
                  .size(),
              1u);
}

}  // namespace
}  // namespace velmora::agent_core
