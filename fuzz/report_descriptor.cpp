// Report descriptors come from devices: any byte string must parse or fail cleanly.
#include <cstddef>
#include <cstdint>

#include "velmora/base/hid_descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = velmora::base::parse_report_descriptor({data, size});
    if (result) {
        for (const auto& field : result->fields) (void)field.usage_maximum;
    } else {
        (void)result.error().display();
        (void)result.error().debug();
    }
    return 0;
}
