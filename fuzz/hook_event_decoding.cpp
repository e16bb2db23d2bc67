// Arbitrary tapped events (type, fields, HID sender, registry entries) through the tap's
// decoding and on into the hook handler: nothing may crash, a decoded button is 0 to 4, and
// marked mouse-button and scroll events never reach the handler.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "velmora/hook/event_tap.hpp"
#include "velmora/hook/hook_runtime.hpp"
#include "velmora/platform/input_event.hpp"
#include "velmora/platform/scripted_event_tap.hpp"
#include "velmora/platform/synthetic_input.hpp"

namespace {

namespace ac = velmora::agent_core;

// Field values are held only as doubles and both getters read the same map, so an integer read and
// a double read of one field come from one input value.
class FuzzEvent : public velmora::platform::TappedEvent {
  public:
    std::map<std::uint32_t, double> fields;
    std::optional<std::uint64_t> sender;
    std::int64_t integer_field(std::uint32_t f) const override {
        auto it = fields.find(f);
        // A missing field, NaN or a value outside the int64_t range reads as 0: NaN fails both
        // comparisons, and casting a double beyond about 9.22e18 is undefined behaviour.
        if (it == fields.end() || !(it->second > -9.2e18 && it->second < 9.2e18)) return 0;
        return static_cast<std::int64_t>(it->second);
    }
    double double_field(std::uint32_t f) const override {
        auto it = fields.find(f);
        return it == fields.end() ? 0 : it->second;
    }
    std::optional<std::uint64_t> hid_sender_id() const override { return sender; }
    void set_integer_field(std::uint32_t, std::int64_t) override {}
};

// Reads little-endian values off the front of the input.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    template <class T>
    bool take(T& out) {
        // A short input leaves out and the cursor untouched, so callers keep their preset zero and
        // a smaller type may still be read afterwards.
        if (size < sizeof(T)) return false;
        std::memcpy(&out, data, sizeof(T));
        data += sizeof(T);
        size -= sizeof(T);
        return true;
    }
};

// An input byte picks an entry by its remainder: 14 % 13 gives 1, so field 4. Field 42 must stay
// listed for the input to be able to set the marker checked below.
constexpr std::uint32_t kFields[] = {3, 4, 5, 11, 12, 42, 93, 94, 96, 97, 99, 100, 123};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once and reused for every input. Statics are destroyed in reverse order, so the
    // injector goes before the input object it was built from.
    static auto input = velmora::platform::make_linux_synthetic_input();
    static velmora::inject::Injector injector(*input);
    Reader in{data, size};
    std::int32_t type = 0;
    std::uint8_t flags = 0;
    if (!in.take(type) || !in.take(flags)) return 0;
    // Mostly types the tap decodes; sometimes anything.
    if (flags & 1) type = static_cast<std::int32_t>(static_cast<std::uint32_t>(type) % 30) - 2;

    velmora::platform::ScriptedEventTapService service;
    FuzzEvent event;
    if (flags & 2) {
        std::uint64_t sender = 0;
        in.take(sender);
        // Set even when fewer than eight bytes remained; the sender is then 0, not absent.
        event.sender = sender;
        if (flags & 4) {
            velmora::platform::RegistryProperties entry;
            std::int64_t a = 0, b = 0, c = 0, d = 0;
            in.take(a), in.take(b), in.take(c), in.take(d);
            entry.vendor_id = a;
            entry.id_vendor = b;
            entry.product_id = c;
            entry.id_product = d;
            std::uint8_t length = 0;
            if (in.take(length)) {
                // Clamped to the bytes left, so the string and the cursor stay inside the input:
                // 200 with 10 bytes left becomes 10.
                length = static_cast<std::uint8_t>(std::min<std::size_t>(length, in.size));
                entry.product = std::string(reinterpret_cast<const char*>(in.data), length);
                in.data += length;
                in.size -= length;
            }
            service.registry[sender] = entry;
        }
    }
    std::uint8_t index = 0;
    double value = 0;
    // Each record takes nine bytes, an index and a raw double; a repeated field keeps its last
    // value, and a partial record ends the loop.
    while (in.take(index) && in.take(value))
        event.fields[kFields[index % std::size(kFields)]] = value;

    velmora::hook::ScrollSourceCache sources(service);
    auto decoded = velmora::hook::decode_tap_event(type, event, sources);
    const bool marker_type = (type >= 1 && type <= 4) || type == 22 || type == 25 || type == 26;
    if (decoded && marker_type &&
        event.integer_field(42) == velmora::inject::SYNTHETIC_EVENT_MARKER)
        std::abort();
    if (decoded) {
        if (const auto* b = std::get_if<velmora::hook::HookButton>(&*decoded); b && b->button > 4)
            std::abort();
        auto maps = std::make_shared<ac::Shared<ac::HookMaps>>();
        maps->write([](ac::HookMaps& m) {
            m.buttons = ac::default_button_actions();
            m.gestures[velmora::core::BindableButton::Back] = ac::default_gesture_actions();
        });
        velmora::hook::HookRuntime runtime(maps, std::make_shared<ac::Shared<ac::DpiCycle>>(),
                                           nullptr, std::make_shared<ac::EventMonitor>(), injector);
        // Button 3 goes down first, with no release, so the decoded event meets a handler that has
        // already seen a press.
        runtime.handle_hook_event(velmora::hook::HookButton{3, true});
        runtime.handle_hook_event(*decoded);
    }
    return 0;
}
