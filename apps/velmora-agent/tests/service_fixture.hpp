/*
 * Runs an agent and its client inside one test process. A RawClient frames and encodes a request,
 * the listener's connection decodes it and calls the service state, and that reaches the simulated
 * devices or, for pairing, the command queue; pairing events come back through a bridge coroutine
 * into the PairingContext that clients poll. TestAgent starts it all in its constructor, so
 * wait_listening has to come before the first client. Test thread and runtime threads share the
 * agent state behind its guard, the fixture's own records behind a mutex, and a few atomics.
 * stop() takes the parts down in a fixed order and also runs from the destructor.
 */
#pragma once
// A test agent: the RPC service built from the real listener, connections, dispatcher and
// pairing service, on a multi-threaded runtime, serving a simulated world (in process) on a
// real Unix socket in a temporary folder; and a blocking raw client that speaks frames.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "velmora/agent/listener.hpp"
#include "velmora/agent/pairing_service.hpp"
#include "velmora/agent/service_state.hpp"
#include "velmora/agent_core/orchestrator.hpp"
#include "velmora/agent_core/watchers/pairing_watcher.hpp"
#include "velmora/ipc/codec.hpp"

namespace velmora::agent::testing {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// An upper bound, not a delay: waits end as soon as their condition holds, so a generous value
// costs time only when something is wrong.
inline constexpr auto kPatience = std::chrono::seconds(10);

// Waits until `condition` holds (another thread makes it true); false after the patience.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The condition is tried before the clock, so one that already holds returns at once. It runs
    // on the caller's thread about once per millisecond, so whatever it reads must be atomic or
    // locked.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Atomics, because the service asks from runtime threads while the test sets the answer and reads
// the count.
class FakeAccessibility final : public platform::Accessibility {
  public:
    bool is_trusted(bool prompt) override {
        // Just the calls that ask for a prompt are counted; the prompt does not change the answer,
        // which stays whatever the test has set.
        if (prompt) prompts.fetch_add(1);
        return trusted.load();
    }
    std::atomic<bool> trusted{false};
    std::atomic<int> prompts{0};
};

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/vsvc-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// A mouse with DPI 400/800/1600 (800 current), SmartShift and a wheel; a Bolt receiver that
// can discover a keyboard.
inline json default_world() {
    using hid::testing::feature;
    // The feature list is what tests depend on: it has no lighting feature, and its 0x2201 entry
    // supplies the DPI values that are read back.
    auto mouse = hid::testing::direct_interface(
        "mouse", "MX Master", "0xc08b",
        json::array({feature("0x0001", 2), feature("0x0005", 3, {{"type", "mouse"}}),
                     feature("0x2111", 1),
                     feature("0x2201", 1,
                             {{"dpi", 800u}, {"dpi_list", json::array({400u, 800u, 1600u})}})}));
    auto bolt =
        hid::testing::receiver_interface("bolt", "0xc548", "ABCDEF0123456789", json::array());
    // Tests refer to this keyboard by the address and name given here, so a change has to be made
    // on both sides.
    bolt["receiver"]["discoverable"] = json::array({{{"address", "a1a2a3a4a5a6"},
                                                     {"kind", "keyboard"},
                                                     {"wpid", "0xb378"},
                                                     {"name", "MX Keys S"},
                                                     {"auth", 1u},
                                                     {"passkey", "123456"}}});
    // The order matters to callers that change a copy by position: the mouse is entry 0 and the
    // receiver entry 1.
    return json::array({mouse, bolt});
}

// Has to match the product id given to the mouse in default_world, since device methods find the
// mouse by this route.
inline hid::DeviceRoute mouse_route() {
    return hid::DeviceRoute::direct(0x046d, 0xc08b);
}

struct AgentOptions {
    // More than one is needed by tests whose loader blocks a runtime thread while another request
    // must still be received.
    std::size_t threads = 4;
    PairingServiceOptions pairing{};
    ConnectionOptions connection{};
    // Longer than the channel timeout, so by default a single unanswered device request fails by
    // itself before the whole method runs out of time.
    std::chrono::steady_clock::duration device_deadline = 5s;
    std::chrono::steady_clock::duration channel_timeout = 1s;
    std::function<int(int)> accept;
    std::chrono::steady_clock::duration backoff_initial = 100ms;
    std::chrono::steady_clock::duration backoff_max = 1s;
    // The socket folder's parent; empty: a fresh temporary folder.
    std::string runtime_dir;
    // When false, the test holds the watcher's ends of both queues through `commands` and
    // `watcher_events`.
    bool real_pairing_watcher = true;
    bool listen = true;
};

// The runtime, the world and the service in one object. Coroutines and hooks hold `this` or
// pointers to members, which stays valid because stop() joins the runtime's threads before any
// member is destroyed.
class TestAgent {
    // First, so that it goes last: whatever still holds a parked wait on it (a queue, a
    // semaphore) can still post its wake-up while the rest is torn down.
    asio::io_context io_;

