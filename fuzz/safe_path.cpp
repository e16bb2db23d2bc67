// Arbitrary bytes as a catalogue name: a name is joined only as one plain component, and a
// path reaches the OS only without an interior NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "velmora/assets/fs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const auto joined = velmora::assets::join_safe_component("/dest", name, "asset file name");
    const bool plain = !name.empty() && name != "." && name != ".." &&
                       name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
    if (joined.has_value() != plain) std::abort();
    if (joined && *joined != "/dest/" + std::string(name)) std::abort();
    if (!joined && joined.error().display().empty()) std::abort();

    const auto os = velmora::assets::OsPath::make(name);
    const bool has_nul = name.find('\0') != std::string_view::npos;
    if (os.has_value() == has_nul) std::abort();
    if (os && (std::strlen(os->c_str()) != size || std::memcmp(os->c_str(), data, size) != 0))
        std::abort();
    return 0;
}
