// Asks the running agent for its status over agent.sock, as the settings application would,
// and prints the answer one field a line. Exit status 1 when the agent does not answer.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <optional>

#include "velmora/core/paths.hpp"
#include "velmora/ipc/client.hpp"

namespace {

// Connects to the agent's socket, builds a client on it and makes one status call, while main
// drives the coroutine on an io_context for at most ten seconds. The dispatcher is spawned
// detached before the call is awaited, so it can run while the call waits. A failure at any step
// becomes an empty optional, which main turns into exit status 1.
asio::awaitable<std::optional<velmora::ipc::AgentStatus>> ask(std::string path) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = co_await velmora::ipc::connect_agent_socket(executor, std::move(path));
    if (!socket) co_return std::nullopt;
    auto made = velmora::ipc::make_agent_client(std::move(*socket));
    if (!made) co_return std::nullopt;
    auto [client, dispatcher] = std::move(*made);
    asio::co_spawn(executor, std::move(dispatcher).run(), asio::detached);
    auto status = co_await client.status(client.context());
    if (!status) co_return std::nullopt;
    co_return *status;
}

}  // namespace

int main() {
    auto path = velmora::core::socket_name();
    if (!path) return 1;
    std::optional<velmora::ipc::AgentStatus> status;
    // Declared after status because the completion handler holds a reference to it: io and any
    // handler still pending in it are destroyed first.
    asio::io_context io(1);
    asio::co_spawn(io, ask(*path),
                   [&](std::exception_ptr e, std::optional<velmora::ipc::AgentStatus> s) {
                       if (!e) status = std::move(s);
                   });
    // Returns when no work is left or after ten seconds, whichever comes first. If ask has not
    // finished by then, status is still empty.
    io.run_for(std::chrono::seconds(10));
    if (!status) {
        std::fputs("the agent did not answer\n", stderr);
        return 1;
    }
    std::printf(
        "protocol_version: %u\nagent_version: %s\naccessibility_trusted: %s\nhook_active: %s\n"
        "launch_at_login: %s\ninventory_state: %u\n",
        status->protocol_version, status->agent_version.c_str(),
        status->accessibility_trusted ? "true" : "false", status->hook_active ? "true" : "false",
        status->launch_at_login ? "true" : "false", static_cast<unsigned>(status->inventory_state));
    return 0;
}
