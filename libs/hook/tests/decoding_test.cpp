// The tap's decoding of raw events: marker, button numbers, scroll fields, sources.

#include <gtest/gtest.h>

#include "velmora/base/log.hpp"
#include "velmora/hook/event_tap.hpp"
#include "velmora/inject/synthetic_events.hpp"
#include "velmora/platform/input_event.hpp"
#include "velmora/platform/scripted_event_tap.hpp"

namespace {

using namespace velmora::hook;
using velmora::platform::RegistryProperties;
using velmora::platform::ScriptedEventTapService;
namespace type = velmora::platform::event_type;

// A double, because FakeEvent stores its fields as doubles. The tests put it in field 42.
constexpr double kMarker = velmora::inject::SYNTHETIC_EVENT_MARKER;

// A tapped event made from a map of field numbers to values. One map serves both integer and
// double reads, and a field not listed reads as 0, so a test names only the fields it cares about.
class FakeEvent : public velmora::platform::TappedEvent {
  public:
    FakeEvent(std::map<std::uint32_t, double> fields = {}, std::optional<std::uint64_t> sender = {})
        : fields_(std::move(fields)), sender_(sender) {}
    // The cast cuts toward zero: a stored 2.5 reads as 2 here and as 2.5 through double_field().
    std::int64_t integer_field(std::uint32_t f) const override {
        auto it = fields_.find(f);
        return it == fields_.end() ? 0 : static_cast<std::int64_t>(it->second);
    }
    double double_field(std::uint32_t f) const override {
        auto it = fields_.find(f);
        return it == fields_.end() ? 0 : it->second;
    }
    // Empty means that no HID event stands behind this one, which is the default for the tests'
    // events.
    std::optional<std::uint64_t> hid_sender_id() const override { return sender_; }
    void set_integer_field(std::uint32_t, std::int64_t) override {}

  private:
    std::map<std::uint32_t, double> fields_;
    std::optional<std::uint64_t> sender_;
};

// Keeps one source cache across calls, so a test can count registry lookups over several events.
// The cache is built on service, which therefore has to be declared first.
struct Decoder {
    ScriptedEventTapService service;
    ScrollSourceCache cache{service};
    std::optional<HookEvent> operator()(std::int32_t t, const FakeEvent& e) {
        return decode_tap_event(t, e, cache);
    }
};

// Each row gives an event type, its fields and the decoded result, with nullopt for an event the
// handler never gets. Field 3 holds the button number, 4 and 5 the horizontal and vertical motion.
// Motion too large for 32 bits is clamped: 1e12 becomes INT32_MAX and -1e12 becomes INT32_MIN.
TEST(Decoding, ButtonsAndMotion) {
    struct Case {
        std::int32_t type;
        std::map<std::uint32_t, double> fields;
        std::optional<HookEvent> expected;
    };
    const Case cases[] = {
        {type::kLeftMouseDown, {}, HookButton{0, true}},
        {type::kLeftMouseUp, {}, HookButton{0, false}},
        {type::kRightMouseDown, {}, HookButton{1, true}},
        {type::kRightMouseUp, {}, HookButton{1, false}},
        {type::kOtherMouseDown, {{3, 2}}, HookButton{2, true}},
        {type::kOtherMouseUp, {{3, 4}}, HookButton{4, false}},
        // Buttons 5 and above pass without the handler, as do nonsense numbers.
        {type::kOtherMouseDown, {{3, 5}}, std::nullopt},
        {type::kOtherMouseUp, {{3, 31}}, std::nullopt},
        {type::kOtherMouseDown, {{3, -1}}, std::nullopt},
        {type::kMouseMoved, {{4, 7}, {5, -3}}, HookMotion{7, -3}},
        {type::kLeftMouseDragged, {{4, -1}}, HookMotion{-1, 0}},
        {type::kRightMouseDragged, {{5, 9}}, HookMotion{0, 9}},
        {type::kOtherMouseDragged, {{4, 1e12}, {5, -1e12}}, HookMotion{INT32_MAX, INT32_MIN}},
        // Our own events pass untouched; motion is never checked for the marker.
        {type::kLeftMouseDown, {{42, kMarker}}, std::nullopt},
        {type::kRightMouseUp, {{42, kMarker}}, std::nullopt},
        {type::kOtherMouseDown, {{3, 3}, {42, kMarker}}, std::nullopt},
        {type::kOtherMouseUp, {{3, 3}, {42, kMarker}}, std::nullopt},
        {type::kScrollWheel, {{42, kMarker}, {96, 1}}, std::nullopt},
        {type::kMouseMoved, {{4, 2}, {42, kMarker}}, HookMotion{2, 0}},
        {type::kLeftMouseDown, {{42, kMarker + 1}}, HookButton{0, true}},
        // Types not decoded, and types outside the system's range.
        {type::kKeyDown, {}, std::nullopt},
        {type::kSystemDefined, {}, std::nullopt},
        {28, {}, std::nullopt},
        {-3, {}, std::nullopt},
        {0x7FFFFFFF, {}, std::nullopt},
    };
    Decoder decode;
    for (const auto& c : cases) {
        // Names the type in a failure, since all rows share one assertion.
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        EXPECT_EQ(decode(c.type, FakeEvent(c.fields)), c.expected);
    }
}

// Both notices decode to the same event, so the log text is the only place where the cause can
// still be told.
TEST(Decoding, TapDisabledNoticesAreNamedInTheLog) {
    velmora::log::CaptureSink logs;
    Decoder decode;
    EXPECT_EQ(decode(type::kTapDisabledByTimeout, FakeEvent()), HookEvent(HookTapDisabled{}));
    EXPECT_EQ(decode(type::kTapDisabledByUserInput, FakeEvent()), HookEvent(HookTapDisabled{}));
    auto events = logs.events();
    // An ASSERT, because the indexing below would run past the end if a line were missing.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message,
              "CGEventTap disabled by OS (type=TapDisabledByTimeout); re-enabling, cancelling any "
              "hold");
    EXPECT_EQ(events[1].message,
              "CGEventTap disabled by OS (type=TapDisabledByUserInput); re-enabling, cancelling "
              "any hold");
    EXPECT_EQ(events[0].target, "velmora_hook::macos");
    EXPECT_EQ(events[0].level, velmora::log::Level::Debug);
}

