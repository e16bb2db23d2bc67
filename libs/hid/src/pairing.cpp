// The I/O half of a pairing session: choosing the receiver, the register writes, the wait
// for commands, reports and the window, and giving the receiver back.

#include "velmora/hid/pairing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>
#include <variant>

#include "hidpp/receiver.hpp"
#include "hidpp/registers.hpp"
#include "velmora/base/log.hpp"
#include "velmora/hid/transport.hpp"

namespace velmora::hid {

namespace {

using namespace asio::experimental::awaitable_operators;
using hidpp::HidppMessage;

constexpr std::string_view kTarget = "velmora_hid::pairing";
constexpr std::string_view kRegistersTarget = "velmora_hid::pairing::registers";

constexpr std::uint8_t kNotificationsRegister = 0x00;
constexpr std::uint8_t kUnifyingLockRegister = 0xB2;
constexpr std::uint8_t kBoltDiscoveryRegister = 0xC0;
constexpr std::uint8_t kBoltPairingRegister = 0xC1;
// Both the pairing lock and discovery are asked for 30 s; the session's own window governs.
constexpr std::uint8_t kReceiverWindowSeconds = 0x1E;

using Result = std::expected<void, PairingError>;

// Sharing ownership of the channel keeps it open for the whole session.
struct ChosenReceiver {
    std::shared_ptr<hidpp::HidppChannel> channel;
    hidpp::ReceiverKind kind = hidpp::ReceiverKind::Bolt;
};

// Folds only A to Z and does not depend on the locale, so "4A" equals "4a" while bytes outside
// ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// Tries the candidates in enumeration order and returns the first that fits. Without a wanted uid
// that is the first receiver of either kind. An enumeration or open error ends the search at once;
// nodes that are not receivers are passed over.
asio::awaitable<std::expected<ChosenReceiver, PairingError>> choose_receiver(
    const std::optional<std::string>& wanted, platform::HidAccess& access,
    const hidpp::ChannelOptions& options) {
    auto nodes = co_await enumerate_candidates(access);
    if (!nodes) co_return std::unexpected(PairingError::Hid{nodes.error().hid_error().display()});
    for (const auto& node : *nodes) {
        auto opened = co_await open_channel(node, options);
        if (!opened) {
            co_return std::unexpected(PairingError::Hid{opened.error().hid_error().display()});
        }
        if (!*opened) continue;  // not a HID++ channel
        auto channel = (*opened)->channel;
        const auto kind = hidpp::receiver_kind(channel->vendor_id(), channel->product_id());
        if (!kind) continue;
        if (wanted) {
            // A wanted uid is compared with Bolt receivers only, so naming one rules out every
            // Unifying receiver.
            if (*kind != hidpp::ReceiverKind::Bolt) continue;
            auto uid = co_await hidpp::receiver_uid(*channel);
            // A uid that cannot be read counts as no match and the search goes on.
            if (!uid || !equal_ignoring_ascii_case(*uid, *wanted)) continue;
        }
        co_return ChosenReceiver{std::move(channel), *kind};
    }
    co_return std::unexpected(PairingError::ReceiverNotFound{});
}

// Lists bytes 3 to 19 in decimal, which is what follows the three header bytes in a 20-byte long
// report.
std::string payload_debug(const HidppMessage& message) {
    std::string out = "[";
    for (std::size_t i = 3; i < 20; ++i) {
        if (i > 3) out += ", ";
        out += std::to_string(message.report_byte(i));
    }
    out += "]";
    return out;
}

// Gives the receiver back after an error, by what the session was doing.
asio::awaitable<void> cancel_by_kind(hidpp::HidppChannel& channel, PairingSessionKind kind) {
    Result written;
    switch (kind) {
        // Each cancel mirrors the write that started the phase, to the same register with 0x02
        // where the start had 0x01. For Unifying that is the first byte.
        case PairingSessionKind::UnifyingPairing:
            written =
                co_await write_short_register(channel, kUnifyingLockRegister, {0x02, 0x00, 0x00});
            break;
        // Here the command is the second byte, after the window length: the start sent 0x1E, 0x01,
        // 0x00.
        case PairingSessionKind::BoltDiscovery:
            written = co_await write_short_register(channel, kBoltDiscoveryRegister,
                                                    {kReceiverWindowSeconds, 0x02, 0x00});
            break;
        // Undoes pair_with, which puts 0x01 in the first byte of the same long register.
        case PairingSessionKind::BoltPairing: {
            std::array<std::uint8_t, 16> params{};
            params[0] = 0x02;
            written = co_await write_long_register(channel, kBoltPairingRegister, params);
            break;
        }
    }
    // Only logged: the session already has an error to report, and this one must not replace it.
    if (!written) {
        VLOG_DEBUG(kTarget, "cancel write failed", log::field("phase", debug_name(kind)),
                   log::field("e", written.error().debug()));
    }
}

// Fills the long register with the command, a zero, the address from byte 2, then auth at 8 and
// entropy at 9. The address therefore has to fit in bytes 2 to 7. Success means only that the
// write was accepted; the pairing result arrives later as a report.
asio::awaitable<Result> pair_with(hidpp::HidppChannel& channel, const DiscoveredDevice& device) {
    std::array<std::uint8_t, 16> params{};
    params[0] = 0x01;
    params[1] = 0x00;
    std::copy(device.address.begin(), device.address.end(), params.begin() + 2);
    params[8] = device.auth;
    params[9] = device.kind == hidpp::DeviceKind::Keyboard ? 20 : 10;  // entropy
    // A keyboard asks for 20, any other kind for 10; the remaining bytes stay zero.
    co_return co_await write_long_register(channel, kBoltPairingRegister, params);
}

// One wake-up of the main loop.
struct TimerFired {};
using Wake = std::variant<TimerFired, std::expected<PairingControl, base::RecvError>,
                          std::expected<HidppMessage, base::RecvError>>;

// The sources polled in a rotating order that starts at random, so none has priority when
// several are ready; when none is, the first to become ready wins.
class Select {
  public:
    // The deadline is set once for the whole session, so commands and reports do not extend it.
    Select(asio::any_io_executor executor, std::chrono::steady_clock::time_point deadline)
        : timer_(executor), deadline_(deadline), rng_(std::random_device{}()) {
        timer_.expires_at(deadline);
    }

