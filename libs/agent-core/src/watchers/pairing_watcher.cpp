/*
 * Runs pairing sessions as commands ask for them, keeping track of one at a time. Commands, the
 * mark before a session's final event and the session's end are merged into one queue, which a
 * single loop reads item by item; only that loop changes the session state. Each session is a
 * separate coroutine with a control queue going in and an event queue coming out, relayed to the
 * bridge. Sessions carry numbers, so a late report from one already given up is told apart. When
 * the command queue closes, a running session is cancelled and the loop ends.
 */
#include "velmora/agent_core/watchers/pairing_watcher.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>

#include "child_tasks.hpp"
#include "own_runtime.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent_core {

namespace {

constexpr std::string_view kTarget = "velmora_agent_core::watchers::pairing";

using SessionResult = std::expected<void, hid::PairingError>;

// Everything the loop reacts to arrives through one queue, in the order it happened. A
// session's end therefore always comes before a Start that the end made possible: the
// bridge releases the receiver lease (and the RPC service may send the next Start) only after
// the session's last event, and that event is relayed only after its Finishing mark is queued.
struct CommandsClosed {};
// Makes the loop hold on to a Start instead of dropping it, since the session is about to end.
struct SessionFinishing {
    std::uint64_t number;
};
struct SessionEnded {
    std::uint64_t number;
    SessionResult result;
};
using LoopInput = std::variant<PairingCommand, CommandsClosed, SessionFinishing, SessionEnded>;

// These two outcomes close a session; other events are relayed without a mark.
bool is_final(const hid::PairingEvent& event) {
    return event.get_if<hid::PairingEvent::Paired>() || event.get_if<hid::PairingEvent::Failed>();
}

asio::awaitable<void> forward_commands(base::QueueReceiver<PairingCommand> commands,
                                       base::QueueSender<LoopInput> input) {
    for (;;) {
        auto command = co_await commands.receive();
        if (!command) break;
        if (!input.send(std::move(*command))) co_return;
    }
    // Queued behind the commands already forwarded, so those are still handled before the loop
    // shuts down.
    input.send(CommandsClosed{});
}

// Passes one session's events to the bridge; marks the session as finishing before its
// final event can reach anyone.
asio::awaitable<void> relay_events(std::uint64_t number,
                                   base::QueueReceiver<hid::PairingEvent> session_events,
                                   base::QueueSender<hid::PairingEvent> bridge,
                                   base::QueueSender<LoopInput> input) {
    for (;;) {
        auto event = co_await session_events.receive();
        if (!event) co_return;
        if (is_final(*event)) input.send(SessionFinishing{number});
        bridge.send(std::move(*event));
    }
}

asio::awaitable<void> run_session(std::uint64_t number, PairingSessionRunner runner,
                                  std::optional<std::string> receiver,
                                  base::QueueReceiver<hid::PairingControl> control,
                                  base::QueueSender<hid::PairingEvent> bridge,
                                  base::QueueSender<LoopInput> input) {
    auto executor = co_await asio::this_coro::executor;
    auto [events_tx, events_rx] = base::make_unbounded_queue<hid::PairingEvent>();
    // The relay is not tied to the session's cancellation slot; it ends when the session's event
    // queue closes.
    asio::co_spawn(executor, relay_events(number, std::move(events_rx), std::move(bridge), input),
                   asio::detached);
    SessionResult result;
    try {
        result = co_await runner(std::move(receiver), std::move(control), std::move(events_tx));
    } catch (const std::exception& e) {
        // A runner that throws is reported like one that returns an error, so on_ended() still
        // hears of it and can make room for the next session.
        result = std::unexpected(hid::PairingError::Hid{e.what()});
    }
    input.send(SessionEnded{number, std::move(result)});
}

struct Session {
    std::uint64_t number = 0;
    base::QueueSender<hid::PairingControl> control;
    // Shared with the job's completion handler: the signal must outlive the job.
    std::shared_ptr<asio::cancellation_signal> cancel;
    bool finishing = false;  // its final event is out; it only tidies up
};

// Holds the state between queue items: no session, a running one, or one that is finishing. A
// Start is kept waiting only while the session is finishing, so on_ended() and abandon(), which
// both clear the session, also have to deal with the waiting Start.
class PairingLoop {
  public:
    PairingLoop(asio::any_io_executor executor, base::QueueSender<hid::PairingEvent> events,
                base::QueueSender<LoopInput> input, PairingSessionRunner runner)
        : executor_(std::move(executor)),
          events_(std::move(events)),
          input_(std::move(input)),
          runner_(std::move(runner)) {}

    // false once the loop has ended.
    bool handle(LoopInput item) {
        if (auto* command = std::get_if<PairingCommand>(&item)) {
            on_command(std::move(*command));
        } else if (std::holds_alternative<CommandsClosed>(item)) {
            abandon();
            return false;
        } else if (auto* finishing = std::get_if<SessionFinishing>(&item)) {
            // The number guards against a late mark from an earlier session, which must not make
            // the present one look finished.
            if (session_ && session_->number == finishing->number) session_->finishing = true;
        } else {
            on_ended(std::get<SessionEnded>(std::move(item)));
        }
        return true;
    }

