/*
 * Accepts local socket connections and hands each one, once its peer proves to run under the
 * agent's own uid, to a coroutine of its own. Setup goes from folder to name to bind to acceptor;
 * a failure there is logged and ends the coroutine without an exception. After that one loop waits
 * for readability, accepts, checks the peer and spawns, pausing for longer and longer while the
 * system is short of descriptors or memory. The loop's frame owns both the acceptor and the socket
 * file, so leaving it closes the one and removes the other.
 */
#include "velmora/agent/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "executors.hpp"
#include "socket_file.hpp"
#include "velmora/base/log.hpp"
#include "velmora/ipc/peer.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view kTarget = "velmora_agent::server";

using Acceptor = asio::local::stream_protocol::acceptor;

int accept_private(int listening_fd) {
    // Accepted sockets never block a worker thread, and never leak into a relaunch.
    return ::accept4(listening_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// Errors that say the system is short of something: the pending connection stays, the socket
// stays readable, and retrying at once would spin.
bool is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Members are destroyed in reverse order, so the file is taken away before the acceptor closes its
// descriptor.
struct Listening {
    Acceptor acceptor;
    detail::SocketFile file;
};

std::expected<Listening, std::string> start_listening(asio::any_io_executor executor,
                                                      const core::Environment& env) {
    auto path = core::socket_path(env);
    if (!path) return std::unexpected(core::PathError{}.display());
    if (auto folder = detail::prepare_socket_folder(*path); !folder)
        return std::unexpected(folder.error().display());
    auto name = core::socket_name(env);
    if (!name) return std::unexpected(name.error().display());
    // The bind code copies the name into sun_path without a length check of its own, so this bound
    // has to come first: 104 bytes pass, 105 are refused.
    if (name->size() > detail::kMaxSocketPath)
        return std::unexpected(
            std::string("local socket name length exceeds capacity of sun_path of sockaddr_un"));
    auto bound = detail::bind_socket(*name);
    if (!bound) return std::unexpected(bound.error().display());
    Acceptor acceptor(executor);
    std::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), bound->fd, ec);
    // A failed assign leaves the descriptor with us, so it is closed by hand here.
    if (ec) {
        ::close(bound->fd);
        bound->file.remove();
        return std::unexpected(ec.message());
    }
    return Listening{std::move(acceptor), std::move(bound->file)};
}

asio::awaitable<void> accept_loop(ServiceState state, ListenerOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    const auto& env = options.environment ? *options.environment : core::process_environment();
    auto listening = start_listening(executor, env);
    if (!listening) {
        VLOG_WARN(kTarget, "could not bind IPC socket; IPC disabled",
                  log::field("error", listening.error()));
        co_return;
    }
    VLOG_INFO(kTarget, "IPC server listening");
    auto& acceptor = listening->acceptor;
    const auto accept = options.accept ? options.accept : accept_private;
    const uid_t own_uid = ::geteuid();
    asio::steady_timer pause(executor);
    auto backoff = options.backoff_initial;
    bool short_of_resources = false;

    for (;;) {
        std::error_code ec;
        co_await acceptor.async_wait(Acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
        // Cancellation leaves the loop by exception, and unwinding destroys the Listening together
        // with its socket file.
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        const int fd = accept(acceptor.native_handle());
        if (fd < 0) {
            const int error = errno;
            // The pending connection can be gone by the time accept runs. That is no failure, so
            // the loop just waits again.
            if (error == EAGAIN || error == EWOULDBLOCK) continue;
            if (!is_shortage(error)) {
                VLOG_WARN(kTarget, "IPC accept failed",
                          log::field("error", core::IoError::from_errno(error).display()));
                continue;
            }
            // One warning per episode, then pauses that double up to the ceiling.
            if (!short_of_resources) {
                VLOG_WARN(kTarget, "IPC accept failed",
                          log::field("error", core::IoError::from_errno(error).display()));
                short_of_resources = true;
            }
            pause.expires_after(backoff);
            co_await pause.async_wait(asio::use_awaitable);
            // The pause just taken used the old value: from 100 ms with a ceiling of 500 ms, the
            // pauses run 100, 200, 400, 500, 500.
            backoff = std::min(backoff * 2, options.backoff_max);
            continue;
        }
        short_of_resources = false;
        backoff = options.backoff_initial;

        // Until the socket takes it over, fd is a bare descriptor, so each refusal below closes
        // it.
        if (auto peer = ipc::check_peer_uid(fd, own_uid); !peer) {
            VLOG_WARN(kTarget, "IPC connection refused: the peer is another user",
                      log::field("error", peer.error().message));
            ::close(fd);
            continue;
        }
        // The accept loop may itself run on a strand. Starting from the inner executor lets
        // connections run beside it and beside each other.
        const auto strand = detail::fresh_strand(executor);
        ipc::Socket socket(strand);
        socket.assign(asio::local::stream_protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            VLOG_WARN(kTarget, "IPC accept failed", log::field("error", ec.message()));
            continue;
        }
        asio::co_spawn(strand, serve_connection(std::move(socket), state, options.connection),
                       asio::detached);
    }
}

}  // namespace

asio::awaitable<void> serve_ipc(ServiceState state, ListenerOptions options) {
    co_await accept_loop(std::move(state), std::move(options));
}

}  // namespace velmora::agent
