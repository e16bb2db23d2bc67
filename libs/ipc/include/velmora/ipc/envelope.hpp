#pragma once
// The two envelopes of the agent's socket: RequestFrame (client to agent: a request with its
// context and id, or a cancellation) and ResponseFrame (agent to client: the id answered and
// the method's response, or an error report that the agent itself never sends).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/ipc/messages.hpp"

namespace velmora::ipc {

using Clock = std::chrono::steady_clock;

enum class SamplingDecision : std::uint8_t { Sampled = 0, Unsampled = 1 };

struct TraceContext {
    std::array<std::uint8_t, 16> trace_id{};  // least significant byte first
    std::uint64_t span_id = 0;
    SamplingDecision sampling_decision = SamplingDecision::Unsampled;

    // "0000…00" as 32 lower-case hex digits, most significant first.
    std::string trace_id_hex() const;
    bool operator==(const TraceContext&) const = default;
};

// On the wire the deadline is the time left when the frame was written; in memory it is a
// point on the local monotonic clock (far-future deadlines saturate at Clock's maximum).
struct RequestContext {
    Clock::time_point deadline;
    TraceContext trace_context;
    bool operator==(const RequestContext&) const = default;
};

// The transport error kinds an ErrorReport names. The value is the wire code; a reader takes
// any code it does not know as Other.
enum class IoErrorKind : std::uint8_t {
    NotFound = 0,
    PermissionDenied = 1,
    ConnectionRefused = 2,
    ConnectionReset = 3,
    ConnectionAborted = 4,
    NotConnected = 5,
    AddrInUse = 6,
    AddrNotAvailable = 7,
    BrokenPipe = 8,
    AlreadyExists = 9,
    WouldBlock = 10,
    InvalidInput = 11,
    InvalidData = 12,
    TimedOut = 13,
    WriteZero = 14,
    Interrupted = 15,
    Other = 16,
    UnexpectedEof = 17,
};
IoErrorKind io_error_kind_from_code(std::uint32_t code);
std::string_view debug_name(IoErrorKind kind);  // "TimedOut"

struct ErrorReport {
    IoErrorKind kind = IoErrorKind::Other;
    std::string detail;
    bool operator==(const ErrorReport&) const = default;
};

struct RequestFrame {
    struct Request {
        RequestContext context;
        std::uint64_t id = 0;
        AgentRequest request;
        bool operator==(const Request&) const = default;
    };
    struct Cancel {
        TraceContext trace_context;
        std::uint64_t request_id = 0;
        bool operator==(const Cancel&) const = default;
    };
    std::variant<Request, Cancel> value;
    bool operator==(const RequestFrame&) const = default;
};

struct ResponseFrame {
    std::uint64_t request_id = 0;
    std::expected<AgentResponse, ErrorReport> outcome;
    bool operator==(const ResponseFrame&) const = default;
};

// Time left until `deadline` as the wire carries it: whole seconds and the nanoseconds below
// one second; zero once the deadline has passed.
struct TimeLeft {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const TimeLeft&) const = default;
};
TimeLeft time_left(Clock::time_point deadline, Clock::time_point now);
// The deadline `left` after `now`: nanoseconds of a second or more carry into the seconds;
// nothing when seconds plus carry overflow u64; Clock's maximum when the sum passes it.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, TimeLeft left);

}  // namespace velmora::ipc
