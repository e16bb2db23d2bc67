/*
 * Listens on a Unix socket path and answers IPC requests in a way fixed when the server is built.
 * The server runs one io_context on a single thread: an accept loop starts a coroutine for each
 * connection, and that coroutine reads a frame, decodes it and writes the reply before it reads
 * the next. The behaviour is copied into each coroutine, so connections share only the io_context.
 * Destruction stops the context and joins the thread.
 */
#pragma once
// A stand-in for another agent that holds the socket: it answers protocol_version with a
// chosen version, with the wrong method, or not at all. Used in process by the takeover's
// tests and as the program agent_fake_holder by the end-to-end takeover matrix.

#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "velmora/ipc/codec.hpp"
#include "velmora/ipc/frame.hpp"

namespace velmora::testing {

// `version` matters only for Kind::Version.
struct HolderBehaviour {
    enum class Kind { Version, Silent, WrongAnswer } kind = Kind::Version;
    std::uint32_t version = 10;
};

// Takes the socket by value, so it lives in the coroutine's frame until the connection ends.
inline asio::awaitable<void> serve_holder_connection(ipc::Socket socket,
                                                     HolderBehaviour behaviour) {
    ipc::FrameReader reader(socket);
    ipc::FrameWriter writer(socket);
    for (;;) {
        auto body = co_await reader.read();
        // A failed read, an empty result or a frame that can't be decoded ends this connection
        // only.
        if (!body || !*body) co_return;
        auto frame = ipc::decode_request_frame(**body);
        if (!frame) co_return;
        auto* request = std::get_if<ipc::RequestFrame::Request>(&frame->value);
        // Silent keeps reading, so the client sees an open connection without an answer, not a
        // closed one.
        if (request == nullptr || behaviour.kind == HolderBehaviour::Kind::Silent) continue;
        ipc::ResponseFrame response;
        // The reply carries the request's id so that the client can match the two. The request's
        // method isn't looked at: every request gets the same kind of answer.
        response.request_id = request->id;
        if (behaviour.kind == HolderBehaviour::Kind::WrongAnswer)
            response.outcome = ipc::AgentResponse{ipc::Response::ReloadConfig{}};
        else
            response.outcome =
                ipc::AgentResponse{ipc::Response::ProtocolVersion{behaviour.version}};
        auto bytes = ipc::encode_response_frame(response);
        if (!co_await writer.write(bytes)) co_return;
    }
}

// Holds the acceptor by reference, so it must outlive the coroutine. An accept error ends the
// loop.
inline asio::awaitable<void> accept_holder_connections(
    asio::local::stream_protocol::acceptor& acceptor, HolderBehaviour behaviour) {
    for (;;) {
        std::error_code ec;
        ipc::Socket socket(acceptor.get_executor());
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(),
                       serve_holder_connection(std::move(socket), behaviour), asio::detached);
    }
}

// Serves `path` on a thread of its own until destroyed.
class HolderServer {
  public:
    // The socket is already listening when the constructor returns, so a client may connect at
    // once. An old file at the path is removed first because bind fails on an existing one.
    HolderServer(const std::string& path, HolderBehaviour behaviour) : acceptor_(io_) {
        ::unlink(path.c_str());
        const auto slash = path.rfind('/');
        // Creates only the last directory of the path; the result is ignored because it may
        // already exist.
        if (slash != std::string::npos) ::mkdir(path.substr(0, slash).c_str(), 0700);
        acceptor_.open();
        acceptor_.bind(asio::local::stream_protocol::endpoint(path));
        acceptor_.listen();
        // Queued before the thread starts, as run() returns at once when it has no work.
        asio::co_spawn(io_, accept_holder_connections(acceptor_, behaviour), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HolderServer() {
        // Makes run() return even with accepts or reads pending; without it the join would not
        // end.
        io_.stop();
        thread_.join();
    }

  private:
    // Declared before acceptor_, which is built on it and must be destroyed first.
    asio::io_context io_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace velmora::testing
