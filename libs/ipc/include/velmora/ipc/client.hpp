#pragma once
// The client of the agent's `Agent` service over one connected stream. AgentClient handles
// (copyable, usable from any task) hand calls to the dispatcher, the one task that owns the
// connection: it writes request frames, reads response frames, completes each call by its id,
// fails calls whose deadline passed, and withdraws calls whose callers stopped waiting.
//
// Before anything is sent, the peer must run as our own uid.

#include <sys/types.h>
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmora/ipc/envelope.hpp"
#include "velmora/ipc/frame.hpp"
#include "velmora/ipc/messages.hpp"

namespace velmora::ipc {

struct ClientOptions {
    std::size_t max_in_flight = 1000;  // requests written and not yet answered
    std::size_t queue_capacity = 100;  // calls waiting for the dispatcher; more calls wait
    Clock::duration request_deadline = std::chrono::seconds(10);
    // The uid the server must run as; tests set another to see a foreign server refused.
    uid_t server_uid = ::geteuid();
};

struct CallError {
    struct ConnectionClosed {
        bool operator==(const ConnectionClosed&) const = default;
    };
    struct Transport {
        TransportError error;
        bool operator==(const Transport&) const = default;
    };
    struct DeadlinePassed {
        bool operator==(const DeadlinePassed&) const = default;
    };
    struct Report {
        ErrorReport report;
        bool operator==(const Report&) const = default;
    };
    struct WrongAnswer {
        std::size_t expected = 0;  // the called method's index
        std::size_t received = 0;
        bool operator==(const WrongAnswer&) const = default;
    };
    std::variant<ConnectionClosed, Transport, DeadlinePassed, Report, WrongAnswer> value;

    // "connection to the agent closed", "agent answered set_dpi with status", ...
    std::string display() const;
    bool operator==(const CallError&) const = default;
};

template <class T>
using CallResult = std::expected<T, CallError>;

namespace detail {
class ClientCore;
class HandleToken;
}  // namespace detail

class AgentDispatcher;

class AgentClient {
  public:
    // The context of one call: deadline `request_deadline` from now, trace id 0, unsampled,
    // a random span id.
    RequestContext context() const;

    // Any method: the response of the request's method, or WrongAnswer for another one.
    asio::awaitable<CallResult<AgentResponse>> call(RequestContext context, AgentRequest request);

    asio::awaitable<CallResult<std::uint32_t>> protocol_version(RequestContext context);
    asio::awaitable<CallResult<AgentStatus>> status(RequestContext context);
    asio::awaitable<CallResult<InventoryList>> inventory(RequestContext context);
    asio::awaitable<CallResult<void>> reload_config(RequestContext context);
    asio::awaitable<CallResult<std::expected<void, hid::HidError>>> set_dpi(RequestContext context,
                                                                            hid::DeviceRoute route,
                                                                            std::uint32_t dpi);
    asio::awaitable<CallResult<std::expected<void, hid::HidError>>> set_lighting(
        RequestContext context, hid::DeviceRoute route, core::Lighting lighting);
    asio::awaitable<CallResult<std::expected<void, hid::HidError>>> set_smartshift(
        RequestContext context, hid::DeviceRoute route, hidpp::SmartShiftMode mode,
        std::uint8_t auto_disengage, std::uint8_t tunable_torque);
    asio::awaitable<CallResult<std::expected<hid::DpiReading, hid::HidError>>> read_dpi(
        RequestContext context, hid::DeviceRoute route);
    asio::awaitable<CallResult<std::expected<hidpp::SmartShiftSettings, hid::HidError>>>
    read_smartshift(RequestContext context, hid::DeviceRoute route);
    asio::awaitable<CallResult<void>> request_accessibility_prompt(RequestContext context);
    asio::awaitable<CallResult<std::expected<void, PairingRequestError>>> start_pairing(
        RequestContext context, std::optional<std::string> receiver_id);
    asio::awaitable<CallResult<std::expected<void, PairingRequestError>>> pair_device(
        RequestContext context, DeviceAddress address);
    asio::awaitable<CallResult<std::expected<void, PairingRequestError>>> cancel_pairing(
        RequestContext context);
    asio::awaitable<CallResult<std::optional<AgentPairingEvent>>> next_pairing(
        RequestContext context);
    asio::awaitable<CallResult<AgentSnapshot>> snapshot(RequestContext context);
    asio::awaitable<CallResult<std::vector<MonitorEvent>>> poll_event_monitor(
        RequestContext context);

  private:
    friend std::expected<std::pair<AgentClient, AgentDispatcher>, TransportError> make_agent_client(
        Socket socket, ClientOptions options);

    std::shared_ptr<detail::ClientCore> core_;
    std::shared_ptr<detail::HandleToken> token_;  // the last copy gone lets the dispatcher end
};

// Owns the connection. Spawn run() on the caller's runtime; without it no frame moves.
// Dropped unrun, every call fails with ConnectionClosed.
class AgentDispatcher {
  public:
    AgentDispatcher(AgentDispatcher&&) noexcept;
    AgentDispatcher& operator=(AgentDispatcher&&) noexcept;
    ~AgentDispatcher();

    // Ends on a clean end of the stream, a transport failure, or once every client handle is
    // gone with nothing in flight; ending closes the connection.
    asio::awaitable<void> run() &&;

  private:
    friend std::expected<std::pair<AgentClient, AgentDispatcher>, TransportError> make_agent_client(
        Socket socket, ClientOptions options);
    explicit AgentDispatcher(std::shared_ptr<detail::ClientCore> core);

    std::shared_ptr<detail::ClientCore> core_;
};

// Takes a connected stream. PermissionDenied when the server runs as another uid; nothing has
// been sent then.
std::expected<std::pair<AgentClient, AgentDispatcher>, TransportError> make_agent_client(
    Socket socket, ClientOptions options = {});

// Connects a Unix stream socket to `path` on `executor` (close-on-exec).
asio::awaitable<std::expected<Socket, TransportError>> connect_agent_socket(
    asio::any_io_executor executor, std::string path);

}  // namespace velmora::ipc
