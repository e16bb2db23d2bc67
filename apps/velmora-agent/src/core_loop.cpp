/*
 * Brings the agent up and then drives it from one blocking loop on the calling thread. run_core
 * builds the shared state, starts the watchers and the service, and hands the watcher channels to
 * run_core_loop, which merges them into a single queue. Hook ends and retry timers come back
 * through that same queue, so the hook and its counters are touched by the loop's thread alone and
 * need no lock; the agent state is shared and is locked for each use. The forwarding tasks run on
 * the runtime, so another thread has to be running it while the loop blocks.
 */
#include "velmora/agent/core_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "velmora/agent/launch_agent.hpp"
#include "velmora/agent_core/settings_push.hpp"
#include "velmora/agent_core/watchers/accessibility_watcher.hpp"
#include "velmora/agent_core/watchers/app_watcher.hpp"
#include "velmora/agent_core/watchers/capture_watcher.hpp"
#include "velmora/agent_core/watchers/inventory_watcher.hpp"
#include "velmora/base/log.hpp"
#include "velmora/inject/action_executor.hpp"
#include "velmora/platform/accessibility.hpp"

namespace velmora::agent {

namespace {

constexpr std::string_view kLog = "velmora_agent";

// The loop's inputs, merged in arrival order: each watcher channel is drained by a task that
// forwards its items and then, once, its end.
struct InventoryInput {
    std::optional<agent_core::InventoryReport> report;  // none: the channel closed
};
struct AppInput {
    // Two layers with different meanings: an empty outer optional says the channel closed, while
    // an empty inner one is an ordinary report that carries no string and is passed on to the
    // state.
    std::optional<std::optional<std::string>> app;
};
struct TrustInput {
    // Empty means the channel closed; false is a real report, so test for presence before reading
    // the value.
    std::optional<bool> trusted;
};
struct HookEnded {
    // The number the hook got when it was installed, carried along so that a notice arriving late
    // can be told from one about the current hook.
    std::uint64_t generation = 0;
    hook::HookEnd reason = hook::HookEnd::Stopped;
};
// Time to try the hook again after it ended by itself and could not be put back at once.
struct RetryHook {
    std::uint64_t generation = 0;
};
using CoreInput = std::variant<InventoryInput, AppInput, TrustInput, HookEnded, RetryHook>;

// Stops in one of two ways: the source closes, which sends one empty input, or the send is
// refused, which means nobody takes inputs any more. Everything is passed by value because the
// coroutine outlives the call that made it.
template <class T, class Wrap>
asio::awaitable<void> forward(base::QueueReceiver<T> from, base::QueueSender<CoreInput> to,
                              Wrap wrap) {
    for (;;) {
        auto item = co_await from.receive();
        if (!item) {
            to.send(wrap(std::optional<T>()));
            co_return;
        }
        // The optional is built explicitly so that an item which is itself an empty optional still
        // arrives as a present report and is not mistaken for the end of the channel.
        CoreInput input = wrap(std::optional<T>(std::move(*item)));
        if (!to.send(std::move(input))) co_return;
    }
}

// A notice that ends without a reason sends nothing, so the loop then hears nothing about that
// hook.
asio::awaitable<void> forward_hook_end(base::OneShotReceiver<hook::HookEnd> notice,
                                       std::uint64_t generation, base::QueueSender<CoreInput> to) {
    auto reason = co_await notice.receive();
    if (reason) to.send(HookEnded{generation, *reason});
}

asio::awaitable<void> send_retry_after(std::chrono::nanoseconds delay, std::uint64_t generation,
                                       base::QueueSender<CoreInput> to) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    to.send(RetryHook{generation});
}

class CoreLoop {
  public:
    CoreLoop(asio::io_context& runtime, AgentStateHandle state,
             agent_core::OrchestratorHandles handles, agent_core::HookActiveHandle hook_active,
             agent_core::EventMonitorHandle monitor, const CoreOptions& options,
             base::QueueSender<CoreInput> self, base::QueueReceiver<CoreInput> inputs)
        : runtime_(runtime),
          state_(std::move(state)),
          handles_(std::move(handles)),
          hook_active_(std::move(hook_active)),
          monitor_(std::move(monitor)),
          options_(options),
          self_(std::move(self)),
          inputs_(std::move(inputs)) {}

    // Only the three watcher channels keep the loop going. If app and trust have closed, it still
    // serves inventory, hook ends and retries until inventory closes too. The loop holds a sender
    // to its own queue, so these flags, not the loss of the other senders, decide the end.
    void run() {
        bool inventory_open = true;
        bool app_open = true;
        bool trust_open = true;
        while (inventory_open || app_open || trust_open) {
            auto input = inputs_.blocking_receive();
            if (!input) break;
            if (auto* inv = std::get_if<InventoryInput>(&*input)) {
                if (!inv->report) {
                    VLOG_WARN(kLog,
                              "inventory watcher channel closed — marking enumeration "
                              "unavailable");
                    agent_core::mark_inventory_unavailable(*state_->lock_blocking());
                    inventory_open = false;
                } else {
                    on_inventory(std::move(*inv->report));
                }
            } else if (auto* app = std::get_if<AppInput>(&*input)) {
                if (!app->app)
                    app_open = false;
                else
                    agent_core::update_frontmost_app(*state_->lock_blocking(),
                                                     std::move(*app->app));
            } else if (auto* trust = std::get_if<TrustInput>(&*input)) {
                // The end of this channel leaves trusted_ at its last value, so a running hook
                // stays and may still be reinstalled.
                if (!trust->trusted)
                    trust_open = false;
                else
                    on_trust(*trust->trusted);
            } else if (auto* ended = std::get_if<HookEnded>(&*input)) {
                on_hook_end(*ended);
            } else {
                on_retry(std::get<RetryHook>(*input));
            }
        }
        stop_hook();
    }

