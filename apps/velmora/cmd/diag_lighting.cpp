// `diag lighting`: one solid backlight colour on a keyboard plugged in by USB.

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "cmd/diag_bodies.hpp"
#include "cmd/diag_support.hpp"
#include "cmd/inventory_snapshot.hpp"
#include "velmora/base/text.hpp"
#include "velmora/cli/unicase.hpp"

namespace velmora::cli {

namespace {

struct WiredCandidate {
    std::string name;
    hid::DeviceRoute route;
};

// Entries without a receiver, each with its first online slot, in snapshot order. A receiver
// whose unique id could not be read has no id either, but its slots are not wired: a direct
// route to it would address the receiver itself.
std::vector<WiredCandidate> wired_candidates(const hid::InventorySnapshot& snapshot) {
    std::vector<WiredCandidate> out;
    for (const auto& entry : snapshot.entries) {
        const auto& r = entry.receiver;
        if (r.receiver_uid) continue;
        for (const auto& device : r.devices) {
            if (!device.online) continue;
            if (device.slot != hid::kDirectSlot) break;
            // A directly attached device is named by its interface, whose product text may be
            // blank when it has none.
            const bool named = device.name && !device.name->empty();
            out.push_back(
                {named ? *device.name : fmt::format("{:04x}:{:04x}", r.vendor_id, r.product_id),
                 hid::DeviceRoute::direct(r.vendor_id, r.product_id)});
            break;
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_colour(hid::Rgb c) {
    return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
}

}  // namespace

std::string RgbParseError::display() const {
    return fmt::format("invalid RGB color {}: expected 6 hex digits (\"RRGGBB\", no '#')",
                       base::escape_control(input));
}

std::expected<hid::Rgb, RgbParseError> parse_rgb(std::string_view text) {
    const auto rest = text.substr(std::min(text.find_first_not_of('#'), text.size()));
    std::uint8_t bytes[3] = {};
    if (rest.size() != 6) return std::unexpected(RgbParseError{std::string(rest)});
    for (std::size_t i = 0; i < 3; ++i) {
        const int high = hex_digit(rest[2 * i]);
        const int low = hex_digit(rest[2 * i + 1]);
        if (high < 0 || low < 0) return std::unexpected(RgbParseError{std::string(rest)});
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return hid::Rgb{bytes[0], bytes[1], bytes[2]};
}

asio::awaitable<base::Result<void>> diag_lighting(LightingArgs args, const DeviceContext& context,
                                                  std::ostream& out) {
    // The colour is checked before any device is touched.
    const auto colour = parse_rgb(args.color);
    if (!colour) co_return std::unexpected(base::Error::from(colour.error()));

    auto snapshot = co_await inventory_snapshot(context);
    if (!snapshot) co_return std::unexpected(base::Error::from(snapshot.error()));
    std::optional<WiredCandidate> target;
    for (auto& c : wired_candidates(*snapshot)) {
        if (args.device && !contains_ignoring_case(c.name, *args.device)) continue;
        target = std::move(c);
        break;
    }
    if (!target) {
        if (!args.device)
            co_return std::unexpected(base::Error(
                "no wired (direct-USB) Logitech device found \u2014 is the keyboard plugged in?"));
        co_return std::unexpected(base::Error(fmt::format("no wired device matches `--device {}`",
                                                          base::escape_control(*args.device))));
    }

    const auto name = base::escape_control(target->name);
    emit(out, fmt::format("setting {} ({}) to {} via {}\n", name, target->route.display(),
                          hex_colour(*colour), hid::debug_name(args.method)));
    auto written = co_await hid::set_keyboard_lighting(target->route, *colour, args.method,
                                                       context.hid(), context.scan.channel);
    if (!written) co_return std::unexpected(base::Error::from(written.error()));
    emit(out, fmt::format("done \u2014 {} should now be solid {}\n", name, hex_colour(*colour)));
    co_return base::Result<void>{};
}

}  // namespace velmora::cli