    // First looks at each source without waiting, and suspends only if none is ready. The queues
    // stay with the caller, and just one wake-up is returned per call, so other ready items wait
    // for the next one.
    asio::awaitable<Wake> next(base::QueueReceiver<PairingControl>& commands,
                               base::QueueReceiver<HidppMessage>& reports) {
        // With start 2 the order is reports, timer, commands. A fixed order would let a busy queue
        // starve the sources behind it.
        const int start = std::uniform_int_distribution<int>(0, 2)(rng_);
        for (int i = 0; i < 3; ++i) {
            switch ((start + i) % 3) {
                case 0:
                    // Compared with the clock directly, because asking the timer would mean
                    // suspending.
                    if (std::chrono::steady_clock::now() >= deadline_) co_return TimerFired{};
                    break;
                case 1:
                    // A closed queue counts as ready so that the caller learns of it; any other
                    // error means nothing is queued, and the next source is tried.
                    if (auto c = commands.try_receive(); c || c.error() == base::RecvError::Closed)
                        co_return Wake(std::in_place_index<1>, std::move(c));
                    break;
                default:
                    if (auto r = reports.try_receive(); r || r.error() == base::RecvError::Closed)
                        co_return Wake(std::in_place_index<2>, std::move(r));
                    break;
            }
        }
        // The first to finish wins and the other two waits are cancelled. This relies on a
        // cancelled receive() leaving its message in the queue. The timer keeps its expiry time,
        // so the next call can wait on it again.
        auto woke = co_await (timer_.async_wait(asio::use_awaitable) || commands.receive() ||
                              reports.receive());
        switch (woke.index()) {
            case 0:
                co_return TimerFired{};
            case 1:
                co_return Wake(std::in_place_index<1>, std::move(std::get<1>(woke)));
            default:
                co_return Wake(std::in_place_index<2>, std::move(std::get<2>(woke)));
        }
    }