  private:
    void on_inventory(agent_core::InventoryReport report) {
        auto state = state_->lock_blocking();
        if (auto* snapshot = std::get_if<agent_core::InventoryReport::Snapshot>(&report.value))
            agent_core::apply_inventory_snapshot(*state, snapshot->entries);
        else if (std::holds_alternative<agent_core::InventoryReport::Unavailable>(report.value))
            agent_core::mark_inventory_unavailable(*state);
        else
            agent_core::request_force_push(*state);
    }

    void on_trust(bool trusted) {
        trusted_ = trusted;
        ++retry_generation_;  // a pending retry is moot
        if (!trusted) {
            stop_hook();
            return;
        }
        // A repeated "trusted" report leaves a running hook alone.
        if (!hook_) install_hook();
    }

    // The hook thread ended by itself (trust withdrawn, its run loop ended, a failure): the
    // handle is dead (dropping it reports a failure), and a new hook goes in while the
    // watcher's last word is "trusted". That word can be a sample old, and the hook often ends
    // because the trust just went, so the trust is read afresh first. Trust that was withdrawn
    // and granted again between two of the watcher's samples is never reported, so a
    // reinstall that cannot happen yet is tried again once a sample period later, until it
    // holds or the watcher reports trust gone.
    void on_hook_end(const HookEnded& ended) {
        // Drops notices about a hook that is already gone. For example, hook 1 is stopped, hook 2
        // goes in, and the late notice of hook 1 carries 1 while generation_ is 2: without this
        // check it would tear down hook 2.
        if (!hook_ || ended.generation != generation_) return;
        hook_.reset();
        hook_active_->store(false);
        if (trusted_) reinstall();
    }

    void on_retry(const RetryHook& retry) {
        // If a retry was sent with 3 and a trust report has since moved the counter to 4, the
        // retry is ignored when it fires.
        if (retry.generation != retry_generation_ || hook_ || !trusted_) return;
        reinstall();
    }

    void reinstall() {
        if (trusted_now()) {
            install_hook();
            if (hook_) return;
        }
        // Raising the counter here makes this retry the only valid one, whatever older timers are
        // still running. A failed retry comes back through here, so attempts go on one period
        // apart.
        auto retry = send_retry_after(options_.accessibility.period, ++retry_generation_, self_);
        asio::co_spawn(asio::make_strand(runtime_), std::move(retry), asio::detached);
    }

    bool trusted_now() const { return options_.trusted ? options_.trusted() : platform_trusted(); }

    // Static, so that it can be handed to the hook options as a plain function, without a loop
    // object.
    static bool platform_trusted() { return platform::accessibility().is_trusted(false); }

    // May leave hook_ empty when the start fails; callers that care check it afterwards. The
    // generation grows only on success, so the first live hook is number 1.
    void install_hook() {
        VLOG_INFO(kLog, "accessibility granted — installing OS mouse hook");
        if (options_.start_hook) {
            hook_ = options_.start_hook(handles_, monitor_);
        } else {
            hook::HookRuntimeOptions hook_options;
            hook_options.tap.trusted = platform_trusted;
            hook_ = hook::start_hook_runtime(handles_.hook_maps, handles_.dpi_cycle,
                                             handles_.target_route, monitor_, hook_options);
        }
        hook_active_->store(hook_.has_value());
        if (!hook_) return;
        ++generation_;
        // The current number is copied into the task, so the notice keeps it even after later
        // installs move generation_ on.
        auto forwarder = forward_hook_end(hook_->take_end_notice(), generation_, self_);
        asio::co_spawn(asio::make_strand(runtime_), std::move(forwarder), asio::detached);
    }

    // May be called with no hook present: the reset then does nothing and the flag is simply
    // cleared again.
    void stop_hook() {
        hook_.reset();  // joins the hook thread
        hook_active_->store(false);
    }

    asio::io_context& runtime_;
    AgentStateHandle state_;
    agent_core::OrchestratorHandles handles_;
    agent_core::HookActiveHandle hook_active_;
    agent_core::EventMonitorHandle monitor_;
    // A reference, so the caller's options must outlive the loop; run_core keeps them in its own
    // frame, which lasts until the loop returns.
    const CoreOptions& options_;
    base::QueueSender<CoreInput> self_;
    base::QueueReceiver<CoreInput> inputs_;
    std::optional<hook::HookHandle> hook_;
    std::uint64_t generation_ = 0;        // of the hook whose end notice counts
    std::uint64_t retry_generation_ = 0;  // of the one retry that counts
    bool trusted_ = false;
};

}  // namespace

