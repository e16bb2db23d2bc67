// Arbitrary bytes as index.json and npm-routes.json: every input ends as a record or as an
// error whose position lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmora/assets/catalogue.hpp"

namespace {

void check_position(const velmora::assets::JsonError& e, std::string_view bytes) {
    if (e.message.empty() || e.line == 0) std::abort();
    std::size_t lines = 1;
    for (const char c : bytes) lines += c == '\n';
    if (e.line > lines || e.column > bytes.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto index = velmora::assets::parse_index(bytes)) {
        volatile std::size_t files = 0;
        for (const auto& [depot, device] : index->devices) files = files + device.files.size();
    } else {
        check_position(index.error(), bytes);
    }
    if (auto routes = velmora::assets::parse_npm_routes(bytes)) {
        volatile std::size_t count = routes->devices.size();
        (void)count;
    } else {
        check_position(routes.error(), bytes);
    }
    return 0;
}