  public:
    explicit TestAgent(AgentOptions options = {}, json world = default_world())
        : world_(std::move(world)), guard_(io_.get_executor()) {
        runtime_dir = options.runtime_dir.empty() ? temp_.path : options.runtime_dir;
        // Set in an environment object and not in the process, so agents in the same process do
        // not disturb each other.
        env_.set("HOME", temp_.path).set("XDG_RUNTIME_DIR", runtime_dir);
        // The listener is not given this path; it gets the environment, so this has to agree with
        // the path it works out from XDG_RUNTIME_DIR.
        socket_path = runtime_dir + "/velmora/agent.sock";

        auto orchestrator = agent_core::make_orchestrator(core::Config{});
        state_ =
            std::make_shared<agent_core::Guarded<agent_core::AgentState>>(std::move(orchestrator));
        monitor = std::make_shared<agent_core::EventMonitor>();

        // Two queues in opposite directions: commands go from the service to the watcher, and
        // events from the watcher to the bridge.
        auto [cmd_tx, cmd_rx] = base::make_unbounded_queue<agent_core::PairingCommand>();
        auto [ev_tx, ev_rx] = base::make_unbounded_queue<hid::PairingEvent>();
        // The pairing context gets the lease that the agent state already holds, so pairing and
        // capture compete for the same one. The lock lasts just for this statement.
        auto lease = state_->lock_blocking()->receiver_lease;
        pairing = std::make_shared<PairingContext>(std::move(cmd_tx), lease, options.pairing);
        if (options.real_pairing_watcher) {
            agent_core::PairingWatcherOptions watcher;
            watcher.run_session = [this](std::optional<std::string> receiver,
                                         base::QueueReceiver<hid::PairingControl> control,
                                         base::QueueSender<hid::PairingEvent> events) {
                // A short request timeout, so a receiver that does not reply ends the session well
                // within the test's patience.
                hid::PairingOptions o;
                o.channel.request_timeout = 500ms;
                return hid::run_pairing_session(std::move(receiver), std::move(control),
                                                std::move(events), world_.access, o);
            };
            // On the agent's runtime rather than a thread of its own, so that it ends, with its
            // session, before the runtime and the world go.
            asio::co_spawn(
                asio::make_strand(io_),
                agent_core::pairing_watch_loop(std::move(cmd_rx), std::move(ev_tx), watcher),
                asio::detached);
        } else {
            // The queue ends the watcher would have owned go to the test instead. They are moved,
            // not dropped, as a closed command queue would make each start fail.
            commands = std::move(cmd_rx);
            watcher_events = std::move(ev_tx);
        }

        ServiceHooks hooks;
        hooks.accessibility = &accessibility;
        // Called from a runtime thread while a test may be reading the list, hence the lock.
        hooks.reconcile_launch_agent = [this](bool on) {
            std::lock_guard lock(mutex_);
            reconciles.push_back(on);
        };
        hooks.load_config = [this]() -> std::expected<core::Config, core::ConfigError> {
            std::function<std::expected<core::Config, core::ConfigError>()> load;
            {
                std::lock_guard lock(mutex_);
                // Copied under the lock and called outside it: a test's loader may block for a
                // while, and reconcile_calls() and set_load_config() must stay usable meanwhile.
                load = load_config;
            }
            if (load) return load();
            // With no loader set, the configuration is read from the agent's own temporary folder,
            // never from the user's.
            return core::load_config_from(temp_.path + "/config.toml");
        };
        DeviceMethodOptions devices;
        devices.access = &world_.access;
        devices.channel.request_timeout = options.channel_timeout;
        devices.deadline = options.device_deadline;
        state = make_service_state(state_, pairing, monitor, std::move(hooks), devices);

        // The threads start after the service state is complete. The watcher spawned above is
        // merely queued until now, so it cannot run against a half-built agent.
        for (std::size_t i = 0; i < options.threads; ++i)
            threads_.emplace_back([this] { io_.run(); });
        // The bridge has a strand of its own so that its cancellation can be sent from that same
        // strand; a cancellation signal must not be used from two threads at once.
        asio::co_spawn(bridge_strand_, bridge_pairing_notifications(std::move(ev_rx), pairing),
                       asio::bind_cancellation_slot(bridge_cancel_.slot(), asio::detached));
        if (options.listen) {
            ListenerOptions listener;
            listener.environment = &env_;
            listener.connection = options.connection;
            listener.accept = options.accept;
            listener.backoff_initial = options.backoff_initial;
            listener.backoff_max = options.backoff_max;
            asio::co_spawn(
                listener_strand_, serve_ipc(state, listener),
                asio::bind_cancellation_slot(listener_cancel_.slot(), [this](std::exception_ptr) {
                    // Runs however the listener ends, by exception too, as stop() waits for this
                    // flag before it goes on.
                    listener_done_ = true;
                }));
        }
    }

