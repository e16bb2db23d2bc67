// Arbitrary bytes as config.toml: every input ends as a Config or a ConfigError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmora/core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto config = velmora::core::load_config_text(bytes, "fuzz/config.toml");
    if (config) {
        // Touch the result so that the whole record is built and compared.
        volatile bool same = *config == *config;
        (void)same;
    } else {
        volatile std::size_t length = config.error().display().size();
        for (const auto& cause : config.error().causes()) length = length + cause.size();
        (void)length;
    }
    return 0;
}
