// `diag dpi`: read the sensor's resolution and supported values, write another supported
// value, read it back, judge it, and write the starting value back.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "cmd/diag_bodies.hpp"
#include "cmd/diag_support.hpp"
#include "cmd/diag_target.hpp"
#include "velmora/hid/write/dpi.hpp"

namespace velmora::cli {

namespace {

// From this many values on, the list is shown as its span.
constexpr std::size_t kRangeFormFrom = 13;

// A step failed after the device may have taken another DPI: the starting value goes back
// first (best effort). `assumed` is what the device holds when it cannot be read.
asio::awaitable<base::Error> restore_start(base::Error error, const hid::DeviceRoute& route,
                                           std::uint16_t start, std::uint16_t assumed,
                                           const DeviceContext& context, std::ostream& out) {
    emit(out, fmt::format("  restoring DPI: {}\n", start));
    auto restored =
        co_await hid::apply_dpi_route(route, start, context.hid(), context.scan.channel);
    // Read back: a sensor may keep another value than the one written.
    auto now = co_await hid::read_current_dpi(route, context.hid(), context.scan.channel);
    if (now && *now == start) co_return error;  // back, even when only the answer was lost
    if (restored && !now) co_return error;      // written; nothing says otherwise
    // When restored holds a value here, now holds one too, because the line above returned in the
    // other case; that is what makes reading *now valid. The reason is then the differing value
    // the device reports, and otherwise the error of the restoring write.
    const std::string reason =
        restored ? fmt::format("device reports {}", *now) : restored.error().display();
    co_return restore_failed(std::move(error), fmt::format("DPI {}", start), reason,
                             fmt::format("DPI {}", now ? *now : assumed));
}

}  // namespace

// Short lists are printed in full, and an empty one gives an empty string. A longer one shows its
// ends and its smallest gap: the 13 values 400, 450 and so on up to 1000 become "400..1000 (step ≈
// 50, 13 values)". The step is approximate because gaps may differ along the list.
std::string format_dpi_list(std::span<const std::uint16_t> values) {
    if (values.size() < kRangeFormFrom) return fmt::format("{}", fmt::join(values, ", "));
    unsigned step = std::numeric_limits<unsigned>::max();
    // Only rising neighbours count. A repeated value would otherwise give a step of 0, and a
    // falling pair a negative difference that turns into a huge unsigned one.
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] > values[i - 1]) step = std::min<unsigned>(step, values[i] - values[i - 1]);
    // No neighbour was larger than the one before it, so the sentinel is still in place and must
    // not be printed.
    if (step == std::numeric_limits<unsigned>::max()) step = 1;
    return fmt::format("{}..{} (step \u2248 {}, {} values)", values.front(), values.back(), step,
                       values.size());
}

// An empty optional means the exact value was taken, a string is a note to print, and an error
// means the write did not work. With target 1000, start 800 and a list holding 800, 1000 and 1050,
// reading 1050 gives a note, while 800 or 1001 gives an error.
base::Result<std::optional<std::string>> judge_dpi_read_back(
    std::uint16_t target, std::uint16_t start, std::uint16_t read_back,
    std::span<const std::uint16_t> values) {
    // Has to come before the list lookup: the starting value is normally in the list too, so an
    // ignored write would otherwise pass as a snap.
    if (read_back == start)
        return std::unexpected(base::Error(
            fmt::format("DPI write failed: requested {}, device still reports {}", target, start)));
    if (read_back == target) return std::optional<std::string>{};
    if (std::ranges::find(values, read_back) != values.end())
        return fmt::format("  note: device snapped {} \u2192 {}\n", target, read_back);
    return std::unexpected(base::Error(
        fmt::format("DPI write failed: requested {}, device reports {} which is not in its "
                    "supported list",
                    target, read_back)));
}

// Everything that can refuse the request is settled before the first write, so those early returns
// have nothing to restore. From the write on, each failure must consider whether the device may
// hold another value than the starting one.
asio::awaitable<base::Result<void>> diag_dpi(DpiArgs args, const DeviceContext& context,
                                             std::ostream& out) {
    std::vector<hidpp::FeatureId> wanted{hid::kAdjustableDpiFeature};
    auto chosen = co_await select_diag_target(args.device, std::move(wanted), context);
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    const auto& route = *chosen->route;  // a chosen target always has one
    emit(out, device_line(*chosen));

    auto reading = co_await hid::read_dpi_state(route, context.hid(), context.scan.channel);
    if (!reading)
        co_return std::unexpected(base::Error::wrap("read DPI capabilities", reading.error()));
    const auto start = reading->current;
    const auto& values = reading->values;
    emit(out,
         fmt::format("  current DPI: {}\n  supported DPI: {}\n", start, format_dpi_list(values)));

    std::uint16_t target = 0;
    if (args.target) {
        if (std::ranges::find(values, *args.target) == values.end())
            co_return std::unexpected(
                base::Error(fmt::format("target {} is not in the device-reported DPI list ({})",
                                        *args.target, format_dpi_list(values))));
        target = *args.target;
    } else {
        const auto next = hid::next_supported_dpi(values, start);
        if (!next)
            co_return std::unexpected(base::Error(
                "device reports fewer than two DPI values; pass --target to choose one"));
        target = *next;
    }
    // Writing the current value would prove nothing, since a read-back equal to the start is
    // judged as a failed write. This ends successfully without touching the setting.
    if (target == start) {
        emit(out, fmt::format("  target {} equals current \u2014 pick a different --target to "
                              "exercise the write\n",
                              target));
        co_return base::Result<void>{};
    }

    emit(out, fmt::format("  writing DPI: {}\n", target));
    auto written =
        co_await hid::apply_dpi_route(route, target, context.hid(), context.scan.channel);
    if (!written) {
        auto error = base::Error::wrap("write DPI", written.error());
        // An error that rules out a change needs no restoring write. Otherwise the target is
        // passed as the assumed value, for the message if the device cannot be read afterwards.
        if (may_have_changed(written.error()))
            error = co_await restore_start(std::move(error), route, start, target, context, out);
        co_return std::unexpected(std::move(error));
    }

    auto read_back = co_await hid::read_current_dpi(route, context.hid(), context.scan.channel);
    if (!read_back) {
        auto error = base::Error::wrap("read DPI after write", read_back.error());
        // The write was accepted but the resulting value is unknown, so the restore is
        // unconditional here and the target again stands as the assumed value.
        error = co_await restore_start(std::move(error), route, start, target, context, out);
        co_return std::unexpected(std::move(error));
    }
    emit(out, fmt::format("  read-back DPI: {}\n", *read_back));
    auto judged = judge_dpi_read_back(target, start, *read_back, values);
    if (!judged) {
        // A device still at the starting value needs nothing put back.
        auto error = std::move(judged).error();
        // Restoring is needed when the device sits at a value outside its list. That value was
        // actually read, so it replaces the target as the assumed one.
        if (*read_back != start)
            error =
                co_await restore_start(std::move(error), route, start, *read_back, context, out);
        co_return std::unexpected(std::move(error));
    }
    if (*judged) emit(out, **judged);

    // Reached for an exact match and for a snapped value alike; both leave the device away from
    // the start.
    emit(out, fmt::format("  restoring DPI: {}\n", start));
    auto restored =
        co_await hid::apply_dpi_route(route, start, context.hid(), context.scan.channel);
    if (!restored) co_return std::unexpected(base::Error::wrap("restore DPI", restored.error()));
    emit(out, "\u2713 DPI round-trip OK\n");
    co_return base::Result<void>{};
}

}  // namespace velmora::cli
