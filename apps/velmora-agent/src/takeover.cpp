#include "velmora/agent/takeover.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "velmora/base/log.hpp"
#include "velmora/ipc/client.hpp"
#include "velmora/ipc/messages.hpp"

namespace velmora::agent {

namespace {

constexpr std::string_view kLog = "velmora_agent::takeover";

std::optional<pid_t> peer_pid_of(int fd) {
    // The kernel fills in the credentials of the socket's other end, so the pid does not come from
    // anything the peer sends.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    // kill reads 0 and negative values as process groups, so such a pid must not be passed on as a
    // target.
    if (credentials.pid <= 0) return std::nullopt;
    return credentials.pid;
}

asio::awaitable<std::optional<ProbeAnswer>> probe(std::string path) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = co_await ipc::connect_agent_socket(executor, std::move(path));
    if (!socket) co_return std::nullopt;
    // Must be read before the socket is moved into the client.
    const auto peer = peer_pid_of(socket->native_handle());
    auto made = ipc::make_agent_client(std::move(*socket));
    if (!made) co_return std::nullopt;
    auto [client, dispatcher] = std::move(*made);
    // Runs beside this coroutine, because the version call below gets its reply through it.
    asio::co_spawn(executor, std::move(dispatcher).run(), asio::detached);
    auto version = co_await client.protocol_version(client.context());
    if (!version) co_return std::nullopt;
    co_return ProbeAnswer{*version, peer};
}

// The probe within its limit; a probe that runs out is cancelled and unwinds, so its client
// and connection are gone when this completes.
asio::awaitable<std::optional<ProbeAnswer>> probe_within(std::string path,
                                                         std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto probing = probe(std::move(path));
    auto waiting = timer.async_wait(asio::use_awaitable);
    // The operator cancels whichever side is still running. Index 0 is the probe, which may itself
    // have come back empty, and index 1 is the timer.
    auto first = co_await (std::move(probing) || std::move(waiting));
    if (first.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

}  // namespace

std::optional<ProbeAnswer> probe_lock_holder(const core::Environment& env,
                                             std::chrono::milliseconds limit) {
    auto path = core::socket_name(env);
    if (!path) return std::nullopt;
    // Declared ahead of the runtime, so it outlives the completion handler that refers to it.
    std::optional<ProbeAnswer> answer;
    try {
        // A private runtime driven on this thread turns the coroutine into a plain blocking call.
        asio::io_context runtime(1);
        asio::co_spawn(runtime, probe_within(std::move(*path), limit),
                       [&](std::exception_ptr failure, std::optional<ProbeAnswer> result) {
                           // A probe that threw leaves `answer` empty, so callers see it as no
                           // answer.
                           if (!failure) answer = std::move(result);
                       });
        // The dispatcher ends once the client is gone; a peer that keeps the connection
        // open cannot hold us past a second beyond the limit.
        runtime.run_for(limit + std::chrono::seconds(1));
    } catch (...) {
        return std::nullopt;
    }
    return answer;
}

std::vector<pid_t> stale_agent_pids(const std::vector<platform::ProcessEntry>& table,
                                    std::optional<pid_t> peer_pid, pid_t own_pid, uid_t own_uid) {
    auto is_ours = [&](const platform::ProcessEntry& p) {
        return p.name == kAgentProcessName && p.pid != own_pid && p.uid == own_uid;
    };
    // A named holder that is no agent of ours leaves every other process alone: an agent
    // found by name would be a bystander, such as one with another configuration folder.
    if (peer_pid) {
        for (const auto& p : table)
            if (p.pid == *peer_pid && is_ours(p)) return {p.pid};
        return {};
    }
    std::vector<pid_t> out;
    for (const auto& p : table)
        if (is_ours(p)) out.push_back(p.pid);
    return out;
}

std::optional<core::SingleInstanceLock> take_over_stale_agent(const TakeoverOptions& options) {
    const core::Environment& env = options.env ? *options.env : core::process_environment();
    const auto answer =
        options.probe ? options.probe() : probe_lock_holder(env, options.probe_limit);
    if (!answer || answer->version >= ipc::AGENT_PROTOCOL_VERSION) return std::nullopt;
    VLOG_INFO(kLog, "lock holder speaks an older protocol — taking over",
              log::field("holder", answer->version),
              log::field("ours", ipc::AGENT_PROTOCOL_VERSION));

    const pid_t own_pid = options.own_pid != 0 ? options.own_pid : ::getpid();
    const uid_t own_uid = options.own_uid != static_cast<uid_t>(-1) ? options.own_uid : ::getuid();
    const auto table = options.processes ? options.processes() : platform::list_processes();
    const auto targets = stale_agent_pids(table, answer->peer_pid, own_pid, own_uid);
    bool signalled = false;
    for (const pid_t pid : targets) {
        auto sent =
            options.signal ? options.signal(pid, SIGTERM) : platform::send_signal(pid, SIGTERM);
        if (sent) {
            VLOG_INFO(kLog, "sent SIGTERM to the stale agent", log::field("pid", pid));
            signalled = true;
        } else {
            VLOG_WARN(kLog, "could not signal the stale agent", log::field("pid", pid));
        }
    }
    if (targets.empty())
        VLOG_INFO(kLog, "stale agent already gone — trying for its lock");
    else if (!signalled)
        return std::nullopt;

    for (int attempt = 0; attempt < options.lock_attempts; ++attempt) {
        auto lock = core::acquire_single_instance_lock(env);
        if (lock) return std::move(*lock);
        if (lock.error().kind() != core::SingleInstanceError::Kind::AlreadyHeld) {
            VLOG_WARN(kLog, "single-instance retry failed during takeover",
                      log::field("error", lock.error().display()));
            return std::nullopt;
        }
        std::this_thread::sleep_for(options.lock_retry);
    }
    VLOG_WARN(kLog, "stale agent did not release the lock — giving up the takeover");
    return std::nullopt;
}

}  // namespace velmora::agent