  private:
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadline_;
    std::minstd_rand rng_;
};

// From the receiver in pairing mode to the session's outcome.
asio::awaitable<Result> listen(hidpp::HidppChannel& channel, PairingReportHandler& handler,
                               base::QueueReceiver<PairingControl>& commands,
                               base::QueueReceiver<HidppMessage>& reports,
                               const base::QueueSender<PairingEvent>& events,
                               std::chrono::steady_clock::duration timeout) {
    // Computed once outside the loop; inside it, every report would restart the timeout.
    Select select(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + timeout);
    for (;;) {
        Wake wake = co_await select.next(commands, reports);
        if (std::holds_alternative<TimerFired>(wake))
            co_return std::unexpected(PairingError::Timeout{});

        if (auto* command = std::get_if<1>(&wake)) {
            // The commands queue closes when nobody can send any more, and this is treated like an
            // explicit cancel.
            if (!*command) co_return std::unexpected(PairingError::Cancelled{});
            const auto* pair = std::get_if<PairingControl::Pair>(&(*command)->value);
            // Any command other than Pair ends the session as cancelled.
            if (!pair) co_return std::unexpected(PairingError::Cancelled{});
            // Must come before the write: if pair_with fails, the cleanup picks its cancel command
            // from the handler's kind, and a passkey report arriving soon after needs the noted
            // auth.
            handler.note_pair_request(pair->device);
            // Made whatever the receiver kind: a Unifying receiver refuses it itself.
            auto written = co_await pair_with(channel, pair->device);
            if (!written) co_return written;
            // The window goes on, so a further Pair command is accepted as well.
            continue;
        }

        auto& report = std::get<2>(wake);
        // The sending end lives in the channel listener, so a closed queue means that no report
        // can arrive any more.
        if (!report) co_return std::unexpected(PairingError::Hid{"receiver channel closed"});
        VLOG_TRACE(kTarget, "pairing notification",
                   log::field("sub_id", fmt::format("{:#04x}", report->byte2())),
                   log::field("payload", payload_debug(*report)));
        // Kept in a local because the handler is given only a view of these bytes.
        const auto wire = report->to_wire();
        auto action = handler.handle(wire.span());
        // Sent before end is looked at, since a successful pairing carries both and the Paired
        // event must go out before the session returns.
        if (action.event) events.send(std::move(*action.event));
        // An end may be a success or an error; only an absent one keeps the loop going.
        if (action.end) co_return std::move(*action.end);
    }
}

}  // namespace

// Writes three bytes to the receiver itself, not to a paired device. A failure is logged here with
// its register and returned as PairingError::Register, so callers need not log it again.
asio::awaitable<Result> write_short_register(hidpp::HidppChannel& channel, std::uint8_t address,
                                             std::array<std::uint8_t, 3> params) {
    auto written = co_await hidpp::set_register(channel, hidpp::kReceiverIndex, address, params);
    if (written) co_return Result{};
    VLOG_WARN(kRegistersTarget, "register write failed",
              log::field("register", fmt::format("{:#04x}", address)),
              log::field("e", written.error().debug()));
    co_return std::unexpected(PairingError::Register{written.error().display()});
}

// The 16-byte counterpart, used for Bolt pairing; errors are treated in the same way.
asio::awaitable<Result> write_long_register(hidpp::HidppChannel& channel, std::uint8_t address,
                                            std::array<std::uint8_t, 16> params) {
    auto written =
        co_await hidpp::set_long_register(channel, hidpp::kReceiverIndex, address, params);
    if (written) co_return Result{};
    VLOG_WARN(kRegistersTarget, "long register write failed",
              log::field("register", fmt::format("{:#04x}", address)),
              log::field("e", written.error().debug()));
    co_return std::unexpected(PairingError::Register{written.error().display()});
}

// Supplies the platform's default HID access and leaves the rest to the overload below.
asio::awaitable<Result> run_pairing_session(std::optional<std::string> receiver,
                                            base::QueueReceiver<PairingControl> commands,
                                            base::QueueSender<PairingEvent> events,
                                            PairingOptions options) {
    co_return co_await run_pairing_session(std::move(receiver), std::move(commands),
                                           std::move(events), platform::hid_access(),
                                           std::move(options));
}

// Runs the whole session: choose a receiver, listen, turn notifications on, open the pairing or
// discovery window, then handle wake-ups until there is an outcome. From the first register write
// on, both success and failure pass through the cleanup at the end, so don't add an early return
// there. access is a reference and must outlive the coroutine.
asio::awaitable<Result> run_pairing_session(std::optional<std::string> receiver,
                                            base::QueueReceiver<PairingControl> commands,
                                            base::QueueSender<PairingEvent> events,
                                            platform::HidAccess& access, PairingOptions options) {
    auto chosen = co_await choose_receiver(receiver, access, options.channel);
    if (!chosen) {
        // Nothing was written to any receiver yet: nothing to give back.
        events.send(PairingEvent::Failed{chosen.error()});
        co_return std::unexpected(chosen.error());
    }
    auto& channel = *chosen->channel;

    // The listener is attached before the first register write, so reports sent as soon as the
    // window opens are already queued when listen starts.
    auto [report_tx, report_rx] = base::make_unbounded_queue<HidppMessage>();
    // Runs on the channel's reader thread: only moves the report into the session's queue.
    std::shared_ptr<hidpp::ListenerGuard> listener = channel.add_listener(
        [tx = std::move(report_tx)](const HidppMessage& message, bool consumed) {
            // Messages already consumed elsewhere are left out; the handler sees only unclaimed
            // ones.
            if (!consumed) tx.send(message);
        });

    const bool unifying = chosen->kind == hidpp::ReceiverKind::Unifying;
    // Set before any write, so the cleanup knows which cancel to send even when the first write
    // fails.
    PairingReportHandler handler(unifying ? PairingSessionKind::UnifyingPairing
                                          : PairingSessionKind::BoltDiscovery);

    // Notifications go on before the window opens, as the session learns everything from reports.
    // The steps are chained through outcome: a failed write skips those after it.
    Result outcome =
        co_await write_short_register(channel, kNotificationsRegister, {0x00, 0x09, 0x00});
    if (outcome) {
        if (unifying) {
            outcome = co_await write_short_register(channel, kUnifyingLockRegister,
                                                    {0x01, 0x00, kReceiverWindowSeconds});
        } else {
            outcome = co_await write_short_register(channel, kBoltDiscoveryRegister,
                                                    {kReceiverWindowSeconds, 0x01, 0x00});
        }
    }
    if (outcome) {
        // Announced only once the receiver has accepted both writes, so a failed start yields
        // Failed without Started.
        events.send(PairingEvent::Started{});
        outcome =
            co_await listen(channel, handler, commands, report_rx, events, options.session_timeout);
    }

    // The kind is read now and not at the start, because a Pair command may have moved the session
    // from discovery to pairing. Timeouts and user cancels come through here too.
    if (!outcome) co_await cancel_by_kind(channel, handler.kind());
    listener.reset();
    // Best effort: the outcome is already decided.
    (void)co_await hidpp::set_register(channel, hidpp::kReceiverIndex, kNotificationsRegister,
                                       {0x00, 0x00, 0x00});
    // Sent after the cleanup, so whoever sees Failed knows that the receiver has already been
    // given back as far as possible. Paired, by contrast, goes out earlier, from listen.
    if (!outcome) events.send(PairingEvent::Failed{outcome.error()});
    co_return outcome;
}

}  // namespace velmora::hid