    ~TestAgent() { stop(); }

    // Ends the listener (its socket file goes with it), then the runtime.
    void stop() {
        // A test may call stop() itself, and the destructor calls it again; the second call must
        // not join the threads twice.
        if (stopped_) return;
        stopped_ = true;
        // Posted to the listener's strand, because emitting from the test thread could race with
        // the coroutine that is using the slot.
        asio::post(listener_strand_,
                   [this] { listener_cancel_.emit(asio::cancellation_type::terminal); });
        // The listener needs a live runtime to finish and to remove its socket file, so this wait
        // comes before anything that lets the runtime end.
        eventually([this] { return listener_done_.load(); });
        // The watcher ends once its command channel closes, and the bridge after it.
        pairing->commands = base::QueueSender<agent_core::PairingCommand>{};
        // The event sender is held here only when no real watcher runs; dropping it closes the
        // event queue from this side.
        watcher_events = base::QueueSender<hid::PairingEvent>{};
        asio::post(bridge_strand_,
                   [this] { bridge_cancel_.emit(asio::cancellation_type::terminal); });
        // Work abandoned by a deadline may still wait for a device reply on a channel that
        // outlives the request; the runtime must outlive that wait.
        guard_.reset();
        // With the guard gone the runtime stops by itself once no work is left. If that takes
        // longer than the patience, the stop() below ends it by force, so the joins cannot wait
        // forever.
        eventually([this] { return io_.stopped(); });
        io_.stop();
        for (auto& t : threads_) t.join();
        commands = base::QueueReceiver<agent_core::PairingCommand>{};
    }

    // Tests just whether the socket file exists, which also makes it a check that the file is gone
    // after a stop; wait_listening tests whether a connection succeeds.
    bool listening() const { return ::access(socket_path.c_str(), F_OK) == 0; }

    // Holds the state's lock while f runs. The result is returned by value, so no reference into
    // the state outlives the lock.
    template <class F>
    auto with_state(F&& f) {
        auto access = state_->lock_blocking();
        return f(*access);
    }

    hid::testing::World& world() { return world_; }
    asio::io_context& io() { return io_; }
    const core::StaticEnvironment& env() const { return env_; }
    std::string home() const { return temp_.path; }

    // Returns a copy taken under the lock, as the hook may add to the list at any time.
    std::vector<bool> reconcile_calls() {
        std::lock_guard lock(mutex_);
        return reconciles;
    }
    void set_load_config(std::function<std::expected<core::Config, core::ConfigError>()> load) {
        std::lock_guard lock(mutex_);
        load_config = std::move(load);
    }

    std::string runtime_dir;
    std::string socket_path;
    FakeAccessibility accessibility;
    agent_core::EventMonitorHandle monitor;
    std::shared_ptr<PairingContext> pairing;
    ServiceState state;
    // Without the real watcher: what the service sends it, and its event sender.
    base::QueueReceiver<agent_core::PairingCommand> commands;
    base::QueueSender<hid::PairingEvent> watcher_events;

