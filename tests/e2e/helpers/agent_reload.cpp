// Asks the running agent to read config.toml again over agent.sock, as the settings
// application does after it saved the file. Exit status 0 once the agent answered, else 1.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>

#include "velmora/core/paths.hpp"
#include "velmora/ipc/client.hpp"

namespace {

asio::awaitable<bool> reload(std::string path) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = co_await velmora::ipc::connect_agent_socket(executor, std::move(path));
    if (!socket) co_return false;
    auto made = velmora::ipc::make_agent_client(std::move(*socket));
    if (!made) co_return false;
    auto [client, dispatcher] = std::move(*made);
    asio::co_spawn(executor, std::move(dispatcher).run(), asio::detached);
    auto done = co_await client.reload_config(client.context());
    co_return done.has_value();
}

}  // namespace

int main() {
    auto path = velmora::core::socket_name();
    if (!path) return 1;
    bool answered = false;
    asio::io_context io(1);
    asio::co_spawn(io, reload(*path), [&](std::exception_ptr e, bool ok) { answered = !e && ok; });
    io.run_for(std::chrono::seconds(10));
    if (!answered) {
        std::fputs("the agent did not answer\n", stderr);
        return 1;
    }
    return 0;
}
