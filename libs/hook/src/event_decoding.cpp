// Decoding of tapped events and the identity of scroll sources.

#include <algorithm>
#include <limits>

#include "velmora/base/log.hpp"
#include "velmora/hook/event_tap.hpp"
#include "velmora/inject/synthetic_events.hpp"
#include "velmora/platform/input_event.hpp"

namespace velmora::hook {

namespace {

namespace type = platform::event_type;
namespace field = platform::event_field;
constexpr std::string_view kLog = "velmora_hook::macos";

// Saturates where a plain cast would wrap: 3,000,000,000 becomes 2,147,483,647 and not a negative
// number, so a huge delta keeps its direction.
std::int32_t clamp_i32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The types on which the synthetic marker is looked for: buttons and scrolling. Moves and drags
// are left out, so marked motion is decoded like any other. The range test relies on the left and
// right down/up types being consecutive.
bool carries_marker(std::int32_t t) {
    return (t >= type::kLeftMouseDown && t <= type::kRightMouseUp) || t == type::kScrollWheel ||
           t == type::kOtherMouseDown || t == type::kOtherMouseUp;
}

// The first non-zero of the point, fixed-point and line deltas of one axis.
double axis_delta(const platform::TappedEvent& e, std::uint32_t point, std::uint32_t fixed,
                  std::uint32_t line) {
    if (double v = e.double_field(point); v != 0) return v;
    if (double v = e.double_field(fixed); v != 0) return v;
    return static_cast<double>(e.integer_field(line));
}

HookScroll decode_scroll(const platform::TappedEvent& e, ScrollSourceCache& sources) {
    HookScroll s;
    s.dy =
        static_cast<float>(axis_delta(e, field::kScrollPointDeltaAxis1,
                                      field::kScrollFixedPtDeltaAxis1, field::kScrollDeltaAxis1));
    s.dx =
        static_cast<float>(axis_delta(e, field::kScrollPointDeltaAxis2,
                                      field::kScrollFixedPtDeltaAxis2, field::kScrollDeltaAxis2));
    // Used just for events without a sender id, where a gesture phase, momentum or scroll count is
    // the only hint of a continuous device.
    const bool phase = e.integer_field(field::kScrollPhase) != 0 ||
                       e.integer_field(field::kScrollMomentumPhase) != 0 ||
                       e.integer_field(field::kScrollCount) != 0;
    const auto sender = e.hid_sender_id();
    if (!sender) {
        s.continuous = phase;
        return s;
    }
    auto source = sources.identify(*sender);
    s.product = std::move(source.product);
    s.vendor_id = source.vendor_id;
    s.product_id = source.product_id;
    // Once a sender is known, its identity decides and the phase fields are ignored. A sender
    // whose product name lacks "trackpad", or whose lookup failed, gives false even with a phase
    // set.
    s.continuous = source.trackpad;
    return s;
}

std::optional<std::uint32_t> fits_u32(const std::optional<std::int64_t>& value) {
    // The cast to unsigned lets one shift reject both ends: -1 turns into all ones and 4294967296
    // leaves 1, while 4294967295 leaves 0 and passes.
    if (!value || (static_cast<std::uint64_t>(*value) >> 32) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Lower-cases ASCII letters and the Kelvin sign (U+212A, which lower-cases to 'k'): the only
// characters whose full lower-casing can produce a letter of "trackpad".
std::string lower_for_match(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed, and 0xE2 would then be negative and never match the comparison
        // below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The Kelvin sign is the three bytes E2 84 AA. The length test comes first so that a
        // string ending in a cut sequence is not read past its end.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
            static_cast<unsigned char>(text[i + 2]) == 0xAA) {
            out += 'k';
            // Skips two of the three bytes; the loop's own increment takes the third.
            i += 2;
        } else {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

ScrollSource scroll_source_from(const std::optional<platform::RegistryProperties>& entry) {
    ScrollSource source;
    if (!entry) return source;
    if (entry->product) {
        source.product = *entry->product;
        // The match works on a lower-cased copy, so "TrackPad" counts, while the product keeps its
        // original spelling for the caller.
        source.trackpad = lower_for_match(*entry->product).find("trackpad") != std::string::npos;
    }
    source.vendor_id = fits_u32(entry->vendor_id);
    // The second key is tried when the first is absent and also when its number does not fit, so
    // an oversized value does not hide a usable one.
    if (!source.vendor_id) source.vendor_id = fits_u32(entry->id_vendor);
    source.product_id = fits_u32(entry->product_id);
    if (!source.product_id) source.product_id = fits_u32(entry->id_product);
    return source;
}

ScrollSource ScrollSourceCache::identify(std::uint64_t sender_id) {
    // Returned by value, so decode_scroll can move the strings out of its copy without emptying
    // the cached entry.
    if (auto it = entries_.find(sender_id); it != entries_.end()) return it->second;
    // A failed lookup is kept too: the registry is asked once per sender.
    auto source = scroll_source_from(service_.find_registry_entry(sender_id));
    entries_.emplace(sender_id, source);
    return source;
}

std::optional<HookEvent> decode_tap_event(std::int32_t t, const platform::TappedEvent& e,
                                          ScrollSourceCache& sources) {
    // As signed 32-bit numbers the two tap-disabled types are -2 and -1, just below the ordinary
    // types, so a single range covers both groups. Types inside it that have no case below end in
    // the default branch.
    if (t < type::kTapDisabledByTimeout || t > type::kOtherMouseDragged) return std::nullopt;
    // Comes before any decoding, so a click or scroll injected by a bound action does not return
    // to the handler as new input.
    if (carries_marker(t) &&
        e.integer_field(field::kSourceUserData) == inject::SYNTHETIC_EVENT_MARKER)
        return std::nullopt;
    switch (t) {
        case type::kLeftMouseDown:
            return HookButton{0, true};
        case type::kLeftMouseUp:
            return HookButton{0, false};
        case type::kRightMouseDown:
            return HookButton{1, true};
        case type::kRightMouseUp:
            return HookButton{1, false};
        case type::kOtherMouseDown:
        case type::kOtherMouseUp: {
            const std::int64_t number = e.integer_field(field::kMouseButtonNumber);
            // Checked before the narrowing cast, without which button 256 would turn into 0 and
            // pass for the left button. The limit also matches the five-entry array that
            // HookRuntime keeps per button.
            if (number < 0 || number >= 5) return std::nullopt;
            return HookButton{static_cast<std::uint8_t>(number), t == type::kOtherMouseDown};
        }
        case type::kMouseMoved:
        case type::kLeftMouseDragged:
        case type::kRightMouseDragged:
        case type::kOtherMouseDragged:
            // Drags count as motion too: while a button is held the system reports drags instead
            // of moves, and a swipe made during a hold would otherwise go unseen.
            return HookMotion{clamp_i32(e.integer_field(field::kMouseDeltaX)),
                              clamp_i32(e.integer_field(field::kMouseDeltaY))};
        case type::kScrollWheel:
            return decode_scroll(e, sources);
        case type::kTapDisabledByTimeout:
        case type::kTapDisabledByUserInput:
            VLOG_DEBUG(kLog,
                       t == type::kTapDisabledByTimeout
                           ? "CGEventTap disabled by OS (type=TapDisabledByTimeout); re-enabling, "
                             "cancelling any hold"
                           : "CGEventTap disabled by OS (type=TapDisabledByUserInput); "
                             "re-enabling, cancelling any hold");
            // Decoding only reports the state and does not re-enable the tap; the value lets the
            // handler drop a hold whose release may have been missed.
            return HookTapDisabled{};
        default:
            return std::nullopt;
    }
}

bool event_tap_callback(std::int32_t t, const platform::TappedEvent& e, ScrollSourceCache& sources,
                        const HookHandler& handler) {
    // Runs in the system's input path: nothing may escape, and a failure lets the event pass.
    try {
        auto decoded = decode_tap_event(t, e, sources);
        if (!decoded) return true;
        // The meaning flips here: the handler returns true to swallow, while this function returns
        // true to deliver. An empty handler throws std::bad_function_call, which is caught below.
        return !handler(*decoded);
    } catch (const std::exception& ex) {
        VLOG_ERROR(kLog, "hook callback failed — event passed", log::field("error", ex.what()));
    } catch (...) {
        VLOG_ERROR(kLog, "hook callback failed — event passed");
    }
    // Reached only after a caught exception, so a failing handler costs the user no input.
    return true;
}

}  // namespace velmora::hook