  private:
    void on_command(PairingCommand command) {
        if (auto* start = std::get_if<PairingCommand::Start>(&command.value)) {
            if (!session_) {
                begin(std::move(start->receiver));
            } else if (session_->finishing) {
                // A further Start in this stretch replaces the one already waiting: a Start for A,
                // then one for B, begins only B.
                pending_start_ = std::move(start->receiver);
            }
            // A Start while a session is still running is dropped: it continues.
            return;
        }
        if (!session_) return;  // Pair or Cancel with nothing running
        if (auto* pair = std::get_if<PairingCommand::Pair>(&command.value)) {
            if (!session_->control.send(hid::PairingControl::pair(std::move(pair->device))))
                abandon();  // the session takes no more requests
            return;
        }
        // Cancel only asks: the session stays counted, and a new Start is still dropped, until its
        // finishing mark or its end comes through the queue.
        session_->control.send(hid::PairingControl::cancel());
    }

    void on_ended(SessionEnded ended) {
        // If session 1 was abandoned and session 2 has begun, the late end of 1 does not match 2
        // and must not clear it.
        if (!session_ || session_->number != ended.number) return;  // an abandoned one
        if (ended.result)
            VLOG_DEBUG(kTarget, "pairing session ended");
        else
            VLOG_DEBUG(kTarget, "pairing session ended with error",
                       log::field("error", ended.result.error().display()));
        session_.reset();
        if (pending_start_) {
            // Taken out and cleared before begin(), so this Start cannot run a second time when
            // the new session ends.
            auto receiver = std::move(*pending_start_);
            pending_start_.reset();
            begin(std::move(receiver));
        }
    }

    void begin(std::optional<std::string> receiver) {
        auto [control_tx, control_rx] = base::make_unbounded_queue<hid::PairingControl>();
        Session session{++counter_, std::move(control_tx),
                        std::make_shared<asio::cancellation_signal>(), false};
        PairingSessionRunner runner = runner_;
        if (!runner)
            runner = [](std::optional<std::string> r, base::QueueReceiver<hid::PairingControl> c,
                        base::QueueSender<hid::PairingEvent> e) {
                return hid::run_pairing_session(std::move(r), std::move(c), std::move(e));
            };
        asio::co_spawn(executor_,
                       run_session(session.number, std::move(runner), std::move(receiver),
                                   std::move(control_rx), events_, input_),
                       asio::bind_cancellation_slot(
                           session.cancel->slot(), [keep = session.cancel](std::exception_ptr) {}));
        // Stored only after the spawn, which works because the job reports back through the queue,
        // read on a later turn of the loop.
        session_ = std::move(session);
    }

    // Drops the running session where it stands.
    void abandon() {
        if (!session_) return;
        // Taken out of session_ before the signal goes out, so whatever the cancelled job still
        // reports finds no session under its number. A Start that was waiting is dropped too.
        auto session = std::move(*session_);
        session_.reset();
        pending_start_.reset();
        session.cancel->emit(asio::cancellation_type::terminal);
    }

    asio::any_io_executor executor_;
    base::QueueSender<hid::PairingEvent> events_;
    base::QueueSender<LoopInput> input_;
    PairingSessionRunner runner_;
    std::uint64_t counter_ = 0;
    std::optional<Session> session_;
    // The outer layer says whether a Start is waiting, the inner one which receiver it named, if
    // any. A waiting Start without a receiver is an outer value holding an empty inner one, which
    // on_ended() still begins.
    std::optional<std::optional<std::string>> pending_start_;
};

}  // namespace

asio::awaitable<void> pairing_watch_loop(base::QueueReceiver<PairingCommand> commands,
                                         base::QueueSender<hid::PairingEvent> events,
                                         PairingWatcherOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto [input_tx, input_rx] = base::make_unbounded_queue<LoopInput>();
    detail::ChildTasks children(executor);
    // The forwarder gets a copy of the input sender; the original moves into the loop just below,
    // so the order matters.
    children.spawn(forward_commands(std::move(commands), input_tx));
    PairingLoop loop(executor, std::move(events), std::move(input_tx),
                     std::move(options.run_session));
    for (;;) {
        auto item = co_await input_rx.receive();
        // The loop holds a sender itself, so the queue never reads closed.
        if (!item || !loop.handle(std::move(*item))) co_return;
    }
}

void pairing_watcher(base::QueueReceiver<PairingCommand> commands,
                     base::QueueSender<hid::PairingEvent> events, PairingWatcherOptions options) {
    // An abandoned session may still be unwinding when the loop ends: it goes with the runtime.
    detail::run_on_own_runtime(
        pairing_watch_loop(std::move(commands), std::move(events), std::move(options)), kTarget,
        "pairing watcher: async runtime failed to initialise — exiting", "pairing watcher failed");
}

void spawn_pairing_watcher(base::QueueReceiver<PairingCommand> commands,
                           base::QueueSender<hid::PairingEvent> events,
                           PairingWatcherOptions options, const ThreadSpawner& spawner) {
    // Held through a shared pointer, so the thread's closure can be copied even if what it carries
    // can only be moved. The closure moves the contents out when it runs, so it must run only
    // once.
    struct Ends {
        base::QueueReceiver<PairingCommand> commands;
        base::QueueSender<hid::PairingEvent> events;
        PairingWatcherOptions options;
    };
    auto ends =
        std::make_shared<Ends>(Ends{std::move(commands), std::move(events), std::move(options)});
    auto started = spawn_detached(spawner, "velmora-pairing-watcher", [ends] {
        pairing_watcher(std::move(ends->commands), std::move(ends->events),
                        std::move(ends->options));
    });
    if (!started)
        VLOG_WARN(kTarget, "could not spawn pairing watcher thread",
                  log::field("error", started.error()));
}

}  // namespace velmora::agent_core