// Blocks until the loop ends. Empty function options fall back to the built-in implementations.
void run_core(asio::io_context& runtime, core::Config config, CoreOptions options) {
    // Read now because config is moved into the orchestrator below.
    const bool launch_at_login = config.app_settings.launch_at_login;
    if (options.reconcile_launch_agent)
        options.reconcile_launch_agent(launch_at_login);
    else
        reconcile_launch_agent(launch_at_login);

    auto& accessibility = platform::accessibility();
    // The second call is made only when trust is missing, and its result is dropped because the
    // loop learns of trust from the accessibility watcher.
    if (!accessibility.is_trusted(false)) (void)accessibility.is_trusted(true);

    auto orchestrator = agent_core::make_orchestrator(std::move(config));
    // Copied out before the orchestrator is moved into the guarded state.
    auto hook_active = orchestrator.hook_active;
    auto state =
        std::make_shared<agent_core::Guarded<agent_core::AgentState>>(std::move(orchestrator));
    const auto handles = agent_core::clone_handles(*state->lock_blocking());

    auto monitor = std::make_shared<agent_core::EventMonitor>();
    asio::co_spawn(asio::make_strand(runtime), agent_core::tick_event_monitor(monitor),
                   asio::detached);

    auto [commands_tx, commands_rx] = base::make_unbounded_queue<agent_core::PairingCommand>();
    auto [events_tx, events_rx] = base::make_unbounded_queue<hid::PairingEvent>();
    agent_core::spawn_pairing_watcher(std::move(commands_rx), std::move(events_tx));

    agent_core::CaptureActions actions{
        [dpi = handles.dpi_cycle, target = handles.target_route](const core::Action& action) {
            inject::execute_action(action, dpi, target);
        },
        [](std::int32_t lines) { inject::thumbwheel_scroll(lines); }};
    agent_core::spawn_capture_watcher(handles, std::move(actions));

    auto [inventory_tx, inventory_rx] = base::make_unbounded_queue<agent_core::InventoryReport>();
    agent_core::spawn_inventory_watcher(std::move(inventory_tx), options.inventory);
    auto [app_tx, app_rx] = base::make_unbounded_queue<std::optional<std::string>>();
    agent_core::spawn_app_watcher(std::move(app_tx), options.app);
    auto [trust_tx, trust_rx] = base::make_unbounded_queue<bool>();
    agent_core::spawn_accessibility_watcher(std::move(trust_tx), options.accessibility);

    ServiceInputs service{state, handles, hook_active, monitor, commands_tx, std::move(events_rx)};
    // The service has its own copy of the sender. This frame lasts as long as the loop, so keeping
    // ours would hold the pairing queue open even after the service let go of it.
    commands_tx = {};
    if (options.start_service)
        options.start_service(asio::make_strand(runtime), std::move(service));
    else
        start_agent_service(asio::make_strand(runtime), std::move(service));

    VLOG_INFO(kLog, "velmora-agent started");
    run_core_loop(runtime,
                  {std::move(state), std::move(monitor), std::move(inventory_rx), std::move(app_rx),
                   std::move(trust_rx)},
                  options);
}

void run_core_loop(asio::io_context& runtime, CoreLoopInputs inputs, const CoreOptions& options) {
    auto [inputs_tx, inputs_rx] = base::make_unbounded_queue<CoreInput>();
    // Each channel gets its own task and strand, so order is kept within a channel, while between
    // channels it is simply whichever send comes first.
    auto inventory_forward = forward(std::move(inputs.inventory), inputs_tx, [](auto report) {
        return CoreInput(InventoryInput{std::move(report)});
    });
    auto app_forward = forward(std::move(inputs.app), inputs_tx,
                               [](auto app) { return CoreInput(AppInput{std::move(app)}); });
    auto trust_forward = forward(std::move(inputs.trust), inputs_tx,
                                 [](auto trusted) { return CoreInput(TrustInput{trusted}); });
    asio::co_spawn(asio::make_strand(runtime), std::move(inventory_forward), asio::detached);
    asio::co_spawn(asio::make_strand(runtime), std::move(app_forward), asio::detached);
    asio::co_spawn(asio::make_strand(runtime), std::move(trust_forward), asio::detached);

    agent_core::OrchestratorHandles handles;
    // The block releases the lock before the state is moved into the loop, which takes the lock
    // again for the inputs it handles.
    agent_core::HookActiveHandle hook_active;
    {
        auto state = inputs.state->lock_blocking();
        handles = agent_core::clone_handles(*state);
        hook_active = state->hook_active;
    }
    CoreLoop loop(runtime, std::move(inputs.state), std::move(handles), std::move(hook_active),
                  std::move(inputs.monitor), options, inputs_tx, std::move(inputs_rx));
    // The forwarders and the loop hold their own senders, so this one is no longer needed.
    inputs_tx = {};
    loop.run();
}

}  // namespace velmora::agent