  private:
    TempDir temp_;
    hid::testing::World world_;
    core::StaticEnvironment env_;
    std::shared_ptr<agent_core::Guarded<agent_core::AgentState>> state_;
    // Keeps run() from returning while the agent is idle; stop() releases it so that the runtime
    // can drain and end.
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    // Built from io_, which is declared first and so exists by the time the strands are made.
    asio::strand<asio::io_context::executor_type> listener_strand_{asio::make_strand(io_)};
    asio::cancellation_signal listener_cancel_;
    asio::strand<asio::io_context::executor_type> bridge_strand_{asio::make_strand(io_)};
    asio::cancellation_signal bridge_cancel_;
    std::atomic<bool> listener_done_{false};
    bool stopped_ = false;
    std::mutex mutex_;
    std::vector<bool> reconciles;
    std::function<std::expected<core::Config, core::ConfigError>()> load_config;
};

// One blocking connection that speaks raw frames.
class RawClient {
  public:
    explicit RawClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path));
        // Counts the header and the path's own bytes, without a terminating zero.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        // A failed connect is recorded and not reported, since wait_listening uses such failures
        // as its sign to try again.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor; a copy would close the same one a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    void send_raw(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return; without it the signal would end the
            // whole test process.
            const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void send_body(const Bytes& body) {
        Bytes frame;
        (void)ipc::append_frame(frame, body);
        // append_frame puts the length in front, in the same framing that read_body takes apart.
        // Tests that need a broken frame can call send_raw directly.
        send_raw(frame);
    }
    void send(ipc::AgentRequest request, std::uint64_t id,
              std::chrono::steady_clock::duration left = 10s) {
        // The deadline travels as a point in time, now plus `left`, so a short `left` lets a test
        // see how the service behaves close to it.
        ipc::RequestFrame frame{ipc::RequestFrame::Request{
            ipc::RequestContext{ipc::Clock::now() + left, {}}, id, std::move(request)}};
        send_body(ipc::encode_request_frame(frame));
    }
    void cancel(std::uint64_t id) {
        // Names the request by its id alone, so it must be the id of a request sent earlier on
        // this same connection.
        send_body(ipc::encode_request_frame(ipc::RequestFrame{ipc::RequestFrame::Cancel{{}, id}}));
    }
    // Closes one direction only: the agent sees the end of the stream, while answers still on
    // their way can be read.
    void close_sending() { ::shutdown(fd_, SHUT_WR); }

    // The next frame's body; nothing on end of stream, a reset, or after the patience.
    std::optional<Bytes> read_body(std::chrono::milliseconds patience = 10000ms) {
        std::uint8_t head[4];
        if (!read_exact(head, 4, patience)) return std::nullopt;
        // The length is four bytes, highest first: 00 00 01 02 means 1 * 256 + 2 = 258 bytes. An
        // empty body is valid and gives an empty vector, not nothing.
        const std::size_t length = std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 |
                                   std::size_t{head[2]} << 8 | head[3];
        Bytes body(length);
        if (!read_exact(body.data(), length, patience)) return std::nullopt;
        return body;
    }
    std::optional<ipc::ResponseFrame> read_response() {
        auto body = read_body();
        if (!body) return std::nullopt;
        auto frame = ipc::decode_response_frame(*body);
        // A body that arrives but cannot be decoded fails the test here, whereas a missing one is
        // left for the caller to judge.
        EXPECT_TRUE(frame) << frame.error().display();
        if (!frame) return std::nullopt;
        return *frame;
    }
    // The answer of one call on this connection.
    std::optional<ipc::AgentResponse> call(ipc::AgentRequest request, std::uint64_t id = 0) {
        send(std::move(request), id);
        auto response = read_response();
        // Takes the next frame whatever it is, so a late answer to another request gives nothing
        // here and is used up. With several requests open, use send() and read_response() and
        // compare the ids.
        if (!response || !response->outcome || response->request_id != id) return std::nullopt;
        return *response->outcome;
    }
    // True when the agent has closed the stream (end of file or reset) within the patience.
    bool closed_by_agent(std::chrono::milliseconds patience = 10000ms) {
        // Data still waiting counts as not closed, and one byte of it is consumed, so read any
        // expected frames first.
        std::uint8_t byte;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
        const auto n = ::recv(fd_, &byte, 1, 0);
        // A closed stream also makes poll report readable; a read of 0 bytes or a reset is what
        // tells it from real data.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

  private:
    // The patience applies to each wait for more bytes, not to the whole read, so a peer that
    // sends slowly but steadily does not time out.
    bool read_exact(std::uint8_t* out, std::size_t n, std::chrono::milliseconds patience) {
        std::size_t done = 0;
        while (done < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
            const auto got = ::recv(fd_, out + done, n - done, 0);
            // End of stream in the middle of a frame gives false, so a cut-off frame is never
            // passed on as a whole one.
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

// The bytes of a response body after the request id's varint and the success byte.
inline Bytes payload_of(const Bytes& body) {
    // The decoder finds where the id ends, as a varint has no fixed width. The body 00 00 00 0a,
    // for one, leaves 00 0a, and tests can compare payloads without regard to the id.
    ipc::Decoder d(body);
    (void)d.u64();
    (void)d.u8();
    return Bytes(body.begin() + static_cast<std::ptrdiff_t>(d.offset()), body.end());
}

inline bool wait_listening(TestAgent& agent) {
    // Each try opens a connection and closes it again at once, so the agent may have served a few
    // empty connections before the test's own client arrives.
    return eventually([&] { return RawClient(agent.socket_path).connected(); });
}

}  // namespace velmora::agent::testing