// Decodes a scroll event and unwraps it. If nothing was decoded, the test is marked failed and
// gets a default HookScroll, so its remaining checks still run.
HookScroll scroll_of(Decoder& decode, std::map<std::uint32_t, double> fields,
                     std::optional<std::uint64_t> sender = {}) {
    auto e = decode(type::kScrollWheel, FakeEvent(std::move(fields), sender));
    EXPECT_TRUE(e && std::holds_alternative<HookScroll>(*e));
    return e ? std::get<HookScroll>(*e) : HookScroll{};
}

// A delta of 0 counts as absent and moves on to the next field. Vertical scroll tries 96, 93, then
// 11; horizontal tries 97, 94, then 12.
TEST(Decoding, ScrollDeltasFallBackFromPointToFixedToLine) {
    Decoder decode;
    struct Case {
        std::map<std::uint32_t, double> fields;
        float dx, dy;
    };
    // In the first row 96 holds 2.5 and wins over 9 and 7. In the second 96 is 0, so 93 gives 0.75
    // and the 7 in field 11 is ignored. The third has line fields alone, and the last has nothing
    // and gives 0.
    const Case cases[] = {
        {{{96, 2.5}, {93, 9}, {11, 7}, {97, -1.5}, {94, 8}, {12, 6}}, -1.5f, 2.5f},
        {{{96, 0}, {93, 0.75}, {11, 7}, {97, 0}, {94, -0.25}, {12, 6}}, -0.25f, 0.75f},
        {{{11, -3}, {12, 4}}, 4.0f, -3.0f},
        {{}, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        auto s = scroll_of(decode, c.fields);
        EXPECT_EQ(s.dx, c.dx);
        EXPECT_EQ(s.dy, c.dy);
    }
}

// Without a sender there is no device to judge by, so a non-zero value in any one of the three
// phase fields marks the scroll as continuous.
TEST(Decoding, WithoutAHidEventContinuousFollowsThePhaseFields) {
    Decoder decode;
    EXPECT_FALSE(scroll_of(decode, {{11, 1}}).continuous);
    for (std::uint32_t phase_field : {99u, 123u, 100u}) {
        auto s = scroll_of(decode, {{11, 1}, {phase_field, 1}});
        EXPECT_TRUE(s.continuous) << phase_field;
        EXPECT_FALSE(s.product || s.vendor_id || s.product_id);
    }
    // No sender, so there was nothing to look up.
    EXPECT_EQ(decode.service.registry_lookups(), 0);
}

// Two senders take turns, one with a registry entry and one without, to show that each is looked
// up once and its answer reused.
TEST(Decoding, ScrollSourcesComeFromTheRegistryOncePerSender) {
    Decoder decode;
    // Mixes the two spellings of each number: vendor_id is set and wins over the 1 in id_vendor,
    // while product_id is empty, so id_product supplies 0x0265.
    decode.service.registry[7] = RegistryProperties{.product = "Magic TrackPad 2",
                                                    .vendor_id = 0x05AC,
                                                    .id_vendor = 1,
                                                    .product_id = {},
                                                    .id_product = 0x0265};
    decode.service.registry[8] = std::nullopt;  // no service matches
    for (int i = 0; i < 3; ++i) {
        // The phase fields no longer count once the source is known.
        auto s = scroll_of(decode, {{99, 1}}, 7);
        EXPECT_EQ(s.product, "Magic TrackPad 2");
        EXPECT_EQ(s.vendor_id, 0x05ACu);
        EXPECT_EQ(s.product_id, 0x0265u);
        // Comes from the product name, which contains "trackpad" once lower-cased.
        EXPECT_TRUE(s.continuous);
        auto unknown = scroll_of(decode, {{99, 1}}, 8);
        // Phase field 99 is set, yet the scroll equals the default: a sender whose lookup failed
        // doesn't fall back to the phase fields.
        EXPECT_EQ(unknown, (HookScroll{}));
    }
    // Six scrolls from two senders make two lookups.
    EXPECT_EQ(decode.service.registry_lookups(), 2) << "failed lookups stay cached too";
}

// Checks the choice between the two spellings of each number, and the name test that decides
// continuous.
TEST(Decoding, RegistryNumbersCountOnlyWhenTheyFitIn32Bits) {
    struct Case {
        RegistryProperties entry;
        ScrollSource expected;
    };
    // The first row has both spellings, and vendor_id and product_id win. In the second, -1 and
    // 2^32 don't fit, so the other spelling is used, up to 0xFFFFFFFF, the largest value that
    // fits. In the third the only number is -5, so none is left. The last name has a space inside
    // "track pad" and doesn't match.
    const Case cases[] = {
        {{.product = "MX Master 3S",
          .vendor_id = 0x046D,
          .id_vendor = 0x1111,
          .product_id = 0xB034,
          .id_product = 0x2222},
         {"MX Master 3S", 0x046D, 0xB034, false}},
        {{.product = {},
          .vendor_id = -1,
          .id_vendor = 0x046D,
          .product_id = std::int64_t{1} << 32,
          .id_product = 0xFFFFFFFF},
         {std::nullopt, 0x046D, 0xFFFFFFFFu, false}},
        {{.product = {}, .vendor_id = {}, .id_vendor = -5, .product_id = {}, .id_product = {}}, {}},
        // Upper case, and the Kelvin sign, lower-case to letters of "trackpad".
        {{.product = "Built-in TRAC\xE2\x84\xAA"
                     "PAD",
          .vendor_id = {},
          .id_vendor = {},
          .product_id = {},
          .id_product = {}},
         {"Built-in TRAC\xE2\x84\xAA"
          "PAD",
          std::nullopt, std::nullopt, true}},
        {{.product = "track pad",
          .vendor_id = {},
          .id_vendor = {},
          .product_id = {},
          .id_product = {}},
         {"track pad", std::nullopt, std::nullopt, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(scroll_source_from(c.entry), c.expected);
    // No registry entry at all gives the default source.
    EXPECT_EQ(scroll_source_from(std::nullopt), ScrollSource{});
}

// The two results have opposite senses: a handler returns true to swallow the event, the callback
// returns true to let it pass.
TEST(Decoding, AThrowingHandlerLetsTheEventPass) {
    velmora::log::CaptureSink logs;
    Decoder decode;
    HookHandler throwing = [](const HookEvent&) -> bool { throw std::runtime_error("boom"); };
    // The exception must not leave the callback, and the user's click must not be lost because of
    // it.
    EXPECT_TRUE(event_tap_callback(type::kLeftMouseDown, FakeEvent(), decode.cache, throwing));
    auto failed = logs.find("hook callback failed — event passed", "velmora_hook::macos");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, velmora::log::Level::Error);
    HookHandler swallow = [](const HookEvent&) { return true; };
    EXPECT_FALSE(event_tap_callback(type::kLeftMouseDown, FakeEvent(), decode.cache, swallow));
    // The handler would swallow everything, but an event with the marker passes without the
    // handler having a say.
    EXPECT_TRUE(event_tap_callback(type::kLeftMouseDown, FakeEvent({{42, kMarker}}), decode.cache,
                                   swallow));
}

}  // namespace
