// Fixtures, fault objects and output reports from outside: the simulator must refuse or answer
// them, never crash.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "velmora/sim/world.hpp"

namespace {

// Used only by the report case; it mixes an online and an offline receiver slot, a second receiver
// and a directly attached device.
constexpr std::string_view kWorld = R"({"interfaces":[
  {"key":"bolt","product_id":"0xc548","receiver":{"uid":"U","slots":[
    {"slot":1,"device":{"features":[{"id":"0x0001"},{"id":"0x0003","serial":"S"},{"id":"0x0005"},
      {"id":"0x1004"},{"id":"0x2121"},{"id":"0x2201"},{"id":"0x1b04"}]}},
    {"slot":3,"online":false}]}},
  {"key":"uni","product_id":"0xc52b","receiver":{"slots":[{"slot":2,"device":{"reply":"request"}}]}},
  {"key":"bt","product_id":"0xb034","usage_page":"0xff43","usage":"0x0202","device":{"protocol":"1.0"}}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using namespace velmora::sim;
    World world(WorldOptions{std::make_shared<ManualScheduler>(), 64});
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The first byte picks the target: 7 % 3 is 1, so the rest is parsed as fault JSON.
    switch (data[0] % 3) {
        case 0:
            (void)world.load_text(text);
            break;
        case 1: {
            // With exceptions off, malformed JSON comes back as a discarded value, which must be
            // filtered out before use.
            auto value = nlohmann::json::parse(text, nullptr, false);
            if (!value.is_discarded()) (void)faults_from_json(value);
            break;
        }
        default: {
            // Every interface gets the input as a series of reports, each prefixed by its length.
            if (!world.load_text(kWorld)) return 0;
            for (const auto& iface : world.interfaces()) {
                auto handle = iface->open([](Bytes) {});
                if (!handle) continue;
                // Restarts at 1 for each opened interface, so each gets the same reports; at <
                // size also keeps size - at - 1 from wrapping below zero.
                for (std::size_t at = 1; at < size;) {
                    // A length byte of 50 gives 50 % 24 = 2, so at moves on by 3; a zero length
                    // writes an empty report and still advances.
                    std::size_t n = std::min<std::size_t>(data[at] % 24, size - at - 1);
                    (void)(*handle)->write({data + at + 1, n});
                    at += n + 1;
                }
            }
        }
    }
    return 0;
}
