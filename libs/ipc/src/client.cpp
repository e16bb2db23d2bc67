/*
 * Carries typed calls to the agent over its Unix socket. Each typed client method wraps its
 * arguments in a request and passes it to typed_call, which awaits perform_call and then checks
 * that the answer belongs to the same method. perform_call waits for queue room, enqueues the
 * request with a one-shot sender and sleeps on the receiver. Client and dispatcher share one
 * ClientCore; the dispatcher's run() drives it on the connection's strand. A connection is set up
 * by connect_agent_socket, then make_agent_client, which checks the peer before it builds the
 * pair.
 */
#include "velmora/ipc/client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "dispatcher.hpp"
#include "velmora/ipc/peer.hpp"

namespace velmora::ipc {

// Picks the text at compile time for each alternative. The last branch tests no type, so an
// alternative added later lands there and compiles only if it has `expected` and `received`, two
// method indexes.
std::string CallError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ConnectionClosed>) {
                return "connection to the agent closed";
            } else if constexpr (std::is_same_v<V, Transport>) {
                return "agent connection failed: " + v.error.message;
            } else if constexpr (std::is_same_v<V, DeadlinePassed>) {
                return "the agent did not answer before the deadline";
            } else if constexpr (std::is_same_v<V, Report>) {
                return fmt::format("the agent reported an error: {}: {}", debug_name(v.report.kind),
                                   v.report.detail);
            } else {
                return fmt::format("the agent answered {} with {}", method_name(v.expected),
                                   method_name(v.received));
            }
        },
        value);
}

namespace {

using detail::ClientCore;
using detail::HandleToken;
using detail::PendingCall;
using detail::Reply;

// Puts the id of a call whose caller stopped waiting (cancelled, or dropped) on the
// withdrawal list.
class WithdrawGuard {
  public:
    WithdrawGuard(std::shared_ptr<ClientCore> core, std::uint64_t id)
        : core_(std::move(core)), id_(id) {}
    // Runs on normal exit and also when the coroutine frame is destroyed while suspended, which is
    // how a dropped call gets noticed. After disarm() the pointer is null and nothing is
    // withdrawn.
    ~WithdrawGuard() {
        if (core_) core_->withdraw(id_);
    }
    // A copy would withdraw the same id a second time.
    WithdrawGuard(const WithdrawGuard&) = delete;
    WithdrawGuard& operator=(const WithdrawGuard&) = delete;
    void disarm() { core_.reset(); }

