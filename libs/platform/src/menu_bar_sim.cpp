// The menu bar as velmora-sim shows it: the item and its entries are reported to the
// simulator, whose control side clicks them; each click arrives as a `menu.click` event and
// runs on the loop's (main) thread.

#include "velmora/platform/menu_bar.hpp"

#if VELMORA_SIMULATOR

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "sim_connection.hpp"
#include "velmora/base/log.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view kLog = "velmora::platform::sim";

// Writes two lowercase digits per byte, high half first, so the bytes 0x0A 0xF3 become "0af3".
// This lets binary icon data travel inside a JSON string.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// The connection's event handler only queues clicks, and run() takes them out and calls the action
// handler on its own thread. Requests to the simulator go through report(), which tolerates
// failure.
class SimulatedMenuBar final : public MenuBar {
  public:
    SimulatedMenuBar(std::string socket_path, std::chrono::milliseconds timeout)
        : clicks_(std::make_shared<Clicks>()),
          connection_(std::move(socket_path), timeout, handlers(clicks_)) {}

    // On Linux the main thread's thread id equals the process id.
    bool on_main_thread() override { return ::syscall(SYS_gettid) == ::getpid(); }

    void set_accessory_policy() override { report("menu.policy", {{"policy", "accessory"}}); }

    // Entries keep the order of the layout. A separator carries only its flag, and a symbol is
    // sent only when it has a name. The result is true even if the simulator could not be reached,
    // since report() just logs that.
    bool install_status_item(const StatusItemLayout& layout) override {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& e : layout.entries) {
            if (e.separator) {
                entries.push_back({{"separator", true}});
                continue;
            }
            nlohmann::json entry = {
                {"title", e.title}, {"key", e.key_equivalent}, {"action", e.action}};
            if (!e.symbol.empty())
                entry["symbol"] = {{"name", e.symbol}, {"description", e.symbol_description}};
            entries.push_back(std::move(entry));
        }
        report("menu.install", {{"icon", to_hex(layout.icon_png)},
                                {"fallback_title", layout.fallback_title},
                                {"entries", std::move(entries)}});
        return true;
    }

    // Does not return by itself. Actions run one at a time, in the order their clicks arrived.
    void run(ActionHandler handler) override {
        report("menu.run", nlohmann::json::object());
        for (;;) {
            std::string action;
            {
                std::unique_lock lock(clicks_->mutex);
                // The predicate is tested before sleeping, so clicks that were queued before run()
                // began are handled too.
                clicks_->ready.wait(lock, [&] { return !clicks_->actions.empty(); });
                action = std::move(clicks_->actions.front());
                clicks_->actions.pop_front();
            }
            // Called with the lock released, so a slow action does not hold up the event handler
            // that queues further clicks.
            if (handler) handler(action);
        }
    }

  private:
    struct Clicks {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> actions;
    };

    static detail::SimConnection::Handlers handlers(const std::shared_ptr<Clicks>& clicks) {
        detail::SimConnection::Handlers h;
        // Captures the shared queue rather than the menu bar, so the handler keeps what it touches
        // alive by itself.
        h.on_event = [clicks](std::uint64_t, const std::string& event,
                              const nlohmann::json& params) {
            if (event != "menu.click") return;
            const auto action = params.find("action");
            // A click without a string action is ignored, so run() is not woken for it.
            if (action == params.end() || !action->is_string()) return;
            {
                std::lock_guard lock(clicks->mutex);
                clicks->actions.push_back(action->get<std::string>());
            }
            clicks->ready.notify_one();
        };
        return h;
    }

    void report(const std::string& method, nlohmann::json params) {
        if (auto reply = connection_.call(method, std::move(params)); !reply)
            VLOG_DEBUG(kLog, "simulated menu bar unavailable",
                       log::field("error", reply.error().text));
    }

    // Must stay declared before connection_: the connection's handlers are built from it, and it
    // has to exist by then.
    std::shared_ptr<Clicks> clicks_;
    detail::SimConnection connection_;
};

}  // namespace

std::unique_ptr<MenuBar> make_simulated_menu_bar(std::string socket_path,
                                                 std::chrono::milliseconds timeout) {
    return std::make_unique<SimulatedMenuBar>(std::move(socket_path), timeout);
}

}  // namespace velmora::platform

#else

namespace velmora::platform {
// Without simulator support the factory returns null, which makes menu_bar() fall back to the
// Linux one.
std::unique_ptr<MenuBar> make_simulated_menu_bar(std::string, std::chrono::milliseconds) {
    return nullptr;
}
}  // namespace velmora::platform

#endif  // VELMORA_SIMULATOR
