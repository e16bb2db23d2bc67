/*
 * Converts deadlines to remaining time and back, numeric codes to error kinds, and error kinds and
 * trace ids to text. time_left() and deadline_after() mirror each other, so a time left computed
 * against one clock reading can become a deadline against another.
 */
#include "velmora/ipc/envelope.hpp"

#include <fmt/format.h>

#include <limits>
#include <ratio>

namespace velmora::ipc {
namespace {

static_assert(std::is_same_v<Clock::period, std::nano>, "deadlines count nanoseconds");
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// Indexed by the numeric value of IoErrorKind, so the order must follow the enumerators.
constexpr std::string_view kKindNames[] = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "Interrupted",
    "Other",
    "UnexpectedEof",
};

}  // namespace

std::string TraceContext::trace_id_hex() const {
    std::string out;
    out.reserve(32);
    // Last byte first: an id whose first byte is 0x01 and whose others are zero ends in "01".
    for (auto it = trace_id.rbegin(); it != trace_id.rend(); ++it)
        out += fmt::format("{:02x}", *it);
    return out;
}

IoErrorKind io_error_kind_from_code(std::uint32_t code) {
    // UnexpectedEof is taken as the highest value; a kind placed after it would be read as Other.
    return code <= static_cast<std::uint32_t>(IoErrorKind::UnexpectedEof)
               ? static_cast<IoErrorKind>(code)
               : IoErrorKind::Other;
}

std::string_view debug_name(IoErrorKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < std::size(kKindNames) ? kKindNames[i] : "Other";
}

TimeLeft time_left(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now) return {};
    // The difference of two int64 counts always fits u64; modular subtraction gives it.
    const std::uint64_t left = static_cast<std::uint64_t>(deadline.time_since_epoch().count()) -
                               static_cast<std::uint64_t>(now.time_since_epoch().count());
    return {left / kNanosPerSecond, static_cast<std::uint32_t>(left % kNanosPerSecond)};
}

std::optional<Clock::time_point> deadline_after(Clock::time_point now, TimeLeft left) {
    // Nanoseconds of a second or more carry over: {1, 1'500'000'000} becomes 2 s and 500'000'000
    // ns. Only a seconds count that overflows with the carry gives nullopt.
    const std::uint64_t carry = left.nanoseconds / kNanosPerSecond;
    if (left.seconds > std::numeric_limits<std::uint64_t>::max() - carry) return std::nullopt;
    const std::uint64_t seconds = left.seconds + carry;
    const std::uint64_t nanos = left.nanoseconds % kNanosPerSecond;

    constexpr auto kMax = Clock::time_point::max();
    const std::uint64_t room = static_cast<std::uint64_t>(kMax.time_since_epoch().count()) -
                               static_cast<std::uint64_t>(now.time_since_epoch().count());
    // A deadline past the clock's range is as good as never: it saturates.
    if (seconds > room / kNanosPerSecond) return kMax;
    // The product cannot overflow, since seconds is at most room / kNanosPerSecond. With 5.2 s of
    // room, 5 s and 300'000'000 ns pass that test and are caught by the next one.
    const std::uint64_t total = seconds * kNanosPerSecond + nanos;
    if (total > room) return kMax;
    // now + total lies within the clock's range; modular addition reaches it from any now.
    const std::uint64_t sum = static_cast<std::uint64_t>(now.time_since_epoch().count()) + total;
    return Clock::time_point(Clock::duration(static_cast<Clock::rep>(sum)));
}

}  // namespace velmora::ipc