  private:
    std::shared_ptr<ClientCore> core_;
    std::uint64_t id_;
};

// Waits for room in the request queue until the call's deadline; false when it passes.
asio::awaitable<bool> wait_for_room(std::shared_ptr<ClientCore> core, Clock::time_point deadline) {
    // Tried before the clock is read, so a call whose deadline has already passed still goes ahead
    // if a slot is free.
    if (core->room().try_acquire()) co_return true;
    // Far deadlines wait in slices, so no duration overflows.
    constexpr Clock::duration kSlice = std::chrono::hours(1);
    // Each failed wait comes back here and reads the clock again. With 2.5 hours left the waits
    // are one hour, one hour and thirty minutes; the next pass finds the deadline reached and
    // returns false.
    for (;;) {
        const auto now = Clock::now();
        if (deadline <= now) co_return false;
        const auto left = deadline - now;
        const auto wait = left < kSlice ? left : kSlice;
        if (co_await core->room().acquire_for(wait)) co_return true;
    }
}

// The core and token are taken by value, so the coroutine frame keeps them alive even if the
// client object goes away. Failures come back as a CallError inside the Reply.
asio::awaitable<Reply> perform_call(
    std::shared_ptr<ClientCore> core,
    // Held for the whole call: while any call runs, the dispatcher has a client to serve.
    [[maybe_unused]] std::shared_ptr<HandleToken> token, RequestContext context,
    AgentRequest request) {
    const auto id = core->take_id();
    // Checked before waiting for room, so a call on an ended connection fails at once. The
    // connection can still end during the wait, which is why enqueue may refuse as well.
    if (core->ended()) co_return std::unexpected(CallError{CallError::ConnectionClosed{}});
    const bool room = co_await wait_for_room(core, context.deadline);
    if (!room) co_return std::unexpected(CallError{CallError::DeadlinePassed{}});
    // Declared before the reply slot, so the slot is gone by the time the withdrawal is seen.
    WithdrawGuard guard(core, id);
    auto [sender, receiver] = base::make_oneshot<Reply>();
    PendingCall call{id, context, std::move(request), std::move(sender)};
    if (!core->enqueue(std::move(call))) {
        // The slot taken in wait_for_room is given back here because the call never entered the
        // queue. After a successful enqueue this function must not release it.
        core->room().release();
        // The id never reached the queue, so there is nothing to withdraw.
        guard.disarm();
        co_return std::unexpected(CallError{CallError::ConnectionClosed{}});
    }
    auto reply = co_await receiver.receive();
    // The wait is over, with or without a reply, so the id must not go on the withdrawal list.
    guard.disarm();
    // An empty result means no Reply came at all and is reported as a closed connection. A Reply
    // that holds a CallError is passed on unchanged by the next line.
    if (!reply) co_return std::unexpected(CallError{CallError::ConnectionClosed{}});
    co_return std::move(*reply);
}

// The type `map` returns when it is given the answer as an rvalue. It may be void, which
// typed_call handles separately.
template <class Alt, class Map>
using Mapped = std::invoke_result_t<Map, Alt&&>;

// A call whose answer must be `Alt`, mapped to the method's result type.
template <class Alt, class Map>
asio::awaitable<CallResult<Mapped<Alt, Map>>> typed_call(std::shared_ptr<ClientCore> core,
                                                         std::shared_ptr<HandleToken> token,
                                                         RequestContext context,
                                                         AgentRequest request, Map map) {
    // Kept for the WrongAnswer report, because the request itself is moved into the call below.
    const std::size_t method = request.index();
    auto response =
        co_await perform_call(std::move(core), std::move(token), context, std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // The test is on the answer's type, so an answer for another method becomes WrongAnswer and
    // never reaches `map`.
    auto* answer = std::get_if<Alt>(&*response);
    if (!answer)
        co_return std::unexpected(CallError{CallError::WrongAnswer{method, response->index()}});
    // With a void mapping the right kind of answer is the whole result, so `map` is not called,
    // only used for its type.
    if constexpr (std::is_void_v<Mapped<Alt, Map>>) {
        co_return CallResult<void>{};
    } else {
        co_return map(std::move(*answer));
    }
}

}  // namespace

// The deadline counts from this moment, not from the call it is used in. A context kept and reused
// leaves later calls less time.
RequestContext AgentClient::context() const {
    RequestContext context;
    const auto now = Clock::now();
    const auto timeout = core_->options().request_deadline;
    // A deadline beyond the clock's range is no deadline at all; it must not overflow.
    context.deadline =
        timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
    context.trace_context.span_id = detail::random_span_id();
    context.trace_context.sampling_decision = SamplingDecision::Unsampled;
    return context;
}

asio::awaitable<CallResult<AgentResponse>> AgentClient::call(RequestContext context,
                                                             AgentRequest request) {
    const std::size_t method = request.index();
    // The lambda captures nothing: captures would live in the lambda object, which is gone at the
    // end of this statement, before the lazy coroutine first runs. Parameters are stored in the
    // coroutine frame, so the call does not depend on the AgentClient staying alive.
    return [](std::shared_ptr<ClientCore> core, std::shared_ptr<HandleToken> token,
              RequestContext context, AgentRequest request,
              std::size_t method) -> asio::awaitable<CallResult<AgentResponse>> {
        auto response =
            co_await perform_call(std::move(core), std::move(token), context, std::move(request));
        // Requests and answers share one numbering, so equal indexes mean the same method; SetDpi
        // is 4 on both sides. Errors pass through untouched.
        if (response && response->index() != method)
            co_return std::unexpected(CallError{CallError::WrongAnswer{method, response->index()}});
        co_return response;
    }(core_, token_, context, std::move(request), method);
}

// This and the methods below are plain functions, not coroutines. They copy core_ and token_ into
// typed_call's frame before returning, so the awaitable holds no reference to the client.
asio::awaitable<CallResult<std::uint32_t>> AgentClient::protocol_version(RequestContext context) {
    return typed_call<Response::ProtocolVersion>(
        core_, token_, context, Request::ProtocolVersion{},
        [](Response::ProtocolVersion&& r) { return r.version; });
}

asio::awaitable<CallResult<AgentStatus>> AgentClient::status(RequestContext context) {
    return typed_call<Response::Status>(core_, token_, context, Request::Status{},
                                        [](Response::Status&& r) { return std::move(r.status); });
}

asio::awaitable<CallResult<InventoryList>> AgentClient::inventory(RequestContext context) {
    return typed_call<Response::Inventory>(
        core_, token_, context, Request::Inventory{},
        [](Response::Inventory&& r) { return std::move(r.entries); });
}

// The answer has no fields; its arrival is the result.
asio::awaitable<CallResult<void>> AgentClient::reload_config(RequestContext context) {
    return typed_call<Response::ReloadConfig>(core_, token_, context, Request::ReloadConfig{},
                                              [](Response::ReloadConfig&&) {});
}

// Two layers of failure: the outer CallResult says whether an answer arrived, the inner expected
// carries the HidError the agent answered with. A caller has to check both.
asio::awaitable<CallResult<std::expected<void, hid::HidError>>> AgentClient::set_dpi(
    RequestContext context, hid::DeviceRoute route, std::uint32_t dpi) {
    return typed_call<Response::SetDpi>(core_, token_, context,
                                        Request::SetDpi{std::move(route), dpi},
                                        [](Response::SetDpi&& r) { return std::move(r.result); });
}

asio::awaitable<CallResult<std::expected<void, hid::HidError>>> AgentClient::set_lighting(
    RequestContext context, hid::DeviceRoute route, core::Lighting lighting) {
    return typed_call<Response::SetLighting>(
        core_, token_, context, Request::SetLighting{std::move(route), lighting},
        [](Response::SetLighting&& r) { return std::move(r.result); });
}

// The last two arguments are both bytes and are placed by position, so swapping them would compile
// without complaint.
asio::awaitable<CallResult<std::expected<void, hid::HidError>>> AgentClient::set_smartshift(
    RequestContext context, hid::DeviceRoute route, hidpp::SmartShiftMode mode,
    std::uint8_t auto_disengage, std::uint8_t tunable_torque) {
    return typed_call<Response::SetSmartshift>(
        core_, token_, context,
        Request::SetSmartshift{std::move(route), mode, auto_disengage, tunable_torque},
        [](Response::SetSmartshift&& r) { return std::move(r.result); });
}

asio::awaitable<CallResult<std::expected<hid::DpiReading, hid::HidError>>> AgentClient::read_dpi(
    RequestContext context, hid::DeviceRoute route) {
    return typed_call<Response::ReadDpi>(core_, token_, context, Request::ReadDpi{std::move(route)},
                                         [](Response::ReadDpi&& r) { return std::move(r.result); });
}

asio::awaitable<CallResult<std::expected<hidpp::SmartShiftSettings, hid::HidError>>>
AgentClient::read_smartshift(RequestContext context, hid::DeviceRoute route) {
    return typed_call<Response::ReadSmartshift>(
        core_, token_, context, Request::ReadSmartshift{std::move(route)},
        [](Response::ReadSmartshift&& r) { return std::move(r.result); });
}

asio::awaitable<CallResult<void>> AgentClient::request_accessibility_prompt(
    RequestContext context) {
    return typed_call<Response::RequestAccessibilityPrompt>(
        core_, token_, context, Request::RequestAccessibilityPrompt{},
        [](Response::RequestAccessibilityPrompt&&) {});
}

// No receiver_id and an empty one differ on the wire: the first is sent as 0, the second as 1
// followed by an empty string.
asio::awaitable<CallResult<std::expected<void, PairingRequestError>>> AgentClient::start_pairing(
    RequestContext context, std::optional<std::string> receiver_id) {
    return typed_call<Response::StartPairing>(core_, token_, context,
                                              Request::StartPairing{std::move(receiver_id)},
                                              [](Response::StartPairing&& r) { return r.result; });
}

asio::awaitable<CallResult<std::expected<void, PairingRequestError>>> AgentClient::pair_device(
    RequestContext context, DeviceAddress address) {
    return typed_call<Response::PairDevice>(core_, token_, context, Request::PairDevice{address},
                                            [](Response::PairDevice&& r) { return r.result; });
}

asio::awaitable<CallResult<std::expected<void, PairingRequestError>>> AgentClient::cancel_pairing(
    RequestContext context) {
    return typed_call<Response::CancelPairing>(
        core_, token_, context, Request::CancelPairing{},
        [](Response::CancelPairing&& r) { return r.result; });
}

// An empty optional is a valid answer without an event, not a failed call.
asio::awaitable<CallResult<std::optional<AgentPairingEvent>>> AgentClient::next_pairing(
    RequestContext context) {
    return typed_call<Response::NextPairing>(
        core_, token_, context, Request::NextPairing{},
        [](Response::NextPairing&& r) { return std::move(r.event); });
}

// Status and inventory come back in one answer, which saves a second call.
asio::awaitable<CallResult<AgentSnapshot>> AgentClient::snapshot(RequestContext context) {
    return typed_call<Response::Snapshot>(
        core_, token_, context, Request::Snapshot{},
        [](Response::Snapshot&& r) { return std::move(r.snapshot); });
}

asio::awaitable<CallResult<std::vector<MonitorEvent>>> AgentClient::poll_event_monitor(
    RequestContext context) {
    return typed_call<Response::PollEventMonitor>(
        core_, token_, context, Request::PollEventMonitor{},
        [](Response::PollEventMonitor&& r) { return std::move(r.events); });
}

AgentDispatcher::AgentDispatcher(std::shared_ptr<detail::ClientCore> core)
    : core_(std::move(core)) {}
// Moving leaves the source's core_ null, so its destructor does not abandon the core now held
// here.
AgentDispatcher::AgentDispatcher(AgentDispatcher&&) noexcept = default;
AgentDispatcher& AgentDispatcher::operator=(AgentDispatcher&& other) noexcept {
    if (this != &other) {
        // The core held so far loses its dispatcher, so it is abandoned before being replaced; a
        // defaulted assignment would drop the pointer without that. The self check keeps an object
        // from abandoning its own core.
        if (core_) core_->abandon();
        core_ = std::move(other.core_);
    }
    return *this;
}
// A dispatcher destroyed without being run abandons its core. After run() the pointer has moved
// away and this does nothing.
AgentDispatcher::~AgentDispatcher() {
    if (core_) core_->abandon();
}

namespace {

// A coroutine of its own that owns the core: the dispatcher object may be gone before the
// task first runs.
asio::awaitable<void> run_dispatcher(std::shared_ptr<detail::ClientCore> core) {
    // Null when run() is called on a dispatcher that was moved from or already run.
    if (!core) co_return;
    // Every part of the dispatcher runs on the connection's strand.
    auto strand = core->strand();
    auto body = core->run();
    // Resumes here when the body ends; meanwhile this frame's `core` keeps the object that the
    // body works on alive.
    co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> AgentDispatcher::run() && {
    // The core moves into the coroutine's frame at the call itself, not when the task first runs.
    return run_dispatcher(std::move(core_));
}

std::expected<std::pair<AgentClient, AgentDispatcher>, TransportError> make_agent_client(
    Socket socket, ClientOptions options) {
    // Done before any other use of the socket. On a mismatch the socket, taken by value, closes as
    // the function returns.
    if (auto peer = check_peer_uid(socket.native_handle(), options.server_uid); !peer)
        return std::unexpected(peer.error());
    // A limit of zero would leave no place for a single call, so both limits are at least 1.
    options.max_in_flight = std::max<std::size_t>(options.max_in_flight, 1);
    options.queue_capacity = std::max<std::size_t>(options.queue_capacity, 1);
    auto core = std::make_shared<detail::ClientCore>(std::move(socket), options);
    AgentClient client;
    client.core_ = core;
    // Each call copies this token, so it lives until the client and its running calls have let go
    // of it.
    client.token_ = std::make_shared<detail::HandleToken>(core);
    return std::pair<AgentClient, AgentDispatcher>(std::move(client), AgentDispatcher(core));
}

// Only connects; who is at the other end is checked later, in make_agent_client.
asio::awaitable<std::expected<Socket, TransportError>> connect_agent_socket(
    asio::any_io_executor executor, std::string path) {
    using Unexpected = std::unexpected<TransportError>;
    // The path is used as a nul-terminated name, so a nul inside would make it mean a different
    // socket.
    if (path.find('\0') != std::string::npos)
        co_return Unexpected(TransportError{IoErrorKind::InvalidInput,
                                            "filesystem paths cannot contain interior nuls"});
    // Equality is refused too, to leave a byte for the terminating nul: where sun_path has 108
    // bytes, the longest accepted path has 107.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        co_return Unexpected(
            TransportError{IoErrorKind::InvalidInput,
                           "local socket name length exceeds capacity of sun_path of sockaddr_un"});
    // Setting close-on-exec in the call itself leaves no gap in which another thread's fork and
    // exec could inherit the descriptor.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        co_return Unexpected(TransportError::from(std::error_code(errno, std::system_category())));
    Socket socket(executor);
    std::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return Unexpected(TransportError::from(ec));
    }
    const asio::local::stream_protocol::endpoint endpoint(path);
    // redirect_error puts a failed connect into `ec` instead of throwing.
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Unexpected(TransportError::from(ec));
    co_return std::move(socket);
}

}  // namespace velmora::ipc
